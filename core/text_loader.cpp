/*
 * Turns a text file's bytes into UTF-8 lines. LoadText reads the whole file through the platform
 * reader and passes the bytes to DecodeText. DecodeText picks a path by the byte-order mark: UTF-8
 * is copied as it is, and UTF-16 goes through DecodeUtf16, which builds code points and writes
 * them with AppendUtf8. LoadTextLines then cuts the text with SplitLines.
 */
#include "core/text_loader.h"

#include <filesystem>

#include "platform/file_read.h"

namespace tolbrin {

namespace {

// Writes one code point as 1 to 4 bytes. For example, U+00E9 becomes 0xC3 0xA9. DecodeUtf16 passes
// nothing above 0x10FFFF and no lone surrogate.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> std::uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The two bytes 0x41 0x00 give 0x0041 when little-endian and 0x4100 when big-endian.
    return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  for (size_t i = 0; i < units; ++i) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        std::uint32_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i steps past
          // the low unit so that it is not decoded a second time.
          AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // A high surrogate with no low one after it becomes U+FFFD. The unit that follows is still
      // decoded on its own.
      AppendUtf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  // A stray last byte adds a single U+FFFD at the end of the text.
  if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string DecodeText(std::string_view bytes) {
  // The UTF-8 mark is dropped and the rest is not checked.
  if (StartsWith(bytes, "\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (StartsWith(bytes, "\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (StartsWith(bytes, "\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  return std::string(bytes);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one break, so "a\r\n\r\nb" gives "a", "" and "b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Only text after the last break adds a line, so "a\n" gives one line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::optional<std::string> LoadText(const std::string& path, std::uint64_t max_bytes) {
  auto bytes = platform::ReadWholeFile(path, max_bytes);
  if (!bytes) return std::nullopt;
  return DecodeText(*bytes);
}

std::optional<std::vector<std::string>> LoadTextLines(const std::string& path,
                                                      std::uint64_t max_bytes) {
  auto text = LoadText(path, max_bytes);
  if (!text) return std::nullopt;
  return SplitLines(*text);
}

bool TextFileExists(const std::string& path) {
  return platform::RegularFileExists(path);
}

bool NonFileAt(const std::string& path) {
  std::error_code ec;
  // status follows links. A link loop or missing rights sets ec, and the answer is then false.
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st);
}

}  // namespace tolbrin
