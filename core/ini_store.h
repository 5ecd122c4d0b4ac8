// INI files read whole into memory and changed one key at a time, in place.
//
// What the store keeps follows the Windows profile routines: every line that a change does not
// touch stays byte for byte (comments, blank lines, unknown lines, order, line ends, a UTF-8
// byte-order mark). Section and key names match without regard to ASCII case; the first section
// and the first key of a name win. A key line is "name=value"; name and value are trimmed of
// characters of code 32 and below; values are returned as stored (no dequoting). Lines before
// the first section header and lines starting with ';' are never keys.
//
// Each change re-reads the file first (another program may have changed other keys meanwhile),
// then writes the whole text to a temporary file beside it and renames it over the old one, so
// a reader sees the old file or the new one, never half of one.
#pragma once

#include <string>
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

  // Sets a key: an existing key line is rewritten in place, a new key goes after the last
  // non-blank line of its section, a new section goes at the end of the file. Creates the file
  // when missing (its folder must exist). Names or values holding a line break or NUL, a key
  // holding '=', or names that would read back as another line kind are refused.
  // Throws std::system_error when refused or when the file cannot be read or written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Removes the first line of the key, or its line number nth (from 0) where a file repeats the
  // key; nothing is written when there is no such line.
  void DeleteKey(const std::string& section, const std::string& key, size_t nth = 0);
  // Removes the section's header and every line up to the next header.
  void EraseSection(const std::string& section);

  // The text as it stands (what the file holds after the last load or change).
  std::string Text() const;

 private:
  struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\r\n", "\n", "\r" or "" (last line without end)
  };
  struct Range {
    size_t header;  // index of the header line
    size_t end;     // one past the section's last line
  };

  void Load();
  void Save();
  bool FindSection(const std::string& section, Range* range) const;
  // Index of the first key line named key inside range, or npos.
  size_t FindKey(const Range& range, const std::string& key) const;
  std::string NewLineEnd() const;

  std::string path_;
  bool exists_ = false;
  std::string bom_;
  std::vector<Line> lines_;
};

}  // namespace tolbrin
