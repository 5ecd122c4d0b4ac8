#include "core/ini_store.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

enum class Kind { kOther, kHeader, kKey };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string name;   // section or key
  std::string value;  // key lines only
};

Parsed ParseLine(const std::string& text) {
  Parsed p;
  std::string t = Trim(text);
  if (t.empty() || t[0] == ';') return p;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string::npos) {
      p.kind = Kind::kHeader;
      p.name = Trim(std::string_view(t).substr(1, close - 1));
    }
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string::npos) return p;
  std::string key = Trim(std::string_view(t).substr(0, eq));
  if (key.empty()) return p;
  p.kind = Kind::kKey;
  p.name = std::move(key);
  p.value = Trim(std::string_view(t).substr(eq + 1));
  return p;
}

bool HasBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
  throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                          "Unable to write " + path + ": " + what);
}

void CheckSection(const std::string& path, const std::string& section) {
  std::string t = Trim(section);
  if (t.empty() || t != section || HasBreakOrNul(section) || section.find(']') != std::string::npos)
    Refuse(path, "invalid section name \"" + section + "\"");
}

void CheckKey(const std::string& path, const std::string& key) {
  std::string t = Trim(key);
  if (t.empty() || t != key || HasBreakOrNul(key) || key.find('=') != std::string::npos ||
      key[0] == '[' || key[0] == ';')
    Refuse(path, "invalid key name \"" + key + "\"");
}

}  // namespace

TIniStore::TIniStore(std::string path) : path_(std::move(path)) {
  Load();
}

void TIniStore::Reload() {
  Load();
}

void TIniStore::Load() {
  exists_ = false;
  bom_.clear();
  lines_.clear();
  std::error_code ec;
  fs::file_status st = fs::status(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw std::system_error(ec, "Unable to open " + path_);
  if (!fs::exists(st)) return;
  // A folder, pipe or device is no settings file (and a pipe would block the reader).
  if (!fs::is_regular_file(st))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Unable to read " + path_ + ": not a regular file");
  if (fs::file_size(path_, ec) > kMaxTextFileBytes)
    throw std::system_error(std::make_error_code(std::errc::file_too_large),
                            "Unable to read " + path_);
  std::ifstream in(path_, std::ios::binary);
  if (!in)
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "Unable to open " + path_);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Unable to read " + path_);
  std::string all = ss.str();
  exists_ = true;
  // A UTF-8 mark is kept as it was; UTF-16 text is read through the shared decoder and, like
  // every file we write, written back as UTF-8.
  if (all.compare(0, 3, kUtf8Bom) != 0) all = DecodeText(all);

  size_t pos = 0;
  if (all.compare(0, 3, kUtf8Bom) == 0) {
    bom_ = kUtf8Bom;
    pos = 3;
  }
  while (pos < all.size()) {
    size_t brk = all.find_first_of("\r\n", pos);
    Line line;
    if (brk == std::string::npos) {
      line.text = all.substr(pos);
      pos = all.size();
    } else {
      line.text = all.substr(pos, brk - pos);
      size_t len = (all[brk] == '\r' && brk + 1 < all.size() && all[brk + 1] == '\n') ? 2 : 1;
      line.eol = all.substr(brk, len);
      pos = brk + len;
    }
    lines_.push_back(std::move(line));
  }
}

std::string TIniStore::Text() const {
  std::string out = bom_;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    out += l.text;
    // A lone CR before an empty line that ends in LF would read back as one CR LF, losing the
    // empty line: an edit can bring two such lines together in a file of mixed line ends.
    const bool merges = l.eol == "\r" && i + 1 < lines_.size() && lines_[i + 1].text.empty() &&
                        lines_[i + 1].eol == "\n";
    out += merges ? "\r\n" : l.eol;
  }
  return out;
}

void TIniStore::Save() {
  unsigned mode = 0644;
  std::error_code ec;
  fs::file_status st = fs::status(path_, ec);
  if (!ec && fs::is_regular_file(st)) mode = static_cast<unsigned>(st.permissions()) & 0777;
  errno = 0;
  if (!platform::WriteFileAtomic(path_, Text(), mode)) {
    int err = errno ? errno : EIO;
    throw std::system_error(err, std::generic_category(), "Unable to write " + path_);
  }
  exists_ = true;
}

std::string TIniStore::NewLineEnd() const {
  for (const Line& l : lines_)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

bool TIniStore::FindSection(const std::string& section, Range* range) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    Parsed p = ParseLine(lines_[i].text);
    if (p.kind != Kind::kHeader || !SameTextAscii(p.name, section)) continue;
    size_t end = i + 1;
    while (end < lines_.size() && ParseLine(lines_[end].text).kind != Kind::kHeader) ++end;
    *range = {i, end};
    return true;
  }
  return false;
}

size_t TIniStore::FindKey(const Range& range, const std::string& key) const {
  for (size_t i = range.header + 1; i < range.end; ++i) {
    Parsed p = ParseLine(lines_[i].text);
    if (p.kind == Kind::kKey && SameTextAscii(p.name, key)) return i;
  }
  return npos;
}

bool TIniStore::SectionExists(const std::string& section) const {
  Range r;
  return FindSection(section, &r);
}

bool TIniStore::ValueExists(const std::string& section, const std::string& key) const {
  Range r;
  return FindSection(section, &r) && FindKey(r, key) != npos;
}

std::string TIniStore::ReadString(const std::string& section, const std::string& key,
                                  const std::string& default_value) const {
  Range r;
  if (!FindSection(section, &r)) return default_value;
  size_t i = FindKey(r, key);
  return i == npos ? default_value : ParseLine(lines_[i].text).value;
}

std::vector<std::string> TIniStore::ReadSections() const {
  std::vector<std::string> names;
  for (const Line& l : lines_) {
    Parsed p = ParseLine(l.text);
    if (p.kind != Kind::kHeader) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameTextAscii(n, p.name);
    if (!seen) names.push_back(p.name);
  }
  return names;
}

std::vector<std::string> TIniStore::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  for (TIniEntry& e : ReadSectionValues(section)) keys.push_back(std::move(e.key));
  return keys;
}

std::vector<TIniEntry> TIniStore::ReadSectionValues(const std::string& section) const {
  std::vector<TIniEntry> out;
  Range r;
  if (!FindSection(section, &r)) return out;
  for (size_t i = r.header + 1; i < r.end; ++i) {
    Parsed p = ParseLine(lines_[i].text);
    if (p.kind == Kind::kKey) out.push_back({std::move(p.name), std::move(p.value)});
  }
  return out;
}

void TIniStore::WriteString(const std::string& section, const std::string& key,
                            const std::string& value) {
  CheckSection(path_, section);
  CheckKey(path_, key);
  if (HasBreakOrNul(value)) Refuse(path_, "the value of \"" + key + "\" holds a line break");
  Load();
  Range r;
  if (FindSection(section, &r)) {
    size_t i = FindKey(r, key);
    if (i != npos) {
      std::string text = ParseLine(lines_[i].text).name + "=" + value;
      if (text == lines_[i].text) return;
      lines_[i].text = std::move(text);
    } else {
      size_t after = r.end;
      while (after > r.header + 1 && Trim(lines_[after - 1].text).empty()) --after;
      std::string eol = NewLineEnd();
      if (lines_[after - 1].eol.empty()) lines_[after - 1].eol = eol;
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after),
                    Line{key + "=" + value, eol});
    }
  } else {
    std::string eol = NewLineEnd();
    if (!lines_.empty()) {
      if (lines_.back().eol.empty()) lines_.back().eol = eol;
      if (!Trim(lines_.back().text).empty()) lines_.push_back(Line{"", eol});
    }
    lines_.push_back(Line{"[" + section + "]", eol});
    lines_.push_back(Line{key + "=" + value, eol});
  }
  Save();
}

void TIniStore::DeleteKey(const std::string& section, const std::string& key, size_t nth) {
  Load();
  Range r;
  if (!FindSection(section, &r)) return;
  size_t i = FindKey(r, key);
  for (; i != npos && nth > 0; --nth) i = FindKey({i, r.end}, key);
  if (i == npos) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  Save();
}

void TIniStore::EraseSection(const std::string& section) {
  Load();
  Range r;
  if (!FindSection(section, &r)) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(r.header),
               lines_.begin() + static_cast<std::ptrdiff_t>(r.end));
  Save();
}

}  // namespace tolbrin
