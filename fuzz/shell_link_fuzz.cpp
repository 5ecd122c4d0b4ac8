// Shell links: a link our writer wrote reads back with every property equal; any bytes either
// parse or raise the format error, never anything else, and what parses is written and read
// again as the same link; a link file opens as its bytes parse or raises the documented error.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/win_shortcut.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

bool operator==(const TShellLinkData& a, const TShellLinkData& b) {
  return a.Target == b.Target && a.Arguments == b.Arguments && a.Description == b.Description &&
         a.WorkingDirectory == b.WorkingDirectory && a.IconFile == b.IconFile &&
         a.IconIndex == b.IconIndex && a.RunWindow == b.RunWindow && a.HotKey == b.HotKey;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF): the texts the
// reader gives and the writer takes without a stand-in character.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::int32_t Int32(Input& in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in.Byte();
  return static_cast<std::int32_t>(v);
}

TWinShortcut At(const std::string& name) {
  static const bool made = std::filesystem::create_directories(fuzz::Path("links"));
  (void)made;
  TWinShortcut s;
  s.SetShortcutPath(fuzz::Path("links"));
  s.SetShortcutFileName(name);
  return s;
}

void RoundTrip(Input& in) {
  TWinShortcut w = At("written.lnk");
  const std::uint8_t key = in.Byte();
  const std::uint8_t mods = in.Byte();
  w.SetHotKey(key);
  THKModifiers m;
  if (mods & 1) m.insert(THKModifier::hkShift);
  if (mods & 2) m.insert(THKModifier::hkCtrl);
  if (mods & 4) m.insert(THKModifier::hkAlt);
  if (mods & 8) m.insert(THKModifier::hkExt);
  w.SetHotKeyModifiers(m);
  w.SetIconIndex(Int32(in));
  w.SetRunWindow(Int32(in));
  w.SetTarget(in.Field());
  w.SetArguments(in.Field());
  w.SetDescription(in.Field());
  w.SetWorkingDirectory(in.Field());
  w.SetIconFile(in.Field());
  // A path holds no NUL; other texts keep theirs.
  const bool readable = ValidUtf8(w.Target()) && ValidUtf8(w.Arguments()) &&
                        ValidUtf8(w.Description()) && ValidUtf8(w.WorkingDirectory()) &&
                        ValidUtf8(w.IconFile()) &&
                        w.Target().find('\0') == std::string::npos;
  w.SaveShortcut();
  TWinShortcut r = At("written.lnk");
  r.OpenShortcut();
  FUZZ_CHECK(r.HotKey() == w.HotKey() && r.HotKeyModifiers() == w.HotKeyModifiers() &&
                 r.IconIndex() == w.IconIndex() && r.RunWindow() == w.RunWindow(),
             "a number read back otherwise");
  if (!readable) return;
  FUZZ_CHECK(r.Target() == w.Target(), "target read back as " + r.Target());
  FUZZ_CHECK(r.Arguments() == w.Arguments() && r.Description() == w.Description() &&
                 r.WorkingDirectory() == w.WorkingDirectory() && r.IconFile() == w.IconFile(),
             "a text read back otherwise");
}

void AnyBytes(const std::string& bytes) {
  TShellLinkData d;
  bool parsed = false;
  try {
    d = ParseShellLink(bytes);
    parsed = true;
  } catch (const TShellLinkFormatError&) {
  } catch (const std::exception& e) {
    fuzz::Fail(__FILE__, __LINE__, std::string("other error: ") + e.what());
  }
  TWinShortcut s = At("any.lnk");
  fuzz::WriteFile("links/any.lnk", bytes);
  try {
    s.OpenShortcut();
    FUZZ_CHECK(parsed, "a link that does not parse opened");
    FUZZ_CHECK(s.Target() == d.Target && s.Arguments() == d.Arguments &&
                   s.IconIndex() == d.IconIndex && s.HotKey() == (d.HotKey & 0xFF),
               "the file opens other than its bytes parse");
  } catch (const std::system_error& e) {
    FUZZ_CHECK(!parsed, std::string("a link that parses did not open: ") + e.what());
    FUZZ_CHECK(e.code().value() == EBADMSG, e.what());
  }
  if (!parsed) return;
  // What the reader gives, our writer writes and the reader reads again the same.
  const TShellLinkData again = ParseShellLink(BuildShellLink(d));
  FUZZ_CHECK(again == d, "written and read again as another link (target " + again.Target + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  RoundTrip(in);
  AnyBytes(in.Rest());
  return 0;
}
