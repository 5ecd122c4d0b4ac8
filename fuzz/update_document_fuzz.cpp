// The update document and the version comparison: any text is read or refused with the
// document error, never anything else; a document written with any values reads them back; a
// version is never newer than itself, newer is never true both ways, and well-formed versions
// compare as their numbers do; a part that does not convert raises the documented error.
#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "core/update_document.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

// A value an XML element's text carries as it is: no CR (line ends are normalised), and not
// only blanks (such text is no content).
bool Carried(const std::string& v) {
  if (v.find('\r') != std::string::npos) return false;
  return v.empty() || v.find_first_not_of(" \t\n") != std::string::npos;
}

// major.minor.build, each an optionally signed 32-bit decimal integer.
std::optional<std::array<long long, 3>> WellFormed(std::string_view v) {
  std::array<long long, 3> parts{};
  for (int p = 0; p < 3; ++p) {
    const size_t dot = v.find('.');
    if ((p < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view t = v.substr(0, dot);
    v = p < 2 ? v.substr(dot + 1) : std::string_view();
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty() || t.size() > 12) return std::nullopt;
    long long n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    n = negative ? -n : n;
    if (n < INT_MIN || n > INT_MAX) return std::nullopt;
    parts[static_cast<size_t>(p)] = n;
  }
  return parts;
}

// The answer, or nullopt for the documented conversion error.
std::optional<bool> Newer(std::string_view own, std::string_view offered) {
  try {
    return IsNewerVersion(own, offered);
  } catch (const TVersionConvertError& e) {
    // what() ends at a NUL of the quoted part (no version the document gives holds one).
    const std::string what = e.what();
    const std::string tail = "' is not a valid integer value";
    const bool cut = (std::string(own) + std::string(offered)).find('\0') != std::string::npos;
    FUZZ_CHECK(!what.empty() && what[0] == '\'' &&
                   (cut || (what.size() > tail.size() &&
                            what.compare(what.size() - tail.size(), tail.size(), tail) == 0)),
               "conversion error reads " + what);
    return std::nullopt;
  } catch (const std::exception& e) {
    fuzz::Fail(__FILE__, __LINE__, std::string("other error: ") + e.what());
  }
}

void Versions(const std::string& a, const std::string& b) {
  FUZZ_CHECK(Newer(a, a) != std::optional<bool>(true), a + " newer than itself");
  FUZZ_CHECK(Newer(b, b) != std::optional<bool>(true), b + " newer than itself");
  const std::optional<bool> ab = Newer(a, b), ba = Newer(b, a);
  FUZZ_CHECK(!(ab == std::optional<bool>(true) && ba == std::optional<bool>(true)),
             a + " and " + b + " each newer than the other");
  const auto pa = WellFormed(a), pb = WellFormed(b);
  if (pa && pb) {
    FUZZ_CHECK(ab == std::optional<bool>(*pa < *pb), a + " against " + b);
    FUZZ_CHECK(ba == std::optional<bool>(*pb < *pa), b + " against " + a);
  }
}

// XML has no NUL character: a value written into a document is without them.
std::string NoNul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

void Document(std::uint8_t mode, const std::string& version, const std::string& url,
              const std::string& notes) {
  // Element names in any letter case, declaration and a comment or not.
  const bool upper = mode & 1;
  const std::string latest = upper ? "LATEST" : "latest";
  const std::string text = std::string(mode & 2 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "") +
                           "<update>" + (mode & 4 ? "<!-- offer -->" : "") + "<" + latest + ">" +
                           Escaped(version) + "</" + latest + "><" + latest + "-url>" +
                           Escaped(url) + "</" + latest + "-url><" + latest + "-notes>" +
                           Escaped(notes) + "</" + latest + "-notes></update>\n";
  TUpdateInfo info;
  try {
    info = ReadUpdateDocument(text);
  } catch (const TUpdateDocumentError& e) {
    fuzz::Fail(__FILE__, __LINE__, std::string("written document refused: ") + e.what());
  }
  if (Carried(version)) FUZZ_CHECK(info.version == version, "version read as " + info.version);
  if (Carried(url)) FUZZ_CHECK(info.DownloadURL == url, "address read as " + info.DownloadURL);
  if (Carried(notes)) FUZZ_CHECK(info.infoURL == notes, "notes read as " + info.infoURL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.Byte();
  const std::string own = in.Field();
  const std::string offered = in.Field();
  const std::string version = NoNul(in.Field());
  const std::string url = NoNul(in.Field());
  const std::string notes = NoNul(in.Field());
  const std::string text = in.Rest();

  Versions(own, offered);
  Document(mode, version, url, notes);
  try {
    ReadUpdateDocument(text);
  } catch (const TUpdateDocumentError&) {
  } catch (const std::exception& e) {
    fuzz::Fail(__FILE__, __LINE__, std::string("other error: ") + e.what());
  }
  return 0;
}
