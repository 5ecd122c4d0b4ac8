/*
 * Checks TIniStore against files written into the sandbox: lookups by section and key, edits that
 * must keep every other byte, batch writes, refused input, and how a rewritten file looks to
 * readers and to other stores. Each test writes a starting text with WriteFile, builds a store on
 * that path, acts through it, and compares ReadFile of the path and the store's Text() with an
 * exact expected string. A fresh file and store are made per case or loop pass, so one case's
 * edits never reach the next.
 */
#include "core/ini_store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;

namespace {

// The sandbox helpers Path, WriteFile and ReadFile that every test here calls come from the base;
// the fixture adds nothing.
class IniStoreTest : public tolbrin::test::Sandbox {};

// Comments, unknown lines, blanks, odd spacing, CR LF ends and a last line without an end.
const char kMixed[] =
    "\xEF\xBB\xBF"
    "orphan=before any section\r\n"
    "; top comment\r\n"
    "[Base]\r\n"
    "  homePath =  /home/u/  \r\n"
    "; key=not a key\r\n"
    "just some text\r\n"
    "HOMEPATH=second wins nothing\r\n"
    "\r\n"
    "[vmware]\r\n"
    "workstation.vmrun=/usr/bin/vmrun\r\n"
    "\r\n"
    "[BASE]\r\n"
    "later=ignored section\r\n"
    "[empty]";

// Everything the lookups answer, in one text: sections, their key lines, and each key as read.
std::string Answers(const TIniStore& ini) {
  std::string out;
  // Lists each key line's stored value next to what ReadString answers for its name. The two
  // differ when a name repeats: in kMixed, HOMEPATH's line holds "second wins nothing" but
  // ReadString gives /home/u/. The "?" default marks a listed key that ReadString cannot find.
  for (const std::string& section : ini.ReadSections()) {
    out += "[" + section + "]\n";
    for (const TIniEntry& e : ini.ReadSectionValues(section))
      out += e.key + "=" + e.value + " -> " + ini.ReadString(section, e.key, "?") + "\n";
  }
  return out;
}

TEST_F(IniStoreTest, ReadsLikeTheProfileRoutines) {
  TIniStore ini(WriteFile("a.ini", kMixed));
  EXPECT_TRUE(ini.FileExists());
  EXPECT_EQ(ini.ReadString("base", "HomePath"), "/home/u/") << "names ignore case, values trimmed";
  EXPECT_EQ(ini.ReadString("base", "later", "dflt"), "dflt") << "first section of a name wins";
  EXPECT_EQ(ini.ReadString("base", "; key", "dflt"), "dflt") << "comment lines are no keys";
  EXPECT_EQ(ini.ReadString("", "orphan", "dflt"), "dflt") << "lines before any section are no keys";
  EXPECT_EQ(ini.ReadString("VMWARE", "workstation.VMRUN"), "/usr/bin/vmrun");
  EXPECT_EQ(ini.ReadString("nosuch", "k", "d"), "d");
  EXPECT_TRUE(ini.SectionExists("EMPTY"));
  EXPECT_FALSE(ini.ValueExists("empty", "x"));
  // Each name is listed once, with the spelling of its first header, so the later [BASE] adds no
  // entry.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Base", "vmware", "empty"}));
  // ReadSection gives every key line in file order, the repeat in other letter case included,
  // while ReadString only sees the first.
  EXPECT_EQ(ini.ReadSection("base"), (std::vector<std::string>{"homePath", "HOMEPATH"}));
  auto values = ini.ReadSectionValues("base");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].value, "second wins nothing");
  // Compared with the raw input, so the leading bytes, CR LF ends and missing last line end
  // survive a load untouched.
  EXPECT_EQ(ini.Text(), kMixed) << "loading alone changes nothing";
}

TEST_F(IniStoreTest, EmptyValueIsPresentButMissingKeyTakesDefault) {
  TIniStore ini(WriteFile("a.ini", "[s]\nempty=\nquoted=\"a b\"\n"));
  // A key line with nothing after '=' counts as present, so the empty string wins over the
  // default.
  EXPECT_TRUE(ini.ValueExists("s", "empty"));
  EXPECT_EQ(ini.ReadString("s", "empty", "d"), "");
  EXPECT_EQ(ini.ReadString("s", "quoted"), "\"a b\"") << "values come back as stored";
  EXPECT_EQ(ini.ReadString("s", "missing", "d"), "d");
}

TEST_F(IniStoreTest, ChangesKeepEveryOtherLine) {
  struct Case {
    const char* name;
    std::function<void(TIniStore&)> change;
    std::string expected;
  };
  // The untouched prefix shared by every expected text: the leading bytes, the line before any
  // section and the top comment.
  const std::string head =
      "\xEF\xBB\xBF"
      "orphan=before any section\r\n; top comment\r\n";
  // The expected texts show the layout rules: a rewritten line loses its padding, a new key goes
  // before the section's trailing blank line, a last line without an end gets CR LF, and a new
  // section gets a blank line before it.
  const std::vector<Case> cases = {
      {"existing key rewritten in place, file's spelling kept",
       [](TIniStore& i) { i.WriteString("BASE", "homepath", "/new/"); },
       head + "[Base]\r\nhomePath=/new/\r\n; key=not a key\r\njust some text\r\n"
              "HOMEPATH=second wins nothing\r\n\r\n[vmware]\r\nworkstation.vmrun=/usr/bin/vmrun\r\n"
              "\r\n[BASE]\r\nlater=ignored section\r\n[empty]"},
      {"new key after the section's last non-blank line",
       [](TIniStore& i) { i.WriteString("vmware", "workstation.kvm", "/usr/bin/vmware-kvm"); },
       head + "[Base]\r\n  homePath =  /home/u/  \r\n; key=not a key\r\njust some text\r\n"
              "HOMEPATH=second wins nothing\r\n\r\n[vmware]\r\nworkstation.vmrun=/usr/bin/vmrun\r\n"
              "workstation.kvm=/usr/bin/vmware-kvm\r\n"
              "\r\n[BASE]\r\nlater=ignored section\r\n[empty]"},
      {"new key in a last section without a line end",
       [](TIniStore& i) { i.WriteString("empty", "k", "v"); },
       head + "[Base]\r\n  homePath =  /home/u/  \r\n; key=not a key\r\njust some text\r\n"
              "HOMEPATH=second wins nothing\r\n\r\n[vmware]\r\nworkstation.vmrun=/usr/bin/vmrun\r\n"
              "\r\n[BASE]\r\nlater=ignored section\r\n[empty]\r\nk=v\r\n"},
      {"new section at the end, after a blank line",
       [](TIniStore& i) { i.WriteString("system", "windows.zip", ""); },
       head + "[Base]\r\n  homePath =  /home/u/  \r\n; key=not a key\r\njust some text\r\n"
              "HOMEPATH=second wins nothing\r\n\r\n[vmware]\r\nworkstation.vmrun=/usr/bin/vmrun\r\n"
              "\r\n[BASE]\r\nlater=ignored section\r\n[empty]\r\n\r\n[system]\r\nwindows.zip=\r\n"},
      {"delete the first key of the name", [](TIniStore& i) { i.DeleteKey("base", "HomePath"); },
       head + "[Base]\r\n; key=not a key\r\njust some text\r\n"
              "HOMEPATH=second wins nothing\r\n\r\n[vmware]\r\nworkstation.vmrun=/usr/bin/vmrun\r\n"
              "\r\n[BASE]\r\nlater=ignored section\r\n[empty]"},
      {"delete the second key of the name",
       [](TIniStore& i) {
         // Index 1 picks the second line of the name, matched in any case, so HOMEPATH's line goes
         // while homePath stays.
         i.DeleteKey("base", "homepath", 1);
         i.DeleteKey("base", "homepath", 1);  // no second one left: nothing changes
       },
       head + "[Base]\r\n  homePath =  /home/u/  \r\n; key=not a key\r\njust some text\r\n"
              "\r\n[vmware]\r\nworkstation.vmrun=/usr/bin/vmrun\r\n"
              "\r\n[BASE]\r\nlater=ignored section\r\n[empty]"},
      {"erase a section up to the next header", [](TIniStore& i) { i.EraseSection("VMware"); },
       head + "[Base]\r\n  homePath =  /home/u/  \r\n; key=not a key\r\njust some text\r\n"
              "HOMEPATH=second wins nothing\r\n\r\n[BASE]\r\nlater=ignored section\r\n[empty]"},
      {"missing key or section: nothing changes",
       [](TIniStore& i) {
         i.DeleteKey("vmware", "nokey");
         i.DeleteKey("nosection", "k");
         i.EraseSection("nosection");
       },
       kMixed},
  };
  // Every case starts from a fresh copy of kMixed, so the expected texts never depend on an
  // earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("change.ini", kMixed);
    TIniStore ini(path);
    c.change(ini);
    EXPECT_EQ(ReadFile(path), c.expected);
    EXPECT_EQ(ini.Text(), c.expected);
    // The store's answers after its own edit must equal those of a new store loaded from disk.
    EXPECT_EQ(Answers(ini), Answers(TIniStore(path))) << "lookups after a change see the change";
  }
}

// In a file of mixed line ends, an edit that brings a lone CR before an empty line ending in
// LF writes CR LF there, so the empty line is not read back as part of one line end.
TEST_F(IniStoreTest, EditKeepsAnEmptyLineBehindALoneCR) {
  const std::string path = WriteFile("s.ini", "[a]\rk=1\n\n[b]\nx=2");
  TIniStore ini(path);
  // Removing "k=1\n" would leave a lone CR right before the empty line's LF, which reads back as
  // one CR LF; the expected text shows the CR written as CR LF instead.
  ini.DeleteKey("a", "k");
  EXPECT_EQ(ReadFile(path), "[a]\r\n\n[b]\nx=2");
  // The file is rewritten behind the store's back; the next write must work from this new text,
  // not the loaded one.
  WriteFile("s.ini", "[a]\rk=1\r\n\n[b]\n");
  ini.WriteString("a", "new", "v");  // goes behind k=1 with the file's first line end, CR
  EXPECT_EQ(ReadFile(path), "[a]\rk=1\r\nnew=v\r\n\n[b]\n");
}

TEST_F(IniStoreTest, MissingFileIsEmptyAndCreatedByTheFirstWrite) {
  std::string path = Path("data/new.ini");
  // Only the folder is made; the file itself must come from the first write.
  fs::create_directories(Path("data"));
  TIniStore ini(path);
  EXPECT_FALSE(ini.FileExists());
  EXPECT_TRUE(ini.ReadSections().empty());
  ini.WriteString("jobs", "job1", "/vms/My VM/My VM.vmx");
  ini.WriteString("job1", "IsSelected", "true");
  ini.WriteString("jobs", "job2", "/vms/b.vmx");
  EXPECT_TRUE(ini.FileExists());
  // A new file gets LF ends; job2 joins the existing [jobs] section before [job1], which was added
  // later with a blank line before it.
  EXPECT_EQ(ReadFile(path),
            "[jobs]\njob1=/vms/My VM/My VM.vmx\njob2=/vms/b.vmx\n\n[job1]\nIsSelected=true\n");
  // After the writes the folder must hold only the settings file.
  for (const auto& e : fs::directory_iterator(Path("data")))
    EXPECT_EQ(e.path().filename(), "new.ini") << "no temporary file is left behind";
}

TEST_F(IniStoreTest, ManyKeysInOneWriteAsOneByOne) {
  const std::vector<TIniStore::TIniValue> values = {
      {"base", "homePath", "/home/v/"},
      {"vmware", "workstation.kvm", "/usr/bin/vmware-kvm"},
      {"system", "windows.zip", ""},
      {"Base", "new.key", "x"},
      {"system", "windows.unzip", ""}};
  // Three starts: an empty file, kMixed, and one whose first value is already stored.
  for (const char* start : {"", kMixed, "[base]\nhomePath=/home/v/\n"}) {
    const std::string one = WriteFile("one.ini", start), many = WriteFile("many.ini", start);
    TIniStore by_one(one);
    for (const auto& v : values) by_one.WriteString(v.section, v.key, v.value);
    TIniStore by_many(many);
    by_many.WriteStrings(values);
    // The batch must give byte for byte what the same writes give one by one, on disk and in the
    // store's Text().
    EXPECT_EQ(ReadFile(many), ReadFile(one)) << start;
    EXPECT_EQ(by_many.Text(), ReadFile(one)) << start;
  }
}

TEST_F(IniStoreTest, ManyKeysWriteNothingWhenNothingChangesOrOneIsRefused) {
  std::string path =
      WriteFile("a.ini", "[base]\nhomePath=/home/v/\n; note\n[vmware]\nworkstation.vmrun=\n");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  TIniStore ini(path);
  // Every value already equals the stored one (names matched in any case), so this batch has
  // nothing to write.
  ini.WriteStrings({{"BASE", "homepath", "/home/v/"}, {"vmware", "workstation.vmrun", ""}});
  // One refused value fails the whole batch; the valid homePath change before it must not reach
  // the file either.
  EXPECT_THROW(ini.WriteStrings({{"base", "homePath", "/new/"}, {"base", "bad", "two\nlines"}}),
               std::system_error);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode taken before shows the file was not swapped for a new one, which a rewrite that
  // happened to produce the same text would still reveal.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
  EXPECT_EQ(ReadFile(path), "[base]\nhomePath=/home/v/\n; note\n[vmware]\nworkstation.vmrun=\n");
}

TEST_F(IniStoreTest, EachChangeStartsFromTheFileOnDisk) {
  std::string path = WriteFile("a.ini", "[General]\nconfig.version=1.0\n");
  TIniStore stale(path);
  TIniStore other(path);
  other.WriteString("General", "handAdded", "x");
  // The stale store loaded before handAdded existed, yet its write keeps handAdded, so each change
  // rereads the file.
  stale.WriteString("General", "autostart.Enabled", "false");
  EXPECT_EQ(ReadFile(path),
            "[General]\nconfig.version=1.0\nhandAdded=x\nautostart.Enabled=false\n");
}

TEST_F(IniStoreTest, FileErrorsAndRefusedTextThrow) {
  // Path("") names the sandbox folder itself, so the store finds a directory where its file should
  // be.
  EXPECT_THROW(TIniStore(Path("")), std::system_error) << "a folder where the file should be";
  TIniStore nowhere(Path("no/such/folder/a.ini"));
  EXPECT_FALSE(nowhere.FileExists());
  EXPECT_THROW(nowhere.WriteString("s", "k", "v"), std::system_error);
  // The failed write left behind none of the missing folders.
  EXPECT_FALSE(fs::exists(Path("no")));

  std::string path = WriteFile("a.ini", "[s]\nk=v\n");
  TIniStore ini(path);
  struct Bad {
    std::string section, key, value;
  };
  // Refused inputs: values holding LF, CR or NUL; keys holding '=', looking like a header or
  // comment, empty, or with a leading space; sections holding ']' or a line break, or empty.
  for (const Bad& b : std::vector<Bad>{{"s", "k", "two\nlines"},
                                       {"s", "k", "cr\rhere"},
                                       {"s", "k", std::string("nul\0x", 5)},
                                       {"s", "a=b", "v"},
                                       {"s", "[x]", "v"},
                                       {"s", ";c", "v"},
                                       {"s", "", "v"},
                                       {"s", " k", "v"},
                                       {"a]b", "k", "v"},
                                       {"new\nsection", "k", "v"},
                                       {"", "k", "v"}}) {
    SCOPED_TRACE(b.section + "/" + b.key);
    EXPECT_THROW(ini.WriteString(b.section, b.key, b.value), std::system_error);
  }
  // None of the refused writes changed the file.
  EXPECT_EQ(ReadFile(path), "[s]\nk=v\n");
}

TEST_F(IniStoreTest, Utf16FileIsReadAndWrittenBackAsUtf8) {
  std::string text = "[s]\r\nk=Tölbrin\r\n";
  std::string utf16 = "\xFF\xFE";
  // The ASCII part as UTF-16LE, with ö (U+00F6) as one code unit.
  for (size_t i = 0; i < text.size(); ++i) {
    // The source literal for ö is two bytes, so two bytes are compared and the second is skipped
    // after the one code unit is added.
    if (text.compare(i, 2, "ö") == 0) {
      utf16 += std::string("\xF6\x00", 2);
      ++i;
    } else {
      utf16 += text[i];
      utf16 += '\0';
    }
  }
  std::string path = WriteFile("a.ini", utf16);
  TIniStore ini(path);
  EXPECT_EQ(ini.ReadString("S", "K"), "Tölbrin");
  ini.WriteString("s", "n", "1");
  // Written back as UTF-8 with no leading marker, keeping the file's CR LF ends.
  EXPECT_EQ(ReadFile(path), "[s]\r\nk=Tölbrin\r\nn=1\r\n");
}

TEST_F(IniStoreTest, APipeIsNoSettingsFile) {
  std::string path = Path("fifo.ini");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A pipe with no writer would make a plain open wait; the store must throw instead.
  EXPECT_THROW(TIniStore{path}, std::system_error) << "refused, not blocked on";
}

TEST_F(IniStoreTest, KeepsTheFileMode) {
  std::string path = WriteFile("a.ini", "[s]\nk=v\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  // The file is rewritten with the new value; its owner-only mode must carry over.
  TIniStore(path).WriteString("s", "k", "w");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(IniStoreTest, ReaderNeverSeesAHalfWrittenFile) {
  // A reader that opened the file before a change keeps the whole old text.
  std::string path = WriteFile("a.ini", "[s]\nk=old\n");
  std::ifstream before(path, std::ios::binary);
  // The new value is large so a rewrite in place would overrun the old text the open stream still
  // holds.
  TIniStore(path).WriteString("s", "k", std::string(100000, 'n'));
  std::stringstream ss;
  ss << before.rdbuf();
  // The stream opened before the write still reads the old text, so the write put a new file in
  // place instead of changing the old one.
  EXPECT_EQ(ss.str(), "[s]\nk=old\n");

  // Readers running beside a writer see one whole version or the next, never a mix or a cut.
  const size_t kLen = 200000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  // Each pass loads a new store so every read opens the file as it is at that moment.
  std::thread reader([&] {
    while (!done) {
      TIniStore snapshot(path);
      std::string v = snapshot.ReadString("s", "k");
      ++reads;
      // A whole version is kLen copies of one letter; a cut shows as a shorter string, a mix as a
      // second letter.
      bool whole = v.size() == kLen && v.find_first_not_of(v[0]) == std::string::npos;
      // The 100000 'n' value from the first part is accepted too, since the reader may run before
      // the writer's first write.
      if (!whole && v != std::string(100000, 'n')) ++bad;
    }
  });
  TIniStore writer(path);
  // Alternating 'a' and 'b' makes each version differ from the one before, so a read spanning two
  // writes would show both letters.
  for (int i = 0; i < 60; ++i) writer.WriteString("s", "k", std::string(kLen, i % 2 ? 'a' : 'b'));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // At least one read must have happened for the check above to mean anything.
  EXPECT_GT(reads, 0);
}

}  // namespace
