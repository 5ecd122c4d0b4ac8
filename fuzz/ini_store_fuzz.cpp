// The ini store over any file, then a few edits: a written key reads back, every line that an
// edit does not touch stays as it was (text and line end), a refused edit changes nothing, and
// what is on disk reads back as what the store holds.
#include <optional>
#include <system_error>

#include "core/ini_store.h"
#include "core/text_ascii.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;
using tolbrin::fuzz::TextLine;

namespace {

using Lines = std::vector<TextLine>;

Lines LinesOf(const TIniStore& ini) {
  std::string text = ini.Text();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return fuzz::SplitWithEnds(text);
}

// Lines are the same when their text is and their end is, but for a lone CR that the store
// writes as CR LF once an edit brings an empty line ending in LF behind it (else the two ends
// would read back as one).
bool Same(const TextLine& a, const TextLine& b) {
  return a.text == b.text && (a.eol == b.eol || (!a.eol.empty() && !b.eol.empty() &&
                                                 a.eol[0] == '\r' && b.eol[0] == '\r'));
}
bool Same(const Lines& a, const Lines& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!Same(a[i], b[i])) return false;
  return true;
}

bool Breaks(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// The store's documented refusals.
bool ValidSection(const std::string& s) {
  return !s.empty() && Trim(s) == s && !Breaks(s) && s.find(']') == std::string::npos;
}
bool ValidKey(const std::string& k) {
  return !k.empty() && Trim(k) == k && !Breaks(k) && k.find('=') == std::string::npos &&
         k[0] != '[' && k[0] != ';';
}

// Every section's key lines, by section name as ReadSections gives them.
std::vector<std::pair<std::string, std::vector<TIniEntry>>> Contents(const TIniStore& ini) {
  std::vector<std::pair<std::string, std::vector<TIniEntry>>> out;
  for (const std::string& s : ini.ReadSections()) out.emplace_back(s, ini.ReadSectionValues(s));
  return out;
}

bool SameEntries(const std::vector<TIniEntry>& a, const std::vector<TIniEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
  return true;
}

// Sections other than `section` hold the same keys and values.
void CheckOtherSections(const TIniStore& before_ini, const TIniStore& after_ini,
                        const std::string& section) {
  for (const auto& [name, entries] : Contents(before_ini)) {
    if (SameTextAscii(name, section)) continue;
    FUZZ_CHECK(SameEntries(entries, after_ini.ReadSectionValues(name)),
               "section " + name + " changed by an edit of " + section);
  }
}

// `after` is `before` with lines inserted at one place; the line before the insertion may have
// gained a line end (the file's last line had none). Returns the inserted lines.
Lines Inserted(const Lines& before, const Lines& after) {
  FUZZ_CHECK(after.size() >= before.size(), "lines vanished");
  size_t head = 0;
  while (head < before.size() && Same(before[head], after[head])) ++head;
  size_t tail = 0;
  while (tail < before.size() - head &&
         Same(before[before.size() - 1 - tail], after[after.size() - 1 - tail]))
    ++tail;
  if (head + tail < before.size()) {
    // Only the last line of the file may differ, and only by the line end it gained.
    FUZZ_CHECK(head + tail + 1 == before.size() && head == before.size() - 1 &&
                   before[head].eol.empty() && after[head].text == before[head].text &&
                   !after[head].eol.empty(),
               "a line changed: " + before[head].text);
    ++head;
  }
  return Lines(after.begin() + static_cast<std::ptrdiff_t>(head),
               after.end() - static_cast<std::ptrdiff_t>(tail));
}

void Write(TIniStore& ini, const std::string& section, const std::string& key,
           const std::string& value) {
  const TIniStore before_ini(ini.Path());  // the store and the file agree before each edit
  const Lines before = LinesOf(ini);
  const bool valid = ValidSection(section) && ValidKey(key) && !Breaks(value);
  try {
    ini.WriteString(section, key, value);
  } catch (const std::system_error&) {
    FUZZ_CHECK(!valid, "valid write refused: [" + section + "] " + key);
    FUZZ_CHECK(Same(LinesOf(ini), before), "refused write changed the text");
    return;
  }
  FUZZ_CHECK(valid, "invalid write taken: [" + section + "] " + key);
  FUZZ_CHECK(ini.ReadString(section, key, "\x01missing") == Trim(value), "written key");
  const Lines after = LinesOf(ini);
  if (after.size() == before.size()) {
    // The key's line was rewritten in place (or already held the value).
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      if (Same(before[i], after[i])) continue;
      ++changed;
      FUZZ_CHECK(Same(TextLine{"", after[i].eol}, TextLine{"", before[i].eol}), "line end changed");
      const std::string old_key = Trim(Trim(before[i].text).substr(0, Trim(before[i].text).find('=')));
      FUZZ_CHECK(SameTextAscii(old_key, key) && after[i].text == old_key + "=" + value,
                 "rewritten line " + after[i].text);
    }
    FUZZ_CHECK(changed <= 1, "more than one line rewritten");
  } else {
    const Lines added = Inserted(before, after);
    const std::string line = key + "=" + value;
    const bool one_key = added.size() == 1 && added[0].text == line;
    const bool new_section =
        (added.size() == 2 || (added.size() == 3 && Trim(added[0].text).empty())) &&
        added[added.size() - 2].text == "[" + section + "]" && added.back().text == line;
    FUZZ_CHECK(one_key || new_section, "inserted lines other than the key");
  }
  CheckOtherSections(before_ini, ini, section);
}

void Delete(TIniStore& ini, const std::string& section, const std::string& key) {
  const TIniStore before_ini(ini.Path());  // the store and the file agree before each edit
  const Lines before = LinesOf(ini);
  const bool had = ini.ValueExists(section, key);
  const std::vector<TIniEntry> entries = ini.ReadSectionValues(section);
  ini.DeleteKey(section, key);
  const Lines after = LinesOf(ini);
  if (!had) {
    FUZZ_CHECK(Same(after, before), "delete of a missing key changed the text");
    return;
  }
  FUZZ_CHECK(Inserted(after, before).size() == 1, "delete took other than one line");
  std::vector<TIniEntry> want = entries;
  for (size_t i = 0; i < want.size(); ++i)
    if (SameTextAscii(want[i].key, key)) {
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  FUZZ_CHECK(SameEntries(want, ini.ReadSectionValues(section)), "delete took another key");
  CheckOtherSections(before_ini, ini, section);
}

// The section name of a header line, or nullopt.
std::optional<std::string> Header(const TextLine& line) {
  const std::string t = Trim(line.text);
  if (t.empty() || t[0] != '[' || t.find(']') == std::string::npos) return std::nullopt;
  return Trim(std::string_view(t).substr(1, t.find(']') - 1));
}

void Erase(TIniStore& ini, const std::string& section) {
  const Lines before = LinesOf(ini);
  ini.EraseSection(section);
  // The first header of the name and every line up to the next header go; nothing else.
  Lines want = before;
  for (size_t h = 0; h < before.size(); ++h) {
    auto name = Header(before[h]);
    if (!name || !SameTextAscii(*name, section)) continue;
    size_t end = h + 1;
    while (end < before.size() && !Header(before[end])) ++end;
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(h),
               want.begin() + static_cast<std::ptrdiff_t>(end));
    break;
  }
  FUZZ_CHECK(Same(LinesOf(ini), want), "erase of " + section + " took other lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  struct Edit {
    std::uint8_t kind;
    std::string section, key, value;
  };
  std::vector<Edit> edits(in.Byte() % 4 + 1);
  for (Edit& e : edits) {
    e.kind = in.Byte();
    e.section = in.Field();
    e.key = in.Field();
    e.value = in.Field();
  }
  const std::string path = fuzz::WriteFile("data/store.ini", in.Rest());
  TIniStore ini(path);
  for (const Edit& e : edits) {
    switch (e.kind % 4) {
      case 0:
      case 1:
        Write(ini, e.section, e.key, e.value);
        break;
      case 2:
        Delete(ini, e.section, e.key);
        break;
      case 3:
        Erase(ini, e.section);
        break;
    }
    // What the next reader of the file sees is what the store holds.
    FUZZ_CHECK(TIniStore(path).Text() == ini.Text(), "file on disk differs from the store");
  }
  return 0;
}
