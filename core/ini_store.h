// INI files read whole into memory and changed one key at a time, in place.
//
// What the store keeps follows the Windows profile routines: every line that a change does not
// touch stays byte for byte (comments, blank lines, unknown lines, order, line ends, a UTF-8
// byte-order mark). Section and key names match without regard to ASCII case; the first section
// and the first key of a name win. A key line is "name=value"; name and value are trimmed of
// characters of code 32 and below; values are returned as stored (no dequoting). Lines before
// the first section header and lines starting with ';' are never keys.
//
// Every line is parsed once per load or change and the first section of each name and its keys
// are indexed, so a lookup does not walk the file: a job list of thousands of jobs asks for
// thousands of keys.
//
// Each change re-reads the file first (another program may have changed other keys meanwhile),
// then writes the whole text to a temporary file beside it and renames it over the old one, so
// a reader sees the old file or the new one, never half of one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolbrin {

struct TIniEntry {
  std::string key;    // spelled as in the file
  std::string value;  // trimmed
};

class TIniStore {
 public:
  // Loads the file. A missing file gives an empty store; an existing file that cannot be read
  // throws std::system_error.
  explicit TIniStore(std::string path);
  // The lookups point into the lines: a copy would point into another store's lines. A move
  // keeps the lines where they are.
  TIniStore(const TIniStore&) = delete;
  TIniStore& operator=(const TIniStore&) = delete;
  TIniStore(TIniStore&&) = default;
  TIniStore& operator=(TIniStore&&) = default;

  const std::string& Path() const { return path_; }
  // Whether the file existed at the last load or change.
  bool FileExists() const { return exists_; }
  // Loads the file again (same rules as the constructor).
  void Reload();

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  // The value of the first such key in the first such section; default_value when missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value = "") const;
  // Section names in file order, each name once, spelled as at its first header.
  std::vector<std::string> ReadSections() const;
  // Key names of the section in file order (duplicates included).
  std::vector<std::string> ReadSection(const std::string& section) const;
  // Key and value of every key line of the section, in file order.
  std::vector<TIniEntry> ReadSectionValues(const std::string& section) const;
  // The same lines handed to visit(key, value) as views into the store, copying nothing; the
  // views last until the next load or change.
  template <class Visit>
  void VisitSection(std::string_view section, Visit&& visit) const {
    Range r;
    if (!FindSection(section, &r)) return;
    for (size_t i = r.header + 1; i < r.end; ++i)
      if (parsed_[i].kind == Kind::kKey) visit(Name(i), Value(i));
  }

  // Sets a key: an existing key line is rewritten in place, a new key goes after the last
  // non-blank line of its section, a new section goes at the end of the file. Creates the file
  // when missing (its folder must exist). Names or values holding a line break or NUL, a key
  // holding '=', or names that would read back as another line kind are refused.
  // Throws std::system_error when refused or when the file cannot be read or written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Sets every key as WriteString would, one after the other, but reads the file once and
  // writes it once, and not at all when no line changes. Nothing is written when one is refused.
  struct TIniValue {
    std::string section, key, value;
  };
  void WriteStrings(const std::vector<TIniValue>& values);
  // Removes the line of the key's occurrence-th listing in the section (0: the first); nothing
  // is written when there is no such line.
  void DeleteKey(const std::string& section, const std::string& key, size_t occurrence = 0);
  // Removes the section's header and every line up to the next header.
  void EraseSection(const std::string& section);

  // The text as it stands (what the file holds after the last load or change).
  std::string Text() const;

 private:
  struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\r\n", "\n", "\r" or "" (last line without end)
  };
  enum class Kind : unsigned char { kOther, kHeader, kKey };
  // A line as the store reads it: section header, key line, or anything else. Name (section or
  // key) and value are trimmed pieces of the line's text, kept as offsets so parsing allocates
  // nothing.
  struct Parsed {
    Kind kind = Kind::kOther;
    std::uint32_t name_at = 0, name_len = 0;
    std::uint32_t value_at = 0, value_len = 0;
  };
  struct Range {
    size_t header;  // index of the header line
    size_t end;     // one past the section's last line
  };
  // Names compared and hashed with ASCII case ignored.
  struct NoCaseHash {
    size_t operator()(std::string_view s) const;
  };
  struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };
  // A key name inside the section whose header stands at line `header`.
  struct KeyRef {
    size_t header;
    std::string_view name;
  };
  struct KeyRefHash {
    size_t operator()(const KeyRef& k) const;
  };
  struct KeyRefEqual {
    bool operator()(const KeyRef& a, const KeyRef& b) const;
  };

  static Parsed ParseLine(std::string_view text);
  void Load();
  void Save();
  // Parses every line and rebuilds the lookups; after every load and change (the lookups hold
  // views into the lines).
  void Index();
  std::string_view Name(size_t line) const;
  std::string_view Value(size_t line) const;
  bool FindSection(std::string_view section, Range* range) const;
  // Index of the first key line named key in the first section of that name, or npos.
  size_t FindKey(std::string_view section, std::string_view key) const;
  // Checks the names and the value; throws as WriteString does.
  void CheckWrite(const std::string& section, const std::string& key,
                  const std::string& value) const;
  // Sets the key in the loaded lines; false when its line already says so.
  bool SetLine(const std::string& section, const std::string& key, const std::string& value);
  std::string NewLineEnd() const;

  std::string path_;
  bool exists_ = false;
  std::string bom_;
  std::vector<Line> lines_;
  std::vector<Parsed> parsed_;  // one per line
  // The first section of each name.
  std::unordered_map<std::string_view, Range, NoCaseHash, NoCaseEqual> sections_;
  // The first key line of each name inside the first section of each name.
  std::unordered_map<KeyRef, size_t, KeyRefHash, KeyRefEqual> keys_;
};

}  // namespace tolbrin
