/*
 * Tests the Windows shortcut (.lnk) support: TWinShortcut's name and folder rules, its writer and
 * reader in a round trip, the byte layout of the hot key, and links made by another writer.
 * TShell::NetworkShortcutTarget is checked on folders that hold a target.lnk. ParseShellLink gets
 * cut, corrupted and randomly damaged bytes and must end in TShellLinkFormatError. OpenShortcut
 * and SaveShortcut report file errors as std::system_error and leave the object's properties as
 * they were. Links written here are also handed to the external lnkinfo tool, so a reader other
 * than ours must accept them.
 */
#include "core/win_shortcut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/shell_commands.h"
#include "core/text_ascii.h"
#include "platform/special_folders.h"
#include "support/sandbox.h"

using namespace tolbrin;

namespace {

// The fixture links sit in the source tree, so tests read them in place or copy them into the
// sandbox; TOLBRIN_TEST_SOURCE_DIR comes from the build.
const std::string kFixtures = std::string(TOLBRIN_TEST_SOURCE_DIR) + "/core/fixtures/lnk/";

// Each test runs in a sandbox whose Path() maps a relative name to a folder of its own, so links
// written here never meet the fixtures.
class WinShortcutTest : public tolbrin::test::Sandbox {
 protected:
  // A shortcut that lives in the sandbox folder "links/".
  TWinShortcut At(const std::string& name) {
    // Folder and name are set before the caller adds properties; the name gets its ending by the
    // rules that FileNameAndFolderSetters checks.
    TWinShortcut s;
    s.SetShortcutPath(Path("links"));
    s.SetShortcutFileName(name);
    return s;
  }
  void Save(TWinShortcut& s) {
    // SaveShortcut raises in a folder that does not exist, as the last case of
    // MissingOrUnreadableFileRaisesAndKeepsTheProperties shows, so the folder is made first.
    std::filesystem::create_directories(Path("links"));
    s.SaveShortcut();
  }
};

// "key: value" lines of lnkinfo's report, keys trimmed.
std::map<std::string, std::string> LnkInfo(const std::string& path) {
  // An empty map comes back when the tool cannot be started, so every lookup then yields an empty
  // string and the comparisons fail instead of crashing.
  std::map<std::string, std::string> fields;
  // Standard error is merged into the output, so an error report that contains ": " also lands in
  // the map.
  FILE* p = popen(("lnkinfo '" + path + "' 2>&1").c_str(), "r");
  if (!p) return fields;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    size_t colon = l.find(": ");
    // Lines without ": " are headings or blank lines and are skipped.
    if (colon == std::string::npos) continue;
    std::string key = Trim(l.substr(0, colon)), value = l.substr(colon + 2);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    // emplace keeps the first value of a key that appears twice.
    fields.emplace(key, value);
  }
  pclose(p);
  return fields;
}

TEST_F(WinShortcutTest, FileNameAndFolderSetters) {
  // ".LNK" is appended unless the name already ends in .lnk in any case: "link" becomes
  // "link.LNK", and "a.lnk.bak" becomes "a.lnk.bak.LNK" because only the last ending counts. Even
  // "" becomes ".LNK".
  struct Case {
    std::string in, out;
  } names[] = {
      {"target.lnk", "target.lnk"},   {"Target.LnK", "Target.LnK"},   {"link", "link.LNK"},
      {"doc.txt", "doc.txt.LNK"},     {"a.lnk.bak", "a.lnk.bak.LNK"}, {"", ".LNK"},
      {"my link.LNK", "my link.LNK"},
  };
  for (const auto& c : names) {
    TWinShortcut s;
    s.SetShortcutFileName(c.in);
    EXPECT_EQ(s.ShortcutFileName(), c.out) << c.in;
  }
  // A folder always ends in one slash: "rel" becomes "rel/", "/srv/x/" stays as it is, and ""
  // becomes "/".
  struct Case folders[] = {
      {"/srv/a b", "/srv/a b/"}, {"/srv/x/", "/srv/x/"}, {"", "/"}, {"rel", "rel/"}};
  for (const auto& c : folders) {
    TWinShortcut s;
    s.SetShortcutPath(c.in);
    EXPECT_EQ(s.ShortcutPath(), c.out) << c.in;
  }
}

TEST_F(WinShortcutTest, SpecialFolderReplacesTheFolderInTheFullPath) {
  TWinShortcut s;
  s.SetShortcutPath(Path("links"));
  s.SetShortcutFileName("x");
  EXPECT_EQ(s.GetFullShortcutPath(), Path("links") + "/x.LNK");
  // Choosing a special folder clears the explicit folder; the full path then becomes the sandbox's
  // home/Desktop plus the file name.
  s.SetSpecialFolder(platform::kFolderDesktopDirectory);
  EXPECT_EQ(s.ShortcutPath(), "");
  EXPECT_EQ(s.GetFullShortcutPath(), Path("home/Desktop") + "/x.LNK");
  // A fresh shortcut looks on the desktop, as the identifier 0 names it.
  TWinShortcut fresh;
  fresh.SetShortcutFileName("y.lnk");
  EXPECT_EQ(fresh.GetFullShortcutPath(), Path("home/Desktop") + "/y.lnk");
  // An identifier without a folder is an error, not a file in the root folder.
  s.SetSpecialFolder(0x7777);
  // Both resolving the path and opening the link must raise when the identifier names no folder.
  EXPECT_THROW(s.GetFullShortcutPath(), std::system_error);
  EXPECT_THROW(s.OpenShortcut(), std::system_error);
}

TEST_F(WinShortcutTest, EveryPropertyRoundTripsThroughOurWriterAndReader) {
  struct Case {
    std::string target;
    std::uint16_t key;
    THKModifiers mods;
  } cases[] = {
      {"/srv/vm s/Debian 12/Debian 12.vmx", 'T', {THKModifier::hkCtrl}},
      {"\\\\fileserver\\vms\\Müller ü\\a.vmx",
       0x70,
       {THKModifier::hkShift, THKModifier::hkAlt, THKModifier::hkExt}},
      {"C:\\Program Files\\Tolbrin\\Tolbrin.exe", 0, {}},
      // Network targets that the share split alone would not give back.
      {"\\\\fileserver\\\\vms\\a.vmx", 'A', {}},
      {"\\\\fileserver\\vms\\", 'B', {}},
      {"", 'Z', {THKModifier::hkCtrl, THKModifier::hkShift}},
  };
  // n gives each case a file of its own, l0 to l5, so one case can never read the link of another.
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "l" + std::to_string(n++);
    TWinShortcut w = At(name);
    w.SetTarget(c.target);
    // The same text is used in every case and mixes quotes, spaces, accented letters, CJK and an
    // emoji outside the basic plane, so the string encoding is tested both ways.
    w.SetArguments("--vm \"a b.vmx\" ünï 日本 😀");
    w.SetDescription("Description with café");
    w.SetWorkingDirectory("/home/user/work dir");
    w.SetIconFile("/usr/share/icons/x.png");
    w.SetIconIndex(-3);
    w.SetRunWindow(7);
    w.SetHotKey(c.key);
    w.SetHotKeyModifiers(c.mods);
    Save(w);

    TWinShortcut r = At(name);
    r.OpenShortcut();
    EXPECT_EQ(r.Target(), c.target);
    EXPECT_EQ(r.Arguments(), w.Arguments());
    EXPECT_EQ(r.Description(), w.Description());
    EXPECT_EQ(r.WorkingDirectory(), w.WorkingDirectory());
    EXPECT_EQ(r.IconFile(), w.IconFile());
    EXPECT_EQ(r.IconIndex(), -3);
    EXPECT_EQ(r.RunWindow(), 7);
    EXPECT_EQ(r.HotKey(), c.key);
    EXPECT_EQ(r.HotKeyModifiers(), c.mods);

    // Saved again, the file is the same byte for byte.
    std::string first = ReadFile(r.GetFullShortcutPath());
    // Saving what was read must give identical bytes, so the reader keeps everything the writer
    // needs.
    r.SaveShortcut();
    EXPECT_EQ(ReadFile(r.GetFullShortcutPath()), first) << c.target;
  }
}

TEST_F(WinShortcutTest, CtrlPlusKeyIsOneModifierAndTheSameWordAgain) {
  // Ctrl+F5: key 0x74, modifier byte 0x02.
  TWinShortcut w = At("hot.lnk");
  w.SetHotKey(0x74);
  w.SetHotKeyModifiers({THKModifier::hkCtrl});
  Save(w);
  std::string bytes = ReadFile(w.GetFullShortcutPath());
  ASSERT_GE(bytes.size(), 0x42u);
  // Offsets 0x40 and 0x41 of the header hold the key and then the modifier byte.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x40]), 0x74);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0x41]), 0x02);

  TWinShortcut r = At("hot.lnk");
  r.OpenShortcut();
  EXPECT_EQ(r.HotKey(), 0x74);
  EXPECT_EQ(r.HotKeyModifiers(), THKModifiers{THKModifier::hkCtrl});
  // HotKeyWord puts the modifiers in the high byte: 0x02 << 8 | 0x74 = 0x0274.
  EXPECT_EQ(HotKeyWord(r.HotKey(), r.HotKeyModifiers()), 0x0274);
  // The high byte 0x0F has four bits set and yields four modifiers; the low byte 0x41 is the key
  // and adds none.
  EXPECT_EQ(HotKeyModifiersOf(0x0F41).size(), 4u);
}

TEST_F(WinShortcutTest, LinksOfAnotherWriterAreRead) {
  // Written by fixtures/lnk/make_fixtures.py (standard library only) and checked with lnkinfo.
  TWinShortcut local;
  local.SetShortcutPath(kFixtures);
  local.SetShortcutFileName("windows_local.lnk");
  local.OpenShortcut();
  EXPECT_EQ(local.Target(), "C:\\Program Files\\Tolbrin Demo\\app.exe");
  EXPECT_EQ(local.Description(), "Demo café app");
  EXPECT_EQ(local.WorkingDirectory(), "C:\\Program Files\\Tolbrin Demo");
  EXPECT_EQ(local.Arguments(), "--vm \"Debian 12.vmx\" -x");
  EXPECT_EQ(local.IconFile(), "%SystemRoot%\\system32\\shell32.dll");
  EXPECT_EQ(local.IconIndex(), -2);
  EXPECT_EQ(local.RunWindow(), 3);
  EXPECT_EQ(local.HotKey(), 0x54);
  EXPECT_EQ(local.HotKeyModifiers(), (THKModifiers{THKModifier::hkCtrl, THKModifier::hkAlt}));
}

// A target on a mapped drive carries both forms; the network (UNC) form is the one given.
TEST_F(WinShortcutTest, TheNetworkFormOfATargetIsPreferredOverTheLocalOne) {
  TWinShortcut mapped;
  mapped.SetShortcutPath(kFixtures);
  mapped.SetShortcutFileName("windows_mapped_drive.lnk");
  mapped.OpenShortcut();
  EXPECT_EQ(mapped.Target(), "\\\\fileserver\\vms\\Debian 12\\a.vmx");

  // NetworkShortcutTarget looks for a file named target.lnk in the folder, so the fixture is
  // copied under that name.
  std::filesystem::create_directories(Path("share"));
  std::filesystem::copy_file(kFixtures + "windows_mapped_drive.lnk", Path("share/target.lnk"));
  EXPECT_EQ(TShell::NetworkShortcutTarget(Path("share")), "\\\\fileserver\\vms\\Debian 12\\a.vmx");
}

// The link's flags decide between LinkInfo and the environment-path block: ForceNoLinkInfo
// ignores LinkInfo, PreferEnvironmentPath puts the block first; either falls back on the other
// source when its own is empty.
TEST_F(WinShortcutTest, LinkFlagsChooseTheTargetsSource) {
  // These are bits of the link header's 32-bit flags word, which starts at offset 0x14.
  constexpr std::uint32_t kForceNoLinkInfo = 0x100, kPreferEnvironmentPath = 0x02000000;
  const std::string unc = "\\\\fileserver\\vms\\Debian 12\\a.vmx";
  const struct {
    const char* file;
    std::uint32_t flags;
    std::string target;
  } cases[] = {
      {"windows_mapped_drive.lnk", 0, unc},
      {"windows_mapped_drive.lnk", kForceNoLinkInfo, "%USERPROFILE%\\vms\\a.vmx"},
      {"windows_mapped_drive.lnk", kPreferEnvironmentPath, "%USERPROFILE%\\vms\\a.vmx"},
      {"windows_local.lnk", 0, "C:\\Program Files\\Tolbrin Demo\\app.exe"},
      {"windows_local.lnk", kForceNoLinkInfo, "%ProgramFiles%\\Tolbrin Demo\\app.exe"},
      {"windows_local.lnk", kPreferEnvironmentPath, "%ProgramFiles%\\Tolbrin Demo\\app.exe"},
      // No environment block: nothing to prefer, nothing left when LinkInfo is ignored.
      {"windows_network.lnk", kPreferEnvironmentPath, "\\\\fileserver\\vms\\Debian 12\\Müller.vmx"},
      {"windows_network.lnk", kForceNoLinkInfo, ""},
  };
  for (const auto& c : cases) {
    std::string bytes = ReadFile(kFixtures + c.file);
    // The header must reach past byte 0x17, which holds the last of the four flag bytes.
    ASSERT_GT(bytes.size(), 0x18u) << c.file;
    for (int i = 0; i < 4; ++i)
      bytes[0x14 + static_cast<size_t>(i)] |= static_cast<char>(c.flags >> (8 * i));
    EXPECT_EQ(ParseShellLink(bytes).Target, c.target) << c.file << " flags " << c.flags;
  }
}

TEST_F(WinShortcutTest, NetworkShortcutTarget) {
  // An empty folder name yields an empty target without raising.
  EXPECT_EQ(TShell::NetworkShortcutTarget(""), "");
  std::filesystem::create_directories(Path("share a"));
  std::filesystem::copy_file(kFixtures + "windows_network.lnk", Path("share a/target.lnk"));
  EXPECT_EQ(TShell::NetworkShortcutTarget(Path("share a")),
            "\\\\fileserver\\vms\\Debian 12\\Müller.vmx");
  // A trailing slash on the folder gives the same result.
  EXPECT_EQ(TShell::NetworkShortcutTarget(Path("share a") + "/"),
            "\\\\fileserver\\vms\\Debian 12\\Müller.vmx");

  // No target: the description stands in, trimmed.
  TWinShortcut w;
  w.SetShortcutPath(Path("share b"));
  w.SetShortcutFileName("target.lnk");
  // The description carries spaces, a CR and an LF around the name, and the result must drop all
  // of them.
  w.SetDescription("  \\\\nas\\backup  \r\n");
  std::filesystem::create_directories(Path("share b"));
  w.SaveShortcut();
  EXPECT_EQ(TShell::NetworkShortcutTarget(Path("share b")), "\\\\nas\\backup");

  // A folder without the link passes the error on.
  EXPECT_THROW(TShell::NetworkShortcutTarget(Path("nowhere")), std::system_error);
}

TEST_F(WinShortcutTest, OursAreReadByLnkinfo) {
  // system returns 0 only when the shell finds lnkinfo; without the tool the test fails with a
  // hint instead of passing silently.
  ASSERT_EQ(system("command -v lnkinfo >/dev/null"), 0) << "lnkinfo (liblnk-utils) is needed";
  TWinShortcut w = At("for lnkinfo.lnk");
  w.SetTarget("C:\\VMs\\Debian 12\\Debian 12.vmx");
  w.SetArguments("-T ws start");
  w.SetDescription("Debian café");
  w.SetWorkingDirectory("C:\\VMs");
  w.SetIconFile("C:\\icons\\vm.ico");
  w.SetIconIndex(4);
  Save(w);
  auto f = LnkInfo(w.GetFullShortcutPath());
  // The keys are lnkinfo's labels: a drive path is reported as "Local path" and a UNC target as
  // "Network path".
  EXPECT_EQ(f["Local path"], "C:\\VMs\\Debian 12\\Debian 12.vmx");
  EXPECT_EQ(f["Description"], "Debian café");
  EXPECT_EQ(f["Working directory"], "C:\\VMs");
  EXPECT_EQ(f["Command line arguments"], "-T ws start");
  EXPECT_EQ(f["Icon location"], "C:\\icons\\vm.ico");
  EXPECT_EQ(f["Icon index"], "4");

  TWinShortcut net = At("net.lnk");
  net.SetTarget("\\\\fileserver\\vms\\Müller\\a.vmx");
  Save(net);
  EXPECT_EQ(LnkInfo(net.GetFullShortcutPath())["Network path"],
            "\\\\fileserver\\vms\\Müller\\a.vmx");
}

TEST_F(WinShortcutTest, MissingOrUnreadableFileRaisesAndKeepsTheProperties) {
  TWinShortcut s = At("missing.lnk");
  s.SetTarget("kept");
  try {
    s.OpenShortcut();
    FAIL() << "no error for a missing link";
  } catch (const std::system_error& e) {
    // The error carries ENOENT and names the full path of the link.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(Path("links/missing.lnk")), std::string::npos);
  }
  // A failed open leaves the properties set before it untouched.
  EXPECT_EQ(s.Target(), "kept");

  std::filesystem::create_directories(Path("links"));
  // A FIFO with no writer is not a regular file; opening it as a link must end in a system_error.
  ASSERT_EQ(mkfifo(Path("links/pipe.lnk").c_str(), 0600), 0);
  TWinShortcut pipe = At("pipe.lnk");
  EXPECT_THROW(pipe.OpenShortcut(), std::system_error);

  // Far larger than any link: refused without being read.
  std::string big = WriteFile("links/big.lnk", std::string(kMaxShellLinkBytes + 1, 'L'));
  TWinShortcut huge = At("big.lnk");
  EXPECT_THROW(huge.OpenShortcut(), std::system_error);

  // A save into a folder that does not exist.
  TWinShortcut nowhere;
  nowhere.SetShortcutPath(Path("no/such/folder"));
  nowhere.SetShortcutFileName("x");
  // Unlike Save, nothing creates the folder here.
  EXPECT_THROW(nowhere.SaveShortcut(), std::system_error);
}

TEST_F(WinShortcutTest, TruncatedLinksRaise) {
  std::string whole = ReadFile(kFixtures + "windows_local.lnk");
  ASSERT_GT(whole.size(), 200u);
  // Every cut leaves something unread that the flags or sizes promise, down to the closing block.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_THROW(ParseShellLink(std::string_view(whole).substr(0, n)), TShellLinkFormatError) << n;
  EXPECT_NO_THROW(ParseShellLink(whole));

  // 100 bytes cut the file well before its end.
  WriteFile("links/cut.lnk", whole.substr(0, 100));
  TWinShortcut s = At("cut.lnk");
  s.SetDescription("kept");
  try {
    s.OpenShortcut();
    FAIL() << "no error for a truncated link";
  } catch (const std::system_error& e) {
    // A format error reaches the caller of OpenShortcut as a system_error with EBADMSG, and the
    // description set before the call stays.
    EXPECT_EQ(e.code().value(), EBADMSG);
  }
  EXPECT_EQ(s.Description(), "kept");
}

TEST_F(WinShortcutTest, CorruptSizesAndOffsetsRaiseBeforeAnythingIsAllocated) {
  std::string local = ReadFile(kFixtures + "windows_local.lnk");
  std::string network = ReadFile(kFixtures + "windows_network.lnk");
  const size_t id_list = 0x4C;  // IDList size (u16)
  // LinkInfo starts right after the IDList: at 0x4C, plus the two size bytes, plus as many bytes
  // as that u16 says.
  const size_t info = id_list + 2 +
                      (static_cast<unsigned char>(local[id_list]) |
                       static_cast<unsigned char>(local[id_list + 1]) << 8);
  // Both helpers take the string by value and return a patched copy, so each case starts from the
  // untouched fixture.
  auto put16 = [](std::string s, size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
    return s;
  };
  auto put32 = [](std::string s, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"wrong header size", put32(local, 0, 0x4D)},
      {"wrong class id", put32(local, 4, 0)},
      {"item id list beyond the file", put16(local, id_list, 0xFFFF)},
      {"LinkInfo size beyond the file", put32(local, info, 0xFFFFFFF0)},
      {"LinkInfo size below its header", put32(local, info, 8)},
      {"LinkInfo header size beyond it", put32(local, info + 4, 0x7FFFFFFF)},
      {"local base path offset beyond LinkInfo", put32(local, info + 16, 0x10000)},
      {"common path suffix offset beyond LinkInfo", put32(local, info + 24, 0xFFFFFFFF)},
      {"network link offset beyond LinkInfo", put32(network, 0x4C + 20, 0xFFFFFFF0)},
      {"network link size beyond LinkInfo", put32(network, 0x4C + 0x24, 0xFFFF)},
      {"extra block beyond the file",
       local.substr(0, local.size() - 4) + std::string("\x01\x00\x00\xA0", 4)},
  };
  for (const auto& c : cases)
    EXPECT_THROW(ParseShellLink(c.bytes), TShellLinkFormatError) << c.what;

  // A count of characters larger than what is left.
  std::string counted = local;
  // The description is stored as UTF-16LE, so "Demo" is searched with a zero after each letter;
  // its character count sits in the two bytes before it.
  size_t desc = counted.find(std::string("D\0e\0m\0o\0", 8));
  ASSERT_NE(desc, std::string::npos);
  // The count becomes 0xFFFF characters, which is 131070 bytes, while the cut at desc + 40 leaves
  // only 40 bytes of text.
  counted[desc - 2] = '\xFF';
  counted[desc - 1] = '\xFF';
  std::string shortened = counted.substr(0, desc + 40);
  EXPECT_THROW(ParseShellLink(shortened), TShellLinkFormatError);

  // An unterminated local path: every byte after the offset is non-zero up to the end.
  std::string unterminated = ReadFile(kFixtures + "windows_local.lnk");
  // Only the low 16 bits of the LinkInfo size and the low byte of the local base path offset are
  // read.
  std::uint32_t info_size = static_cast<unsigned char>(unterminated[info]) |
                            static_cast<unsigned char>(unterminated[info + 1]) << 8;
  std::uint32_t base = static_cast<unsigned char>(unterminated[info + 16]);
  // Every byte from the start of the local path to the end of LinkInfo becomes 'A', so no
  // terminating zero is left inside LinkInfo.
  for (size_t i = info + base; i < info + info_size; ++i) unterminated[i] = 'A';
  EXPECT_THROW(ParseShellLink(unterminated), TShellLinkFormatError);
}

}  // namespace

namespace {

// Damaged links of every kind end in a format error or a result, never in a crash or a read
// beyond the bytes (the sanitizer build watches the latter); a result is a link our writer
// gives back whole.
TEST(ShellLinkBytes, DamagedLinksNeverCrash) {
  // The three fixtures are the seeds; ReadFile is called through the class because this test has
  // no fixture object.
  std::string seeds[] = {tolbrin::test::Sandbox::ReadFile(kFixtures + "windows_local.lnk"),
                         tolbrin::test::Sandbox::ReadFile(kFixtures + "windows_network.lnk"),
                         tolbrin::test::Sandbox::ReadFile(kFixtures + "windows_mapped_drive.lnk")};
  // A fixed seed with a multiply-add step makes every run apply the same damage, so a failure can
  // be repeated by its round number.
  unsigned state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (const std::string& seed : seeds) {
    // An empty seed would make next() % bytes.size() divide by zero.
    ASSERT_FALSE(seed.empty());
    for (int round = 0; round < 3000; ++round) {
      std::string bytes = seed;
      // Each round makes one to four edits, and each edit writes a random byte, 0xFF or 0 at a
      // random position, so sizes, offsets and terminators all get hit.
      int edits = 1 + static_cast<int>(next() % 4);
      for (int e = 0; e < edits; ++e) {
        size_t at = next() % bytes.size();
        switch (next() % 3) {
          case 0:
            bytes[at] = static_cast<char>(next() >> 8);
            break;
          case 1:
            bytes[at] = static_cast<char>(0xFF);
            break;
          default:
            bytes[at] = 0;
            break;
        }
      }
      TShellLinkData d;
      try {
        d = ParseShellLink(bytes);
      } catch (const TShellLinkFormatError&) {
        continue;
      }
      // What parses, our writer writes and the reader reads back the same.
      const TShellLinkData again = ParseShellLink(BuildShellLink(d));
      EXPECT_EQ(again.Target, d.Target) << round;
      EXPECT_EQ(again.Arguments, d.Arguments) << round;
      EXPECT_EQ(again.Description, d.Description) << round;
      EXPECT_EQ(again.WorkingDirectory, d.WorkingDirectory) << round;
      EXPECT_EQ(again.IconFile, d.IconFile) << round;
      EXPECT_EQ(again.IconIndex, d.IconIndex) << round;
      EXPECT_EQ(again.RunWindow, d.RunWindow) << round;
      EXPECT_EQ(again.HotKey, d.HotKey) << round;
    }
  }
}

}  // namespace
