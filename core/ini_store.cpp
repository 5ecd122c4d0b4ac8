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

std::string KeyIndexName(const std::string& section, const std::string& key) {
  std::string out = LowerCase(section);
  out += '\n';
  out += LowerCase(key);
  return out;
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

TIniStore::Parsed TIniStore::ParseLine(const std::string& text) {
  Parsed p;
  std::string_view t = TrimView(text);
  if (t.empty() || t[0] == ';') return p;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      p.kind = Kind::kHeader;
      p.name = Trim(t.substr(1, close - 1));
    }
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  std::string_view key = TrimView(t.substr(0, eq));
  if (key.empty()) return p;
  p.kind = Kind::kKey;
  p.name = std::string(key);
  p.value = Trim(t.substr(eq + 1));
  return p;
}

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
  Index();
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
  Index();
}

void TIniStore::Index() {
  parsed_.clear();
  sections_.clear();
  keys_.clear();
  parsed_.reserve(lines_.size());
  for (const Line& l : lines_) parsed_.push_back(ParseLine(l.text));
  // The first section of a name and, inside it, the first key of a name win.
  std::string open;  // lower-cased name of the section being indexed; empty: none
  Range* range = nullptr;
  for (size_t i = 0; i < parsed_.size(); ++i) {
    const Parsed& p = parsed_[i];
    if (p.kind == Kind::kHeader) {
      if (range) range->end = i;
      range = nullptr;
      open = LowerCase(p.name);
      auto [it, added] = sections_.try_emplace(open, Range{i, lines_.size()});
      if (added) range = &it->second;
    } else if (p.kind == Kind::kKey && range) {
      keys_.try_emplace(open + '\n' + LowerCase(p.name), i);
    }
  }
}

std::string TIniStore::Text() const {
  std::string out = bom_;
  for (const Line& l : lines_) out += l.text + l.eol;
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
  auto it = sections_.find(LowerCase(section));
  if (it == sections_.end()) return false;
  *range = it->second;
  return true;
}

size_t TIniStore::FindKey(const std::string& section, const std::string& key) const {
  auto it = keys_.find(KeyIndexName(section, key));
  return it == keys_.end() ? npos : it->second;
}

bool TIniStore::SectionExists(const std::string& section) const {
  Range r;
  return FindSection(section, &r);
}

bool TIniStore::ValueExists(const std::string& section, const std::string& key) const {
  return FindKey(section, key) != npos;
}

std::string TIniStore::ReadString(const std::string& section, const std::string& key,
                                  const std::string& default_value) const {
  size_t i = FindKey(section, key);
  return i == npos ? default_value : parsed_[i].value;
}

std::vector<std::string> TIniStore::ReadSections() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < parsed_.size(); ++i) {
    if (parsed_[i].kind != Kind::kHeader) continue;
    // Each name once: only the header its section's index points at.
    Range r;
    if (FindSection(parsed_[i].name, &r) && r.header == i) names.push_back(parsed_[i].name);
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
  for (size_t i = r.header + 1; i < r.end; ++i)
    if (parsed_[i].kind == Kind::kKey) out.push_back({parsed_[i].name, parsed_[i].value});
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
    size_t i = FindKey(section, key);
    if (i != npos) {
      std::string text = parsed_[i].name + "=" + value;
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
  Index();
  Save();
}

void TIniStore::DeleteKey(const std::string& section, const std::string& key) {
  Load();
  size_t i = FindKey(section, key);
  if (i == npos) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  Index();
  Save();
}

void TIniStore::EraseSection(const std::string& section) {
  Load();
  Range r;
  if (!FindSection(section, &r)) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(r.header),
               lines_.begin() + static_cast<std::ptrdiff_t>(r.end));
  Index();
  Save();
}

}  // namespace tolbrin
