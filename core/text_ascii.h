// ASCII text helpers shared by the readers, the settings and the programs. Blanks are the
// characters of code 32 and below; letter case is A-Z against a-z only, every other byte (UTF-8
// included) stays as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace tolbrin {

constexpr bool IsBlankAscii(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// s without blanks at both ends (a view into s).
constexpr std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankAscii(s[b])) ++b;
  while (e > b && IsBlankAscii(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// s without blanks at its start (a view into s).
constexpr std::string_view TrimLeftView(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlankAscii(s[b])) ++b;
  return s.substr(b);
}

inline std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}

inline std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

inline std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

// a equals b when ASCII case is ignored.
constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// s starts with prefix when ASCII case is ignored.
constexpr bool StartsWithTextAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameTextAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace tolbrin
