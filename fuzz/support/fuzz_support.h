// Shared pieces of the fuzz targets: a private sandbox folder for the files a reader reads and
// writes, a reader of the structured inputs the seed generator writes, and the property check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Every target defines this one entry; libFuzzer or the replay main calls it per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tolbrin::fuzz {

// The sandbox of this process, made at the first call: HOME, XDG_*, TMPDIR and TOLBRIN_SYSROOT
// point into it (on /dev/shm when there is one, as targets write files at every input), TZ is
// UTC. Removed at exit.
const std::string& Root();
// Root() + relative.
std::string Path(const std::string& relative);
// Writes a file in the sandbox (folders made as needed); returns its absolute path.
std::string WriteFile(const std::string& relative, std::string_view contents);
// Whole file, or "" when it can't be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The start-up globals as a program has them before it reads anything: reset, with the data
// folder in the sandbox and no log folder (nothing is logged).
void ResetGlobals();
// Data folder of ResetGlobals, with a trailing '/'.
std::string DataFolder();
// Copies the built database template into the data folder (once) and opens it.
void ConnectDatabase();

// Reads the inputs that scripts/make_fuzz_corpus.py writes: single bytes and fields of one
// length byte plus that many bytes; an exhausted input gives 0 and empty fields.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  std::uint8_t Byte();
  std::string Field();
  std::string Rest();

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Lines with their ends, as an ini file holds them ("a\r\nb" -> {"a","\r\n"}, {"b",""}).
struct TextLine {
  std::string text;
  std::string eol;
  bool operator==(const TextLine&) const = default;
};
std::vector<TextLine> SplitWithEnds(std::string_view text);

[[noreturn]] void Fail(const char* file, int line, const std::string& what);

}  // namespace tolbrin::fuzz

// A property that must hold for every input; a failure aborts, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond, what)                                              \
  do {                                                                      \
    if (!(cond)) ::tolbrin::fuzz::Fail(__FILE__, __LINE__, #cond ": " + std::string(what)); \
  } while (0)
