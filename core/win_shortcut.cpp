/*
 * Reads and writes shell link files as byte strings and binds them to a TWinShortcut object.
 * ParseShellLink walks the fixed header, the optional LinkInfo, the counted texts and the
 * extra-data blocks through a bounds-checked Reader, turning UTF-16 or code-page text into UTF-8.
 * BuildShellLink writes the same sections back in the same order, always with the Unicode flag
 * set, and builds a LinkInfo from the target. Format faults travel as TShellLinkFormatError, which
 * OpenShortcut and SaveShortcut turn into std::system_error carrying the file path. TWinShortcut
 * finds its file from a folder path or a special folder plus a file name, and copies its
 * properties in on open and out on save.
 */
#include "core/win_shortcut.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/shell_commands.h"
#include "core/text_ascii.h"
#include "platform/file_read.h"
#include "platform/files.h"

namespace tolbrin {

namespace {

// The fixed header's length, which is also its first field; the fields ParseShellLink reads and
// skips add up to it: 4 + 16 + 4 + 32 + 4 + 4 + 2 + 10 = 76 = 0x4C.
constexpr std::uint32_t kHeaderSize = 0x4C;
// Compared byte for byte with the 16 bytes after the header size; any mismatch rejects the file.
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Link flags.
constexpr std::uint32_t kHasLinkTargetIDList = 0x1;
constexpr std::uint32_t kHasLinkInfo = 0x2;
constexpr std::uint32_t kHasName = 0x4;
constexpr std::uint32_t kHasRelativePath = 0x8;
constexpr std::uint32_t kHasWorkingDir = 0x10;
constexpr std::uint32_t kHasArguments = 0x20;
constexpr std::uint32_t kHasIconLocation = 0x40;
constexpr std::uint32_t kIsUnicode = 0x80;
// When set, the LinkInfo is still read and checked, but the target it gives is dropped.
constexpr std::uint32_t kForceNoLinkInfo = 0x100;
// Lets the environment block's path win over the LinkInfo target when both are present; see the
// choice at the end of ParseShellLink.
constexpr std::uint32_t kPreferEnvironmentPath = 0x02000000;

// LinkInfo flags.
constexpr std::uint32_t kVolumeIDAndLocalBasePath = 0x1;
// Makes LinkInfoTarget build the target from the network name rather than the local base path;
// either flag brings in the common path suffix.
constexpr std::uint32_t kCommonNetworkRelativeLinkAndPathSuffix = 0x2;

// An environment block is accepted only at exactly kEnvironmentBlockSize: 8 bytes of size and
// signature, 260 bytes of ANSI text and 520 bytes (260 UTF-16 units) of Unicode text, 788 in all.
constexpr std::uint32_t kEnvironmentBlockSignature = 0xA0000001;
constexpr std::uint32_t kEnvironmentBlockSize = 0x314;

// Drive type written into the VolumeID of every local target; the parser never reads the VolumeID
// back.
constexpr std::uint32_t kDriveFixed = 3;

// Every parsing fault goes through here, so callers can catch one exception type apart from I/O
// errors.
[[noreturn]] void Corrupt(const std::string& what) {
  throw TShellLinkFormatError(what);
}

// ---- text ----------------------------------------------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
  // Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800 and becomes 0xC3 0xA9. Both
  // callers pass values without surrogates: Utf16ToUtf8 replaces lone ones first.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 LE bytes to UTF-8; lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes) {
  std::string out;
  // Halving drops an odd trailing byte.
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    // A high surrogate followed by a low one forms one code point, and the second unit is then
    // skipped. For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      AppendUtf8(out,
                 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// UTF-8 to code points; a broken sequence gives U+FFFD per byte.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A stray continuation byte, or 0xF8 and up, gives 0 and fails below.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the text fails here, before any continuation byte is read.
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above U+10FFFF and encoded surrogates. For example, 0xC0 0x80
    // decodes to 0, which is below the 2-byte minimum 0x80.
    if (ok && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out += U'\xFFFD';
      // On failure only one byte is skipped, so the next byte is tried as a fresh lead byte.
      ++i;
    } else {
      out += c;
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

// Goes through CodePoints, so broken UTF-8 comes out as U+FFFD units; code points from 0x10000 are
// split into a surrogate pair.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (char32_t c : CodePoints(s)) {
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Text that older readers take from the system code page: Windows-1252, the code page of the
// links these files come from.
std::string AnsiToUtf8(std::string_view bytes) {
  static constexpr char16_t k80[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    // Bytes below 0x80 and from 0xA0 up keep their value as the code point; only 0x80 to 0x9F go
    // through the table.
    AppendUtf8(out, b < 0x80 ? b : b < 0xA0 ? k80[b - 0x80] : b);
  }
  return out;
}

// Decides whether BuildLinkInfo adds Unicode copies; an empty text counts as ASCII.
bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The ANSI copy of a text: letters beyond ASCII become '?', as the shell writes them when the
// Unicode copy carries the real text.
std::string ToAnsi(std::string_view s) {
  std::string out;
  // Works per code point, so a letter that takes two UTF-8 bytes gives one '?', not two.
  for (char32_t c : CodePoints(s)) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// ---- reading -------------------------------------------------------------------------------

class Reader {
 public:
  // Holds a view, not a copy: the bytes passed in must outlive the Reader and every view that Take
  // returns.
  explicit Reader(std::string_view bytes) : b_(bytes) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  std::string_view bytes() const { return b_; }

  // Compares against left() rather than adding n to pos_, so a huge n can't wrap. Every read below
  // checks first, so pos_ never passes the end.
  void Need(size_t n, const char* what) const {
    if (n > left()) Corrupt(std::string("truncated ") + what);
  }
  std::uint16_t U16(const char* what) {
    Need(2, what);
    std::uint16_t v = static_cast<std::uint16_t>(static_cast<unsigned char>(b_[pos_]) |
                                                 (static_cast<unsigned char>(b_[pos_ + 1]) << 8));
    pos_ += 2;
    return v;
  }
  std::uint32_t U32(const char* what) {
    Need(4, what);
    // Little-endian: the bytes are taken from the highest address down, each shifted in below the
    // ones before it.
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(b_[pos_ + static_cast<size_t>(i)]);
    pos_ += 4;
    return v;
  }
  std::string_view Take(size_t n, const char* what) {
    Need(n, what);
    std::string_view v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Unchecked little-endian read; every caller first checks that at + 4 lies within b.
std::uint32_t U32At(std::string_view b, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// A NUL-terminated ANSI text at `at` inside `block`.
std::string AnsiAt(std::string_view block, std::uint32_t at, const char* what) {
  // Offsets count from the start of block, not the file; the text runs to the first NUL, which
  // must lie inside block.
  if (at >= block.size()) Corrupt(std::string(what) + " offset beyond its structure");
  size_t end = block.find('\0', at);
  if (end == std::string_view::npos) Corrupt(std::string(what) + " not terminated");
  return AnsiToUtf8(block.substr(at, end - at));
}

// A NUL-terminated UTF-16 text at `at` inside `block`.
std::string UnicodeAt(std::string_view block, std::uint32_t at, const char* what) {
  if (at >= block.size()) Corrupt(std::string(what) + " offset beyond its structure");
  // Steps in whole units from at, so a NUL pair that straddles two units isn't taken as the
  // terminator.
  for (size_t i = at; i + 1 < block.size(); i += 2)
    if (block[i] == '\0' && block[i + 1] == '\0') return Utf16ToUtf8(block.substr(at, i - at));
  Corrupt(std::string(what) + " not terminated");
}

// The target that LinkInfo names: the network form first, else the local one.
std::string LinkInfoTarget(std::string_view info) {
  // 0x1C bytes cover the size, header size, flags and the four offsets at 12, 16, 20 and 24.
  if (info.size() < 0x1C) Corrupt("LinkInfo shorter than its header");
  std::uint32_t header = U32At(info, 4);
  if (header < 0x1C || header > info.size()) Corrupt("LinkInfo header size out of range");
  std::uint32_t flags = U32At(info, 8);
  std::uint32_t local_off = U32At(info, 16);
  std::uint32_t net_off = U32At(info, 20);
  std::uint32_t suffix_off = U32At(info, 24);
  // Only a header of at least 0x24 bytes holds the Unicode offsets at 28 and 32; a zero Unicode
  // offset falls back to the ANSI text.
  bool wide = header >= 0x24;
  std::uint32_t local_off_w = wide ? U32At(info, 28) : 0;
  std::uint32_t suffix_off_w = wide ? U32At(info, 32) : 0;

  std::string suffix;
  if (flags & (kVolumeIDAndLocalBasePath | kCommonNetworkRelativeLinkAndPathSuffix)) {
    suffix = wide && suffix_off_w ? UnicodeAt(info, suffix_off_w, "common path suffix")
                                  : AnsiAt(info, suffix_off, "common path suffix");
  }
  if (flags & kCommonNetworkRelativeLinkAndPathSuffix) {
    // Checks that the 0x14-byte network header fits before reading its size; the subtraction keeps
    // a net_off near 2^32 from wrapping.
    if (net_off >= info.size() || info.size() - net_off < 0x14)
      Corrupt("network link beyond LinkInfo");
    std::uint32_t size = U32At(info, net_off);
    if (size < 0x14 || size > info.size() - net_off) Corrupt("network link size out of range");
    std::string_view net = info.substr(net_off, size);
    std::uint32_t name_off = U32At(net, 8);
    std::string name;
    // The Unicode name is used only when NetNameOffset lies past the short 0x14 header, the
    // structure has room for the field at 20, and that field is nonzero; otherwise the ANSI name
    // at NetNameOffset is used.
    if (name_off > 0x14 && size >= 0x1C && U32At(net, 20) != 0)
      name = UnicodeAt(net, U32At(net, 20), "network name");
    else
      name = AnsiAt(net, name_off, "network name");
    if (suffix.empty()) return name;
    // For example, "\\srv\share" and "dir\a.txt" give "\\srv\share\dir\a.txt"; a name that already
    // ends in '\' gets no second one.
    return !name.empty() && name.back() == '\\' ? name + suffix : name + "\\" + suffix;
  }
  if (flags & kVolumeIDAndLocalBasePath) {
    std::string base = wide && local_off_w ? UnicodeAt(info, local_off_w, "local base path")
                                           : AnsiAt(info, local_off, "local base path");
    // The base path and the suffix are joined with no separator between them.
    return base + suffix;
  }
  // With neither flag, LinkInfo gives no target, and ParseShellLink falls back to the environment
  // block.
  return "";
}

// ---- writing -------------------------------------------------------------------------------

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Overwrites four bytes that already exist, to patch sizes and offsets into space reserved
// earlier; at + 4 must not pass out.size().
void SetU32(std::string& out, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutUtf16(std::string& out, const std::u16string& s) {
  for (char16_t u : s) PutU16(out, u);
}

// The count is in UTF-16 units, not bytes, matching the parser's 2 * count for Unicode links;
// 65,535 units is the most a 16-bit count can hold.
void PutCountedString(std::string& out, const std::string& text, const char* what) {
  std::u16string w = Utf8ToUtf16(text);
  if (w.size() > 0xFFFF) throw TShellLinkFormatError(std::string(what) + " too long for a link");
  PutU16(out, static_cast<std::uint16_t>(w.size()));
  PutUtf16(out, w);
}

// LinkInfo for a target: "\\server\share\rest" becomes a network link, anything else a local
// path on a fixed volume. Unicode copies follow when the text is not plain ASCII.
std::string BuildLinkInfo(const std::string& target) {
  std::string base = target, net_name, suffix;
  // Only a leading double backslash with at least one more character counts as a network target.
  bool network = target.size() > 2 && target[0] == '\\' && target[1] == '\\';
  if (network) {
    size_t server_end = target.find('\\', 2);
    size_t share_end =
        server_end == std::string::npos ? std::string::npos : target.find('\\', server_end + 1);
    // For example, "\\srv\share\dir" gives server_end 5 and share_end 11, so the name is
    // "\\srv\share" and the suffix is "dir". For "\\srv" both finds give npos, so the whole target
    // is the name and the suffix is empty.
    net_name = target.substr(0, share_end);
    suffix = share_end == std::string::npos ? "" : target.substr(share_end + 1);
    // Readers join the two with one '\' unless the name ends with one: a target they would
    // not give back (an empty share name, a trailing '\') is kept whole as the name.
    const std::string joined = suffix.empty()            ? net_name
                               : net_name.back() == '\\' ? net_name + suffix
                                                          : net_name + "\\" + suffix;
    if (joined != target) {
      net_name = target;
      suffix.clear();
    }
  }
  // Any non-ASCII character turns on the larger headers and the UTF-16 copies, because ToAnsi's
  // copies lose such characters.
  bool wide = !IsAscii(target);
  std::uint32_t header = wide ? 0x24 : 0x1C;
  // The header is zero-filled, so every offset not set below stays 0; the reader treats a zero
  // Unicode offset as absent.
  std::string out(header, '\0');
  SetU32(out, 4, header);
  SetU32(out, 8, network ? kCommonNetworkRelativeLinkAndPathSuffix : kVolumeIDAndLocalBasePath);
  // out begins at the LinkInfo's first byte, so out.size() gives offsets relative to the LinkInfo,
  // as LinkInfoTarget reads them.
  auto here = [&] { return static_cast<std::uint32_t>(out.size()); };
  if (network) {
    SetU32(out, 20, here());
    std::uint32_t net_header = wide ? 0x1C : 0x14;
    std::string net(net_header, '\0');
    // The name follows right after the network header, so its offset equals the header size. With
    // the wide header, 0x1C exceeds 0x14, which tells the reader to look for the Unicode name
    // offset at 20.
    SetU32(net, 8, net_header);  // NetNameOffset
    net += ToAnsi(net_name);
    net += '\0';
    if (wide) {
      SetU32(net, 20, static_cast<std::uint32_t>(net.size()));
      PutUtf16(net, Utf8ToUtf16(net_name));
      PutU16(net, 0);
    }
    // The network structure's size is patched in last, after its texts are appended.
    SetU32(net, 0, static_cast<std::uint32_t>(net.size()));
    out += net;
  } else {
    SetU32(out, 12, here());
    // 0x11 counts the four 32-bit fields plus the one-byte empty label, and the label offset 0x10
    // points just past those fields.
    PutU32(out, 0x11);  // VolumeID: size, fixed drive, no serial, empty label
    PutU32(out, kDriveFixed);
    PutU32(out, 0);
    PutU32(out, 0x10);
    out += '\0';
    SetU32(out, 16, here());
    out += ToAnsi(base);
    out += '\0';
  }
  // The suffix is written for both kinds of target; for a local one it stays empty, so the
  // reader's base + suffix gives the base back.
  SetU32(out, 24, here());
  out += ToAnsi(suffix);
  out += '\0';
  if (wide) {
    // A network target has no local base path, and its Unicode name is already inside the network
    // structure, so only the suffix gets a copy here.
    if (!network) {
      SetU32(out, 28, here());
      PutUtf16(out, Utf8ToUtf16(base));
      PutU16(out, 0);
    }
    SetU32(out, 32, here());
    PutUtf16(out, Utf8ToUtf16(suffix));
    PutU16(out, 0);
  }
  // The total size goes in last, after every part is appended.
  SetU32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

// Builds the message as "what: path"; generic_category maps err to its standard text.
[[noreturn]] void ThrowFor(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + ": " + path);
}

}  // namespace

// Multiplying by 256 puts the modifier bits in the high byte. For example, Ctrl+Alt (0x06) with
// key 0x41 gives 0x0641. A key above 0xFF spills into the modifier byte; the mask only keeps the
// result within 16 bits.
std::uint16_t HotKeyWord(std::uint16_t key, const THKModifiers& modifiers) {
  unsigned mods = 0;
  if (modifiers.count(THKModifier::hkShift)) mods |= 0x01;
  if (modifiers.count(THKModifier::hkCtrl)) mods |= 0x02;
  if (modifiers.count(THKModifier::hkAlt)) mods |= 0x04;
  if (modifiers.count(THKModifier::hkExt)) mods |= 0x08;
  return static_cast<std::uint16_t>(((mods * 256) + key) & 0xFFFF);
}

// Reads only the high-byte bits 0x100 to 0x800, the reverse of HotKeyWord; the key byte is left
// for the caller.
THKModifiers HotKeyModifiersOf(std::uint16_t word) {
  THKModifiers m;
  if (word & 0x100) m.insert(THKModifier::hkShift);
  if (word & 0x200) m.insert(THKModifier::hkCtrl);
  if (word & 0x400) m.insert(THKModifier::hkAlt);
  if (word & 0x800) m.insert(THKModifier::hkExt);
  return m;
}

// Sections are read in the order of their flags, each starting where the previous one ended; a
// section whose flag is clear is absent from the bytes, not zeroed.
TShellLinkData ParseShellLink(std::string_view bytes) {
  Reader r(bytes);
  if (r.U32("header") != kHeaderSize) Corrupt("not a shell link (header size)");
  if (std::memcmp(r.Take(16, "header").data(), kLinkClsid, 16) != 0)
    Corrupt("not a shell link (class id)");
  std::uint32_t flags = r.U32("header");
  // Skips 32 bytes: the attributes, three 8-byte times and the file size. None of them is kept.
  r.Take(4 + 8 + 8 + 8 + 4, "header");  // attributes, three times, file size
  TShellLinkData d;
  d.IconIndex = static_cast<std::int32_t>(r.U32("header"));
  d.RunWindow = static_cast<std::int32_t>(r.U32("header"));
  d.HotKey = r.U16("header");
  // Ten more bytes the parser doesn't use complete the 0x4C-byte header.
  r.Take(2 + 4 + 4, "header");

  // The ID list is skipped unread; its 16-bit size counts only the bytes after the size field.
  if (flags & kHasLinkTargetIDList) r.Take(r.U16("item id list size"), "item id list");

  std::string info_target;
  if (flags & kHasLinkInfo) {
    std::uint32_t size = r.U32("LinkInfo size");
    // The size includes its own 4 bytes, so a value below 4 can't be valid, and size - 4 is what
    // remains to take.
    if (size < 4 || size - 4 > r.left()) Corrupt("LinkInfo size beyond the file");
    // The view starts back at the size field, so the offsets inside LinkInfo, which count from
    // there, line up.
    std::string_view info = bytes.substr(r.pos() - 4, size);
    r.Take(size - 4, "LinkInfo");
    info_target = LinkInfoTarget(info);
    // The LinkInfo has already been checked, and a broken one has already thrown; only its target
    // is dropped.
    if (flags & kForceNoLinkInfo) info_target.clear();
  }

  bool unicode = flags & kIsUnicode;
  auto counted = [&](const char* what) {
    std::uint16_t count = r.U16(what);
    // The count is in characters, so Unicode links take two bytes for each.
    std::string_view raw = r.Take(unicode ? 2u * count : count, what);
    return unicode ? Utf16ToUtf8(raw) : AnsiToUtf8(raw);
  };
  if (flags & kHasName) d.Description = counted("description");
  // The relative path is read only to move past it; it is not part of the result.
  if (flags & kHasRelativePath) counted("relative path");
  if (flags & kHasWorkingDir) d.WorkingDirectory = counted("working folder");
  if (flags & kHasArguments) d.Arguments = counted("arguments");
  if (flags & kHasIconLocation) d.IconFile = counted("icon location");

  std::string env_target;
  for (;;) {
    std::uint32_t size = r.U32("extra data");
    // A size below 4 ends the list, as BuildShellLink's zero block does; otherwise the loop ends
    // only when r.U32 throws on running out of bytes.
    if (size < 4) break;  // terminal block
    // A block needs 8 bytes for its size and signature, so sizes 4 to 7 are rejected.
    if (size < 8 || size - 4 > r.left()) Corrupt("extra data block size beyond the file");
    std::string_view block = bytes.substr(r.pos() - 4, size);
    r.Take(size - 4, "extra data");
    if (U32At(block, 4) == kEnvironmentBlockSignature) {
      if (size != kEnvironmentBlockSize) Corrupt("environment block of the wrong size");
      // The Unicode copy sits after the 8-byte head and the 260-byte ANSI copy; the exact-size
      // check above guarantees all 520 bytes exist.
      std::string_view wide = block.substr(8 + 260, 520);
      size_t end = 0;
      while (end + 1 < wide.size() && !(wide[end] == '\0' && wide[end + 1] == '\0')) end += 2;
      env_target = Utf16ToUtf8(wide.substr(0, end));
      // An empty Unicode copy falls back to the ANSI copy, cut at its first NUL.
      if (env_target.empty()) {
        std::string_view ansi = block.substr(8, 260);
        env_target = AnsiToUtf8(ansi.substr(0, ansi.find('\0')));
      }
    }
  }

  // A later environment block overwrites an earlier one. With PreferEnvironmentPath and both texts
  // present, the environment path wins. Without that flag, the LinkInfo target wins, and the
  // environment path is used only when LinkInfo gives none.
  d.Target = (flags & kPreferEnvironmentPath) && !env_target.empty() ? env_target
             : !info_target.empty()                                  ? info_target
                                                                     : env_target;
  return d;
}

std::string BuildShellLink(const TShellLinkData& d) {
  // Unicode is always set, so the counted texts go out as UTF-16. No ID list or relative path is
  // ever written, so a saved link carries its target only in LinkInfo.
  std::uint32_t flags = kIsUnicode;
  // An empty text leaves its flag clear and its section out, and the parser reads it back as
  // empty.
  if (!d.Target.empty()) flags |= kHasLinkInfo;
  if (!d.Description.empty()) flags |= kHasName;
  if (!d.WorkingDirectory.empty()) flags |= kHasWorkingDir;
  if (!d.Arguments.empty()) flags |= kHasArguments;
  if (!d.IconFile.empty()) flags |= kHasIconLocation;

  std::string out;
  PutU32(out, kHeaderSize);
  out.append(reinterpret_cast<const char*>(kLinkClsid), 16);
  PutU32(out, flags);
  // Zeros for the attributes, the times and the file size, matching the 32 bytes the parser skips.
  out.append(4 + 8 + 8 + 8 + 4, '\0');
  PutU32(out, static_cast<std::uint32_t>(d.IconIndex));
  PutU32(out, static_cast<std::uint32_t>(d.RunWindow));
  PutU16(out, d.HotKey);
  // Ten zero bytes complete the header at 0x4C.
  out.append(2 + 4 + 4, '\0');
  // Sections go in the order ParseShellLink reads them; any other order would misalign every later
  // read.
  if (flags & kHasLinkInfo) out += BuildLinkInfo(d.Target);
  if (flags & kHasName) PutCountedString(out, d.Description, "description");
  if (flags & kHasWorkingDir) PutCountedString(out, d.WorkingDirectory, "working folder");
  if (flags & kHasArguments) PutCountedString(out, d.Arguments, "arguments");
  if (flags & kHasIconLocation) PutCountedString(out, d.IconFile, "icon location");
  // A zero size stops the parser's extra-data loop.
  PutU32(out, 0);  // terminal block
  return out;
}

// ---- TWinShortcut --------------------------------------------------------------------------

void TWinShortcut::SetShortcutFileName(const std::string& v) {
  // Only the last extension is checked. For example, "a.lnk.bak" becomes "a.lnk.bak.LNK", and a
  // trailing dot gives the extension "." and also gets ".LNK".
  FShortcutFileName = v;
  size_t dot = v.rfind('.');
  std::string ext = dot == std::string::npos ? "" : v.substr(dot);
  if (!SameTextAscii(ext, ".lnk")) FShortcutFileName += ".LNK";
}

void TWinShortcut::SetShortcutPath(const std::string& v) {
  FShortcutPath = v;
  if (FShortcutPath.empty() || FShortcutPath.back() != '/') FShortcutPath += '/';
}

void TWinShortcut::SetSpecialFolder(int v) {
  FSpecialFolder = v;
  FShortcutPath.clear();
}

std::string TWinShortcut::GetSpecialFolderPath() const {
  // An empty answer from the shell means the identifier has no folder.
  std::string folder = TShell::GetShellFolder(FSpecialFolder);
  if (folder.empty())
    ThrowFor(EINVAL, "No folder for the special folder", std::to_string(FSpecialFolder));
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string TWinShortcut::GetFullShortcutPath() const {
  // SetShortcutPath and GetSpecialFolderPath both end with '/', so plain concatenation gives
  // exactly one separator.
  return (FShortcutPath.empty() ? GetSpecialFolderPath() : FShortcutPath) + FShortcutFileName;
}

void TWinShortcut::OpenShortcut() {
  std::string path = GetFullShortcutPath();
  // Throws for a file that exists but can't be read or is far too large for a link.
  std::optional<std::string> bytes = platform::ReadWholeFile(path, kMaxShellLinkBytes);
  // An empty optional means the file isn't there, which is reported as ENOENT.
  if (!bytes) ThrowFor(ENOENT, "Unable to open the shell link", path);
  TShellLinkData d;
  // Parsing fills a local first, so a failure leaves every property as it was.
  try {
    d = ParseShellLink(*bytes);
  } catch (const TShellLinkFormatError& e) {
    ThrowFor(EBADMSG, std::string("Not a valid shell link (") + e.what() + ")", path);
  }
  FTarget = d.Target;
  FArguments = d.Arguments;
  FDescription = d.Description;
  FWorkingDirectory = d.WorkingDirectory;
  FIconFile = d.IconFile;
  FIconIndex = d.IconIndex;
  FRunWindow = d.RunWindow;
  // The hot-key word is split: the low byte becomes the key, and the high byte's bits become the
  // modifier set.
  FHotkey = static_cast<std::uint16_t>(d.HotKey & 0xFF);
  FHotKeyModifiers = HotKeyModifiersOf(d.HotKey);
}

void TWinShortcut::SaveShortcut() {
  std::string path = GetFullShortcutPath();
  TShellLinkData d;
  d.Target = FTarget;
  d.IconFile = FIconFile;
  d.IconIndex = FIconIndex;
  d.Description = FDescription;
  d.WorkingDirectory = FWorkingDirectory;
  d.Arguments = FArguments;
  d.RunWindow = FRunWindow;
  // Joins the key and the modifiers again; a key above 0xFF would spill into the modifier byte.
  d.HotKey = HotKeyWord(FHotkey, FHotKeyModifiers);
  std::string bytes;
  try {
    bytes = BuildShellLink(d);
  } catch (const TShellLinkFormatError& e) {
    ThrowFor(EINVAL, std::string("Unable to save the shell link (") + e.what() + ")", path);
  }
  // Cleared first so an errno left by earlier calls isn't reported; if the write leaves it at 0,
  // EIO is reported instead.
  errno = 0;
  if (!platform::WriteFileAtomic(path, bytes))
    ThrowFor(errno ? errno : EIO, "Unable to save the shell link", path);
}

}  // namespace tolbrin
