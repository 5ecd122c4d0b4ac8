// The sparse extent's header and its embedded descriptor: the descriptor is read only when it
// lies wholly inside the file and within the 1 MiB bound (otherwise nothing but FileExists),
// the file reads as its bytes in memory do, and no header makes the reader allocate more than
// a descriptor of the bound and its lines take.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/vmdk_header.h"
#include "support/fuzz_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLBRIN_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOLBRIN_FUZZ_ASAN 1
#endif
#ifdef TOLBRIN_FUZZ_ASAN
// The sanitizer runtime's allocation hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
#endif

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

constexpr int kMaxExtentNumber = 100000;
constexpr std::uint64_t kSector = 512;

// The largest single allocation while `tracking`; only the sanitizer builds report them.
std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest{0};

#ifdef TOLBRIN_FUZZ_ASAN
void OnMalloc(const volatile void*, std::size_t size) {
  if (!tracking.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}
void OnFree(const volatile void*) {}
[[maybe_unused]] const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#endif

template <typename F>
std::size_t LargestAllocation(F&& f) {
  largest = 0;
  tracking = true;
  f();
  tracking = false;
  return largest;
}

std::uint32_t Le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// What the header asks for, by the format: the descriptor's bytes when it is to be read.
std::optional<std::string_view> Descriptor(std::string_view file) {
  if (file.size() < kSector) return std::nullopt;
  if (file.substr(28, 8).find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
  const std::uint64_t position = std::uint64_t{Le32(file, 28)} * kSector;
  const std::uint64_t length = std::uint64_t{Le32(file, 36)} * kSector;
  if (length > kMaxEmbeddedDescriptorBytes || position + length > file.size()) return std::nullopt;
  return file.substr(position, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  const std::uint8_t flags = in.Byte();
  // Zeros behind the input let a header point near and past the bound inside the file; most
  // inputs get none, as a large file costs a write per run.
  static constexpr std::size_t kPadding[8] = {
      0, 0, 0, 4096, 65536, kMaxEmbeddedDescriptorBytes, kMaxEmbeddedDescriptorBytes + kSector,
      3 * kMaxEmbeddedDescriptorBytes};
  std::string file = (flags & 8 ? "COWD" : "KDMV") + in.Rest();
  file.resize(file.size() + kPadding[flags % 8], '\0');
  const std::string path = fuzz::WriteFile("vm/disk-s001.vmdk", file);

  TvmdkDiskDescriptor only_exists;
  only_exists.FileExists = true;
  TvmdkDiskDescriptor from_file, from_bytes;
  const std::size_t read_peak = LargestAllocation([&] { from_file = TvmdkHeader::Read(path); });
  if (flags & 8) {
    FUZZ_CHECK(from_file == only_exists, "an older sparse extent read as more than existing");
    return 0;
  }
  const std::size_t parse_peak =
      LargestAllocation([&] { from_bytes = TvmdkHeader::ReadSparseExtent(file); });
  FUZZ_CHECK(from_file == from_bytes, "the file reads other than its bytes");

  const std::optional<std::string_view> descriptor = Descriptor(file);
  std::size_t line_ends = 0;
  if (!descriptor) {
    FUZZ_CHECK(from_bytes == only_exists, "a descriptor outside the file or the bound was read");
  } else {
    // The text ends at the first zero byte (the padding); lines end at LF, and a last line
    // without one is a line.
    const std::string_view text = descriptor->substr(0, descriptor->find('\0'));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
         lf = text.find('\n', start)) {
      lines.emplace_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    line_ends = lines.size();
    FUZZ_CHECK(from_bytes == TvmdkHeader::ParseDescriptor(lines),
               "the embedded descriptor reads other than its lines");
  }
  FUZZ_CHECK(from_bytes.Extent.size() <= kMaxExtentNumber + 1, "extents beyond the bound");

  // Allocations: the descriptor's bytes (at most the bound), its line list (grown by doubling,
  // copied once for the extent keys) and the extent list (its numbers are bounded); the rest is
  // small change for the file stream and the key index.
  const std::size_t limit =
      std::max({static_cast<std::size_t>(kMaxEmbeddedDescriptorBytes) + 1,
                4 * sizeof(std::string) * (line_ends + 1),
                (kMaxExtentNumber + 1) * sizeof(TDiskExtent)}) +
      65536;
  FUZZ_CHECK(read_peak <= limit && parse_peak <= limit,
             "allocated " + std::to_string(std::max(read_peak, parse_peak)) + " bytes at once");
  return 0;
}
