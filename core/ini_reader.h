// Base of the readers of VMware's key=value files (.vmx, inventory, disk and snapshot
// descriptors). Class functions only; they work on a line list the caller has loaded (see
// core/text_loader.h). Calling order: load, RemoveSpacesAroundEqualSign, then read keys.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolbrin {

class TiniReader {
 public:
  TiniReader() = delete;

  // Each line holding "=" becomes trim(before first "=") + "=" + trim(rest). Returns slIni.
  static std::vector<std::string>& RemoveSpacesAroundEqualSign(std::vector<std::string>& slIni);

  // Largest n of keys "<ID>n.<...>" (ID letter case ignored; "#" lines skipped); -1 when none.
  static int FindLastIDListNumber(const std::string& ID, const std::vector<std::string>& slIni);
  // Largest N of keys "<adapter>N:<...>"; -1 when none. An adapter's own keys (scsi1.present)
  // do not count.
  static int FindLastAdapterNumber(const std::string& adapter,
                                   const std::vector<std::string>& slIni);
  // Bounded forms for loops and arrays: numbers above max_number are ignored with a log line
  // naming `source` (the file), so a crafted file can't make a caller loop for billions.
  static int FindLastIDListNumber(const std::string& ID, const std::vector<std::string>& slIni,
                                  int max_number, const std::string& source);
  static int FindLastAdapterNumber(const std::string& adapter,
                                   const std::vector<std::string>& slIni, int max_number,
                                   const std::string& source);

  // Dequoted value of the key ID + i + "." + sName (vmlist, 3, config -> vmlist3.config).
  static std::string findIDListForName(const std::string& ID, const std::vector<std::string>& slIni,
                                       const std::string& sName, int i);

  // Dequoted value of the first line "sName=..." (letter case ignored); "" when none.
  static std::string ReadString(const std::vector<std::string>& slIni, const std::string& sName);
  static std::int32_t ReadInteger(const std::vector<std::string>& slIni, const std::string& sName);
  static bool ReadBoolean(const std::vector<std::string>& slIni, const std::string& sName);
  // bDefault when the dequoted value is empty.
  static bool ReadBoolean(const std::vector<std::string>& slIni, const std::string& sName,
                          bool bDefault);

  // Trimmed; "" gives 0; decimal with optional sign, or hex behind "$" or "0x"; anything else,
  // or a number outside the signed 32-bit range, gives 0.
  static std::int32_t vlInt(const std::string& S);
  // Lower-cased and trimmed, true only for "true" or "yes".
  static bool vlBool(const std::string& S);

  // The building blocks, shared with readers that index their lines.
  // Raw text behind "sName=" of the first matching line, nullopt when no line matches.
  static std::optional<std::string> FindRawValue(const std::vector<std::string>& slIni,
                                                 std::string_view sName);
  // A leading double quote starts a quoted text (doubled quotes read as one, text after the
  // closing quote dropped); without a closing quote the value stays whole ("\"" alone reads "").
  // The same rule serves other quote characters (the environment settings' booleans).
  static std::string Dequote(std::string_view value, char quote = '"');
  // Signed 32-bit conversion of an already trimmed text; nullopt when it does not convert.
  static std::optional<std::int32_t> ParseInt32(std::string_view text);
  static std::string Trim(std::string_view s);
  static std::string LowerCase(std::string_view s);
};

// Key lookups over one line list, answered as TiniReader's (first line wins, letter case
// ignored) without a walk over every line per key: a machine with many slots or an inventory
// with many entries asks for thousands. The lines must outlive the index.
class TiniKeyIndex {
 public:
  explicit TiniKeyIndex(const std::vector<std::string>& slIni);
  // As TiniReader::ReadString, ReadInteger, ReadBoolean.
  std::string Str(const std::string& sName) const;
  std::int32_t Int(const std::string& sName) const;
  bool Bool(const std::string& sName) const;
  bool Bool(const std::string& sName, bool bDefault) const;
  // As TiniReader::findIDListForName: the key ID + i + "." + sName.
  std::string IDItem(const std::string& ID, int i, const std::string& sName) const;

 private:
  std::unordered_map<std::string, std::string_view> values_;
};

}  // namespace tolbrin
