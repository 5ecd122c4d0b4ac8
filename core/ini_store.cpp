/*
 * Keeps an INI file as a list of lines, each split into its text and its line end, plus one parsed
 * record per line and two hash lookups whose keys are views into those lines. Load reads the file,
 * refusing non-regular or oversized files, decoding UTF-16 and keeping a UTF-8 mark aside, then
 * splits it into lines and calls Index. Index finds the first section of each name and the first
 * key of each name inside it. Each change reloads the file, edits the lines, re-indexes, and then
 * Save writes Text() in one atomic replace that keeps the old permission bits.
 */
#include "core/ini_store.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "platform/file_read.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

// The "no such line" result of FindKey; callers compare against it.
constexpr size_t npos = static_cast<size_t>(-1);
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

bool HasBreakOrNul(std::string_view s) {
  // The length 3 is given explicitly because the literal's embedded NUL would otherwise end the
  // set at two characters.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Every refused write throws invalid_argument, so callers of WriteString see one error kind for
// bad input.
[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
  throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                          "Unable to write " + path + ": " + what);
}

void CheckSection(const std::string& path, const std::string& section) {
  // A name must equal its trimmed form: blanks at either end would be trimmed away on reading, so
  // the header would name a different section, and a ']' would end the header early.
  std::string t = Trim(section);
  if (t.empty() || t != section || HasBreakOrNul(section) || section.find(']') != std::string::npos)
    Refuse(path, "invalid section name \"" + section + "\"");
}

void CheckKey(const std::string& path, const std::string& key) {
  std::string t = Trim(key);
  // key[0] is safe here because t == key and t is not empty; '=' would split the name, while a
  // leading '[' or ';' would read back as a header or a comment.
  if (t.empty() || t != key || HasBreakOrNul(key) || key.find('=') != std::string::npos ||
      key[0] == '[' || key[0] == ';')
    Refuse(path, "invalid key name \"" + key + "\"");
}

}  // namespace

// For "  [Main] ", t is "[Main]", close is 5 and name is "Main", so name_at is 3 and name_len is
// 4. Both offsets are relative to the untrimmed text.
TIniStore::Parsed TIniStore::ParseLine(std::string_view text) {
  Parsed p;
  auto at = [&](std::string_view piece) {
    // Every piece is a substring of text, so the pointer difference is its offset.
    return static_cast<std::uint32_t>(piece.data() - text.data());
  };
  auto len = [](std::string_view piece) { return static_cast<std::uint32_t>(piece.size()); };
  std::string_view t = TrimView(text);
  if (t.empty() || t[0] == ';') return p;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      std::string_view name = TrimView(t.substr(1, close - 1));
      p.kind = Kind::kHeader;
      p.name_at = at(name);
      p.name_len = len(name);
    }
    // A '[' line without ']' stays kOther, so it is never a key even when it holds '='.
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  std::string_view key = TrimView(t.substr(0, eq));
  // A line such as "=x" has no name and is not a key.
  if (key.empty()) return p;
  // "a=" gives an empty value whose offset points at the end of the trimmed line.
  std::string_view value = TrimView(t.substr(eq + 1));
  p.kind = Kind::kKey;
  p.name_at = at(key);
  p.name_len = len(key);
  p.value_at = at(value);
  p.value_len = len(value);
  return p;
}

size_t TIniStore::NoCaseHash::operator()(std::string_view s) const {
  size_t h = 14695981039346656037ull;  // FNV-1a
  // Each byte is lowered before mixing, so names that differ only in ASCII case hash alike, as
  // NoCaseEqual requires.
  for (char c : s) h = (h ^ static_cast<unsigned char>(LowerAscii(c))) * 1099511628211ull;
  return h;
}

bool TIniStore::NoCaseEqual::operator()(std::string_view a, std::string_view b) const {
  return SameTextAscii(a, b);
}

size_t TIniStore::KeyRefHash::operator()(const KeyRef& k) const {
  // The header index is mixed in so the same key name in different sections lands in different
  // buckets.
  return NoCaseHash()(k.name) + k.header * 0x9E3779B97F4A7C15ull;
}

bool TIniStore::KeyRefEqual::operator()(const KeyRef& a, const KeyRef& b) const {
  return a.header == b.header && SameTextAscii(a.name, b.name);
}

std::string_view TIniStore::Name(size_t line) const {
  // This is valid only while parsed_ is in step with lines_, that is, after Index.
  return std::string_view(lines_[line].text).substr(parsed_[line].name_at, parsed_[line].name_len);
}

std::string_view TIniStore::Value(size_t line) const {
  return std::string_view(lines_[line].text)
      .substr(parsed_[line].value_at, parsed_[line].value_len);
}

TIniStore::TIniStore(std::string path) : path_(std::move(path)) {
  Load();
}

void TIniStore::Reload() {
  Load();
}

void TIniStore::Load() {
  // Clearing first means a missing file, or one that throws below, leaves an empty and consistent
  // store. Index drops the views into the old lines.
  exists_ = false;
  bom_.clear();
  lines_.clear();
  Index();
  // One status call gives the kind and the size.
  const platform::PathStatus st = platform::StatPath(path_);
  if (st.error != 0) {
    // A missing file or a missing folder on the way to it is an empty store, not an error.
    if (st.error == ENOENT || st.error == ENOTDIR) return;
    throw std::system_error(st.error, std::generic_category(), "Unable to open " + path_);
  }
  // A folder, pipe or device is no settings file (and a pipe would block the reader).
  if (!st.regular)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Unable to read " + path_ + ": not a regular file");
  if (st.size > kMaxTextFileBytes)
    throw std::system_error(std::make_error_code(std::errc::file_too_large),
                            "Unable to read " + path_);
  // Opened without blocking: a pipe put there since the check is refused, not waited on.
  std::optional<std::string> read = platform::ReadWholeFile(path_, kMaxTextFileBytes);
  // When the read fails, the store stays empty and exists_ stays false.
  if (!read) return;
  std::string all = std::move(*read);
  exists_ = true;
  // A UTF-8 mark is kept as it was; UTF-16 text is read through the shared decoder and, like
  // every file we write, written back as UTF-8. Other text is used as read, without a copy.
  if (all.compare(0, 2, "\xFF\xFE") == 0 || all.compare(0, 2, "\xFE\xFF") == 0)
    all = DecodeText(all);

  size_t pos = 0;
  // The mark is kept out of the parsed lines and held in bom_, so Text puts it back in front.
  if (all.compare(0, 3, kUtf8Bom) == 0) {
    bom_ = kUtf8Bom;
    pos = 3;
  }
  // By hand: find_first_of looks each character up in the set, many times slower on long files.
  const std::string_view text(all);
  size_t breaks = 0;
  // A CR LF pair counts twice, so the reserve may overshoot but never falls short.
  for (char c : text) breaks += c == '\n' || c == '\r';
  lines_.reserve(breaks + 1);
  while (pos < text.size()) {
    size_t brk = pos;
    while (brk < text.size() && text[brk] != '\r' && text[brk] != '\n') ++brk;
    Line line;
    line.text = text.substr(pos, brk - pos);
    if (brk < text.size()) {
      // For "a\r\nb", brk is 1 and the CR is followed by LF, so len is 2 and the next line starts
      // at 3. A last line without a break keeps an empty eol.
      size_t len = (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? 2 : 1;
      line.eol = text.substr(brk, len);
      brk += len;
    }
    pos = brk;
    lines_.push_back(std::move(line));
  }
  Index();
}

void TIniStore::Index() {
  parsed_.clear();
  sections_.clear();
  keys_.clear();
  parsed_.reserve(lines_.size());
  sections_.reserve(lines_.size() / 4);
  keys_.reserve(lines_.size());
  for (const Line& l : lines_) parsed_.push_back(ParseLine(l.text));
  // The first section of a name and, inside it, the first key of a name win.
  Range* range = nullptr;  // the section being indexed, when it is the first of its name
  for (size_t i = 0; i < parsed_.size(); ++i) {
    if (parsed_[i].kind == Kind::kHeader) {
      // The first section of a name ends at the next header of any name.
      if (range) range->end = i;
      // The end defaults to the file's end, for the last section.
      auto [it, added] = sections_.try_emplace(Name(i), Range{i, lines_.size()});
      range = added ? &it->second : nullptr;
    } else if (parsed_[i].kind == Kind::kKey && range) {
      // try_emplace leaves an earlier key of the same name in place.
      keys_.try_emplace(KeyRef{range->header, Name(i)}, i);
    }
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
  // An existing file keeps its permission bits; a new file gets 0644.
  if (!ec && fs::is_regular_file(st)) mode = static_cast<unsigned>(st.permissions()) & 0777;
  // errno is cleared so a failure that sets no errno is reported as EIO, not as a stale code.
  errno = 0;
  if (!platform::WriteFileAtomic(path_, Text(), mode)) {
    int err = errno ? errno : EIO;
    throw std::system_error(err, std::generic_category(), "Unable to write " + path_);
  }
  exists_ = true;
}

std::string TIniStore::NewLineEnd() const {
  // New lines take the first line end found, so a CR LF file stays CR LF.
  for (const Line& l : lines_)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

bool TIniStore::FindSection(std::string_view section, Range* range) const {
  auto it = sections_.find(section);
  if (it == sections_.end()) return false;
  *range = it->second;
  return true;
}

size_t TIniStore::FindKey(std::string_view section, std::string_view key) const {
  Range r;
  if (!FindSection(section, &r)) return npos;
  // Keys are indexed under the header line of the first section of that name, found just above.
  auto it = keys_.find(KeyRef{r.header, key});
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
  return i == npos ? default_value : std::string(Value(i));
}

std::vector<std::string> TIniStore::ReadSections() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < parsed_.size(); ++i) {
    if (parsed_[i].kind != Kind::kHeader) continue;
    // Each name once: only the header its section's index points at.
    Range r;
    // Only the header that sections_ points at is listed, so a repeated section name appears once.
    if (FindSection(Name(i), &r) && r.header == i) names.emplace_back(Name(i));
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
  // r.end stops at the next header, so a later section of the same name is not read.
  for (size_t i = r.header + 1; i < r.end; ++i)
    if (parsed_[i].kind == Kind::kKey) out.push_back({std::string(Name(i)), std::string(Value(i))});
  return out;
}

void TIniStore::CheckWrite(const std::string& section, const std::string& key,
                           const std::string& value) const {
  CheckSection(path_, section);
  CheckKey(path_, key);
  if (HasBreakOrNul(value)) Refuse(path_, "the value of \"" + key + "\" holds a line break");
}

bool TIniStore::SetLine(const std::string& section, const std::string& key,
                        const std::string& value) {
  Range r;
  if (FindSection(section, &r)) {
    size_t i = FindKey(section, key);
    if (i != npos) {
      // The line is rebuilt from the name as spelled in the file. A stored "a = 1" set to "1"
      // therefore becomes "a=1" and counts as a change.
      std::string text = std::string(Name(i)) + "=" + value;
      if (text == lines_[i].text) return false;
      lines_[i].text = std::move(text);
    } else {
      size_t after = r.end;
      while (after > r.header + 1 && Trim(lines_[after - 1].text).empty()) --after;
      std::string eol = NewLineEnd();
      // If the line before the insert was the file's unterminated last line, it needs a line end
      // first.
      if (lines_[after - 1].eol.empty()) lines_[after - 1].eol = eol;
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after),
                    Line{key + "=" + value, eol});
    }
  } else {
    std::string eol = NewLineEnd();
    if (!lines_.empty()) {
      if (lines_.back().eol.empty()) lines_.back().eol = eol;
      // A new section is set off by one blank line, unless the file already ends in one.
      if (!Trim(lines_.back().text).empty()) lines_.push_back(Line{"", eol});
    }
    lines_.push_back(Line{"[" + section + "]", eol});
    lines_.push_back(Line{key + "=" + value, eol});
  }
  // The lookups point into the lines: a changed line needs them anew before the next one.
  Index();
  return true;
}

void TIniStore::WriteString(const std::string& section, const std::string& key,
                            const std::string& value) {
  CheckWrite(section, key, value);
  // The checks come before the reload, so a refused write never touches the file. The reload picks
  // up keys changed by other programs before the edit.
  Load();
  if (SetLine(section, key, value)) Save();
}

void TIniStore::WriteStrings(const std::vector<TIniValue>& values) {
  // Every value is checked before any is set, so one bad entry means nothing is written.
  for (const TIniValue& v : values) CheckWrite(v.section, v.key, v.value);
  Load();
  bool changed = false;
  // SetLine comes first in the expression so || never skips it once an earlier value has changed.
  for (const TIniValue& v : values) changed = SetLine(v.section, v.key, v.value) || changed;
  if (changed) Save();
}

void TIniStore::DeleteKey(const std::string& section, const std::string& key, size_t occurrence) {
  Load();
  size_t i = FindKey(section, key);
  if (i != npos && occurrence > 0) {
    // A later listing of the same name: walk on through the section from the first one.
    Range r{i, i};
    // This call always succeeds because FindKey found the section; it replaces r's end with the
    // section's end.
    FindSection(section, &r);
    size_t found = npos;
    for (size_t j = i + 1; j < r.end; ++j) {
      if (parsed_[j].kind == Kind::kKey && NoCaseEqual{}(Name(j), key) && --occurrence == 0) {
        found = j;
        break;
      }
    }
    i = found;
  }
  if (i == npos) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  Index();
  Save();
}

void TIniStore::EraseSection(const std::string& section) {
  Load();
  Range r;
  if (!FindSection(section, &r)) return;
  // Only the first section of the name goes, from its header up to the next header; later sections
  // of that name remain.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(r.header),
               lines_.begin() + static_cast<std::ptrdiff_t>(r.end));
  Index();
  Save();
}

}  // namespace tolbrin
