// The one loader behind every reader of text files (VMware's files, our ini files): a UTF-8 or
// UTF-16 (LE/BE) byte-order mark picks the decoding, otherwise the bytes are taken as UTF-8;
// lines end at CR, LF or CR LF. Text comes back as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolbrin {

// VMware's files are a few kilobytes; anything far beyond is not one of them.
inline constexpr std::uint64_t kMaxTextFileBytes = 64ull * 1024 * 1024;

// Whole decoded text of the file. nullopt when no file is at path (also a dangling link or a
// folder named like the file: readers never fail on a missing file). An existing file that
// can't be read (rights, a pipe or device, above max_bytes) throws std::system_error.
std::optional<std::string> LoadText(const std::string& path,
                                    std::uint64_t max_bytes = kMaxTextFileBytes);
// The same, split into lines.
std::optional<std::vector<std::string>> LoadTextLines(const std::string& path,
                                                      std::uint64_t max_bytes = kMaxTextFileBytes);

// Whether a file that LoadText would read is at path (a folder does not count).
bool TextFileExists(const std::string& path);
// Whether something that is no file is at path, links followed: a folder, pipe, device or
// socket. False when nothing is there or when it can't be told (a link loop, no rights), so
// those still reach the reader and its error.
bool NonFileAt(const std::string& path);

// Bytes to UTF-8 by the byte-order mark (which is dropped). Without one the bytes are kept as
// they are. Broken UTF-16 (odd length, lone surrogates) becomes U+FFFD.
std::string DecodeText(std::string_view bytes);
// Splits at CR LF, CR or LF. A break at the very end adds no empty last line; "" has no lines.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace tolbrin
