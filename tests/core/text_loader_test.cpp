#include "core/text_loader.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using Lines = std::vector<std::string>;

namespace {

std::string Utf16(const std::u16string& s, bool big_endian, bool bom = true) {
  std::string out;
  if (bom) out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : s) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

TEST(TextLoader, SplitLines) {
  struct Case {
    const char* text;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"a\n\r", {"a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.expected) << c.text;
}

TEST(TextLoader, DecodeByByteOrderMark) {
  const std::string utf8 =
      "name=\xC3\x9C"
      "ber \xE2\x82\xAC \xF0\x9F\x96\xA5";  // Über € 🖥
  const std::u16string u16 = u"name=\u00DCber \u20AC \U0001F5A5";
  EXPECT_EQ(DecodeText(utf8), utf8);
  EXPECT_EQ(DecodeText("\xEF\xBB\xBF" + utf8), utf8);
  EXPECT_EQ(DecodeText(Utf16(u16, false)), utf8);
  EXPECT_EQ(DecodeText(Utf16(u16, true)), utf8);
  // Bytes that are not UTF-8 pass through untouched.
  EXPECT_EQ(DecodeText("caf\xE9"), "caf\xE9");
  // Broken UTF-16: a lone surrogate and an odd last byte become U+FFFD.
  EXPECT_EQ(DecodeText(Utf16(u"a\xD800"
                             u"b",
                             false)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(DecodeText(Utf16(u"a", false) + "x"), "a\xEF\xBF\xBD");
  EXPECT_EQ(DecodeText("\xFF\xFE"), "");
}

class TextLoaderFiles : public test::Sandbox {};

TEST_F(TextLoaderFiles, MissingFolderAndUnreadable) {
  EXPECT_FALSE(LoadTextLines(Path("nothing.vmx")).has_value());
  EXPECT_FALSE(LoadTextLines(Path("no/such/folder/a.vmx")).has_value());
  EXPECT_FALSE(LoadTextLines("").has_value());
  // A file where a folder is expected in the path is missing too.
  WriteFile("plain", "x");
  EXPECT_FALSE(LoadTextLines(Path("plain/a.vmx")).has_value());
  // A folder named like the file counts as missing.
  fs::create_directories(Path("folder.vmx"));
  EXPECT_FALSE(LoadTextLines(Path("folder.vmx")).has_value());
  EXPECT_FALSE(TextFileExists(Path("folder.vmx")));
  // A dangling link is missing; a link to a file reads the file.
  fs::create_symlink(Path("gone"), Path("dangling.vmx"));
  EXPECT_FALSE(LoadTextLines(Path("dangling.vmx")).has_value());
  WriteFile("real.vmx", "a=1\n");
  fs::create_symlink(Path("real.vmx"), Path("link.vmx"));
  EXPECT_EQ(LoadTextLines(Path("link.vmx")), (Lines{"a=1"}));
  EXPECT_TRUE(TextFileExists(Path("link.vmx")));

  // Something that exists but can't be read as a file: the caller gets the error.
  ASSERT_EQ(::mkfifo(Path("pipe.vmx").c_str(), 0600), 0);
  EXPECT_THROW(LoadTextLines(Path("pipe.vmx")), std::system_error);
  // So does a file beyond the bound (sparse, costs no disk).
  std::ofstream(Path("huge.vmx")).close();
  fs::resize_file(Path("huge.vmx"), kMaxTextFileBytes + 1);
  try {
    LoadTextLines(Path("huge.vmx"));
    ADD_FAILURE() << "no error for a huge file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
    EXPECT_NE(std::string(e.what()).find("huge.vmx"), std::string::npos);
  }
}

TEST_F(TextLoaderFiles, EveryEncodingReadsTheSame) {
  const Lines expected{"displayName=\"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\"", "",
                       "memsize=\"512\""};
  const std::u16string u16 = u"displayName=\"Caf\u00E9 \u65E5\u672C\"\r\n\r\nmemsize=\"512\"\r\n";
  const std::string utf8 =
      "displayName=\"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\"\n\nmemsize=\"512\"\n";
  const std::string files[] = {
      WriteFile("utf8.vmx", utf8),
      WriteFile("bom.vmx", "\xEF\xBB\xBF" + utf8),
      WriteFile("le.vmx", Utf16(u16, false)),
      WriteFile("be.vmx", Utf16(u16, true)),
  };
  for (const auto& f : files) EXPECT_EQ(LoadTextLines(f), expected) << f;
  EXPECT_EQ(LoadTextLines(WriteFile("empty.vmx", "")), Lines{});
  EXPECT_EQ(LoadTextLines(WriteFile("bomonly.vmx", "\xEF\xBB\xBF")), Lines{});
}

}  // namespace
