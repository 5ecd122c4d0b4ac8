// The update server's document and the version comparison of the update check. Plain text in,
// no network and no windows, so both can be tested and fuzzed on their own.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tolbrin {

// What the update document offers.
struct TUpdateInfo {
  std::string version;      // "latest"
  std::string DownloadURL;  // "latest-url"
  std::string infoURL;      // "latest-notes" (read, not shown)
};

// Text that is not a well-formed XML document.
class TUpdateDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A version part that is not a decimal integer.
class TVersionConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the root element's child elements "latest", "latest-url" and "latest-notes" (names in
// any letter case; a repeated one overwrites; deeper elements are not looked at). Throws
// TUpdateDocumentError.
TUpdateInfo ReadUpdateDocument(std::string_view text);

// Whether `offered` (major.minor.build, trimmed) is newer than `own`. An empty offer is not
// newer. The parts are compared in turn and the first that differs decides, so later parts
// need not be valid; a part that must be converted and is no 32-bit decimal integer (also an
// empty part) throws TVersionConvertError.
bool IsNewerVersion(std::string_view own, std::string_view offered);

// The longest version text that is shown: a version is a few numbers and dots.
inline constexpr size_t kMaxShownVersionLength = 32;

// No version in the answer ("latest" missing, empty or blank).
class TNoVersionError : public std::runtime_error {
 public:
  TNoVersionError() : std::runtime_error("The update server sent no version.") {}
};

// The offered version as the user sees it: `version` trimmed, one line of at most
// kMaxShownVersionLength printable ASCII characters. Throws TNoVersionError when nothing is
// left, TUpdateDocumentError for any other text (line breaks, control or other characters, too
// long), so a server can't make the question's box any size or write lines of its own in it.
std::string ShownVersion(std::string_view version);

// A 32-bit signed decimal integer: an optional sign and digits, nothing else. Throws
// TVersionConvertError with "'text' is not a valid integer value".
int VersionPartToInt(std::string_view text);

}  // namespace tolbrin
