/*
 * Implements the key=value line readers. A lookup walks the loaded lines for the first one whose
 * key matches without regard to letter case, strips one level of quotes, and then converts to an
 * integer or a boolean. FindLastNumber serves both numbered-key finders: it scans keys that hold a
 * separator and start with the prefix, parses the number between the two, and keeps the largest
 * number within the bound. TiniKeyIndex builds a map of lower-cased keys once, so repeated lookups
 * skip the walk.
 */
#include "core/ini_reader.h"

#include <algorithm>

#include "core/log_writer.h"
#include "core/text_ascii.h"

namespace tolbrin {

namespace {

// Returns the index of the first match that ignores letter case, or npos; a needle longer than `s`
// can never match.
size_t FindNoCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (StartsWithTextAscii(s.substr(i), needle)) return i;
  return std::string_view::npos;
}

struct Found {
  // -1 stays when no numbered key is found.
  int last = -1;
  std::string ignored_key;  // first key whose number was above the bound
};

// One walk for both finders: `sep` is "." for list numbers, ":" for adapter numbers.
Found FindLastNumber(const std::string& prefix, const std::vector<std::string>& slIni, char sep,
                     int max_number) {
  Found f;
  for (const auto& raw : slIni) {
    std::string line = TiniReader::Trim(raw);
    // Lines without "=" give an empty key, which holds no separator and is skipped below.
    if (!line.empty() && line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string_view key =
        eq == std::string::npos ? std::string_view{} : std::string_view(line).substr(0, eq);
    // The key must contain the separator somewhere and begin with the prefix.
    if (key.find(sep) == std::string_view::npos || !StartsWithTextAscii(key, prefix)) continue;

    std::string number_text;
    // Prefix "vmlist" and key "vmlist12.config": removing the prefix leaves "12.config", and the
    // text before the dot is "12". For "vmlist.x" the number text is "", which is skipped.
    if (sep == '.') {
      std::string rest(key);
      rest.erase(FindNoCase(rest, prefix), prefix.size());
      rest = TiniReader::Trim(rest);
      size_t dot = rest.find('.');
      if (dot == std::string::npos) continue;
      number_text = rest.substr(0, dot);
    } else {
      // Prefix "scsi" and key "scsi0:1.fileName": the head "scsi0" loses the prefix and leaves
      // "0".
      std::string head(key.substr(0, key.find(':')));
      size_t at = FindNoCase(head, prefix);
      if (at != std::string::npos) head.erase(at, prefix.size());
      number_text = head;
    }
    number_text = TiniReader::Trim(number_text);
    if (number_text.empty()) continue;
    // Text that is not a number, such as "abc" in "vmlistabc.config", gives -1 and so never raises
    // `last`.
    int n = TiniReader::ParseInt32(number_text).value_or(-1);
    // Only the first ignored key is kept for the log line; later ones are skipped silently.
    if (n > max_number) {
      if (f.ignored_key.empty()) f.ignored_key = std::string(key);
      continue;
    }
    f.last = std::max(f.last, n);
  }
  return f;
}

// Writes at most one log line per search, then returns the largest accepted number.
int LogIgnored(const Found& f, int max_number, const std::string& source) {
  if (!f.ignored_key.empty())
    LogMessage("Ignored key \"" + f.ignored_key + "\" and any like it in " + source +
               ": number above " + std::to_string(max_number) + ".");
  return f.last;
}

// No parsed int is above this, so the unbounded finders never ignore a key.
constexpr int kNoBound = std::numeric_limits<int>::max();

}  // namespace

std::string TiniReader::Trim(std::string_view s) {
  return tolbrin::Trim(s);
}

std::string TiniReader::LowerCase(std::string_view s) {
  return tolbrin::LowerCase(s);
}

TiniKeyIndex::TiniKeyIndex(const std::vector<std::string>& slIni) {
  for (const auto& line : slIni) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // try_emplace keeps the first line for a key, as FindRawValue does. Keys are not trimmed, so
    // spaces must already be removed. The values are views into the caller's lines.
    values_.try_emplace(TiniReader::LowerCase(std::string_view(line).substr(0, eq)),
                        std::string_view(line).substr(eq + 1));
  }
}

std::string TiniKeyIndex::Str(const std::string& sName) const {
  auto it = values_.find(TiniReader::LowerCase(sName));
  return it == values_.end() ? std::string() : TiniReader::Dequote(it->second);
}

std::int32_t TiniKeyIndex::Int(const std::string& sName) const {
  return TiniReader::vlInt(Str(sName));
}

bool TiniKeyIndex::Bool(const std::string& sName) const { return TiniReader::vlBool(Str(sName)); }

bool TiniKeyIndex::Bool(const std::string& sName, bool bDefault) const {
  std::string v = Str(sName);
  // The empty check runs after dequoting, so "\"\"" also gives the default.
  return v.empty() ? bDefault : TiniReader::vlBool(v);
}

std::string TiniKeyIndex::IDItem(const std::string& ID, int i, const std::string& sName) const {
  return Str(ID + std::to_string(i) + "." + sName);
}

std::vector<std::string>& TiniReader::RemoveSpacesAroundEqualSign(std::vector<std::string>& slIni) {
  for (auto& line : slIni) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits: "  a = b=c " becomes "a=b=c".
    line = Trim(std::string_view(line).substr(0, eq)) + "=" +
           Trim(std::string_view(line).substr(eq + 1));
  }
  return slIni;
}

int TiniReader::FindLastIDListNumber(const std::string& ID, const std::vector<std::string>& slIni) {
  return FindLastNumber(ID, slIni, '.', kNoBound).last;
}

int TiniReader::FindLastAdapterNumber(const std::string& adapter,
                                      const std::vector<std::string>& slIni) {
  return FindLastNumber(adapter, slIni, ':', kNoBound).last;
}

int TiniReader::FindLastIDListNumber(const std::string& ID, const std::vector<std::string>& slIni,
                                     int max_number, const std::string& source) {
  return LogIgnored(FindLastNumber(ID, slIni, '.', max_number), max_number, source);
}

int TiniReader::FindLastAdapterNumber(const std::string& adapter,
                                      const std::vector<std::string>& slIni, int max_number,
                                      const std::string& source) {
  return LogIgnored(FindLastNumber(adapter, slIni, ':', max_number), max_number, source);
}

std::optional<std::string> TiniReader::FindRawValue(const std::vector<std::string>& slIni,
                                                    std::string_view sName) {
  for (const auto& line : slIni) {
    // The character right after the name must be "=", so "config" does not match a line
    // "configx=..." or "config =...".
    if (line.size() > sName.size() && line[sName.size()] == '=' && StartsWithTextAscii(line, sName))
      return line.substr(sName.size() + 1);
  }
  return std::nullopt;
}

std::string TiniReader::Dequote(std::string_view value, char quote) {
  // An unquoted value is returned unchanged.
  if (value.empty() || value[0] != quote) return std::string(value);
  if (value.size() == 1) return {};
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] != quote) {
      out += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == quote) {
      out += quote;
      ++i;
    } else {
      return out;  // closing quote; whatever follows is dropped
    }
  }
  // Without a closing quote the original text is kept, leading quote included.
  return std::string(value);  // no closing quote
}

std::optional<std::int32_t> TiniReader::ParseInt32(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Hex digits accumulate in 64 bits and are rejected once they pass INT32_MAX, so "$80000000" and
  // "$" alone give nullopt; hex is never negative.
  auto hex = [&](std::string_view digits) -> std::optional<std::int32_t> {
    if (digits.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      v = v * 16 + d;
      if (v > kMax) return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
  };
  // A sign before "$" is not accepted: "-$10" loses the sign, then '$' fails the digit test.
  if (!text.empty() && text[0] == '$') return hex(text.substr(1));
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return hex(text.substr(2));

  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign with no digits after it gives nullopt.
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // One above INT32_MAX is allowed here so that "-2147483648" converts; "2147483648" is rejected
    // after the sign step.
    if (v > kMax + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > kMax) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::int32_t TiniReader::vlInt(const std::string& S) {
  std::string t = Trim(S);
  if (t.empty()) return 0;
  // ParseInt32 does not trim, hence the trim first; a failure reads 0, the same as "0".
  return ParseInt32(t).value_or(0);
}

bool TiniReader::vlBool(const std::string& S) {
  std::string t = LowerCase(Trim(S));
  // Unlike StrToBoolean, "1" and "on" read false here.
  return t == "true" || t == "yes";
}

std::string TiniReader::findIDListForName(const std::string& ID,
                                          const std::vector<std::string>& slIni,
                                          const std::string& sName, int i) {
  return ReadString(slIni, ID + std::to_string(i) + "." + sName);
}

std::string TiniReader::ReadString(const std::vector<std::string>& slIni,
                                   const std::string& sName) {
  auto raw = FindRawValue(slIni, sName);
  return raw ? Dequote(*raw) : std::string();
}

std::int32_t TiniReader::ReadInteger(const std::vector<std::string>& slIni,
                                     const std::string& sName) {
  return vlInt(ReadString(slIni, sName));
}

bool TiniReader::ReadBoolean(const std::vector<std::string>& slIni, const std::string& sName) {
  return vlBool(ReadString(slIni, sName));
}

bool TiniReader::ReadBoolean(const std::vector<std::string>& slIni, const std::string& sName,
                             bool bDefault) {
  std::string v = ReadString(slIni, sName);
  // "" and "\"\"" both give bDefault; any other text goes through vlBool.
  return v.empty() ? bDefault : vlBool(v);
}

}  // namespace tolbrin
