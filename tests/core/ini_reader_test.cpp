/*
 * Tests the static helpers of TiniReader: the line rewrite, key lookup, dequoting, integer and
 * boolean parsing, and the search for the highest index among numbered keys. Lookups expect the
 * lines to have gone through RemoveSpacesAroundEqualSign first; Prepared does that on a copy.
 * IniReaderBounds adds a Sandbox so it can check the log lines written when an index goes past a
 * given bound.
 */
#include "core/ini_reader.h"

#include <gtest/gtest.h>

#include <climits>

#include "core/startup_globals.h"
#include "support/sandbox.h"

using tolbrin::TiniReader;
using Lines = std::vector<std::string>;

namespace {

// The lines are taken by value, so callers can pass a braced list and get back the rewritten copy.
Lines Prepared(Lines lines) {
  TiniReader::RemoveSpacesAroundEqualSign(lines);
  return lines;
}

// Only the first "=" loses its surrounding blanks, and whitespace at the ends, including a tab or
// CR, is trimmed only on lines that have "=". A line without "=" keeps its trailing blank. The
// same reference comes back, so calls can be chained.
TEST(IniReader, RemoveSpacesAroundEqualSign) {
  Lines lines{
      "  displayName  =  \"My VM\"  ", "a = b = c", "no equal sign here ", "\tx\t=\t\r", "=v", ""};
  Lines& same = TiniReader::RemoveSpacesAroundEqualSign(lines);
  EXPECT_EQ(&same, &lines);
  EXPECT_EQ(lines,
            (Lines{"displayName=\"My VM\"", "a=b = c", "no equal sign here ", "x=", "=v", ""}));
}

// A lookup ignores case and needs "=" right after the key; "guestOS" therefore skips the
// "guestOS.detailed.data" line. The first match wins, lines starting with "#" are skipped, and
// everything after the first "=" is dequoted. findIDListForName builds the key "vmlist3.config"
// from its parts.
TEST(IniReader, KeyLookup) {
  Lines ini = Prepared({
      "displayName = \"My VM\"",
      "guestOS.detailed.data = \"bits='64'\"",
      "guestOS = \"ubuntu-64\"",
      "checkpoint.vmState.readOnly = \"FALSE\"",
      "checkpoint.vmState = \"\"",
      "memsize = \"1024\"",
      "memsize = \"2048\"",
      "a = b = c",
      "#hidden = \"x\"",
  });
  EXPECT_EQ(TiniReader::ReadString(ini, "displayName"), "My VM");
  EXPECT_EQ(TiniReader::ReadString(ini, "DISPLAYNAME"), "My VM");
  // A key matches only with "=" right behind it.
  EXPECT_EQ(TiniReader::ReadString(ini, "guestOS"), "ubuntu-64");
  EXPECT_EQ(TiniReader::ReadString(ini, "checkpoint.vmState"), "");
  EXPECT_EQ(TiniReader::ReadString(ini, "display"), "");
  EXPECT_EQ(TiniReader::ReadInteger(ini, "memsize"), 1024) << "the first line wins";
  EXPECT_EQ(TiniReader::ReadString(ini, "a"), "b = c");
  EXPECT_EQ(TiniReader::ReadString(ini, "hidden"), "");
  EXPECT_EQ(TiniReader::ReadString(ini, "missing"), "");
  Lines list = Prepared({"vmlist3.config = \"/vm/a.vmx\"", "vmlist3.configX = \"no\""});
  EXPECT_EQ(TiniReader::findIDListForName("vmlist", list, "config", 3), "/vm/a.vmx");
  EXPECT_EQ(TiniReader::findIDListForName("vmlist", list, "config", 4), "");
  // Without the rewrite a blank before "=" hides the key.
  EXPECT_EQ(TiniReader::ReadString({"displayName = x"}, "displayName"), "");
}

// Dequote works only on a value that starts with a double quote and has a closing one. Doubled
// quotes inside become one quote, and text after the closing quote is dropped. For "\"a\"\"", the
// pair after a is a doubled quote and nothing closes the value, so it comes back unchanged, like
// "\"unclosed".
TEST(IniReader, Dequote) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"\"My VM\"", "My VM"},
      {"\"\"", ""},
      {"\"", ""},
      {"\"say \"\"hi\"\"\"", "say \"hi\""},
      {"\"a\" trailing junk", "a"},
      {"\"unclosed", "\"unclosed"},
      {"\"a\"\"", "\"a\"\""},
      {"plain", "plain"},
      {"in\"side\"", "in\"side\""},
      {"'single'", "'single'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TiniReader::Dequote(c.value), c.expected) << c.value;
    EXPECT_EQ(TiniReader::ReadString({std::string("k=") + c.value}, "k"), c.expected) << c.value;
  }
}

// vlInt trims blanks and accepts an optional sign on decimals, "$" or "0x" hex, and leading zeros
// as decimal ("010" is 10). It gives 0 for anything outside int range or malformed. "$80000000" is
// 2147483648, one past INT_MAX, so it gives 0, and "-$10" fails because hex takes no sign.
TEST(IniReader, IntegerRule) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},
      {"  42\t", 42},
      {"+7", 7},
      {"-13", -13},
      {"007", 7},
      {"010", 10},
      {"$1F", 31},
      {"0x1f", 31},
      {"0X7FFFFFFF", INT_MAX},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", 0},
      {"99999999999", 0},
      {"$80000000", 0},
      {"4x", 0},
      {"", 0},
      {"   ", 0},
      {"x", 0},
      {"$", 0},
      {"0x", 0},
      {"4 2", 0},
      {"1.5", 0},
      {"+", 0},
      {"-$10", 0},
      {"1e3", 0},
      {"\"42\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TiniReader::vlInt(c.text), c.expected) << c.text;
  // ReadInteger dequotes first: quoted and bare read the same.
  EXPECT_EQ(TiniReader::ReadInteger(Prepared({"memsize = \"2048\""}), "memsize"), 2048);
  EXPECT_EQ(TiniReader::ReadInteger(Prepared({"memsize = 2048"}), "memsize"), 2048);
  EXPECT_EQ(TiniReader::ReadInteger(Prepared({"memsize = \"lots\""}), "memsize"), 0);
}

// vlBool accepts only "true" or "yes", trimmed and in any case. With a default given, only a
// missing or empty value takes the default, so an explicit "false" still wins over true.
TEST(IniReader, BooleanRule) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"true", true},   {"TRUE", true},     {" yes ", true},  {"Yes", true},
      {"1", false},     {"on", false},      {"y", false},     {"", false},
      {"false", false}, {"\"yes\"", false}, {"truex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TiniReader::vlBool(c.text), c.expected) << c.text;

  Lines ini = Prepared({"q = \"yes\"", "f = \"false\"", "e = \"\"", "n ="});
  EXPECT_TRUE(TiniReader::ReadBoolean(ini, "q")) << "dequoted before the rule";
  EXPECT_FALSE(TiniReader::ReadBoolean(ini, "missing"));
  // The form with a default: only an empty value takes the default.
  EXPECT_TRUE(TiniReader::ReadBoolean(ini, "missing", true));
  EXPECT_TRUE(TiniReader::ReadBoolean(ini, "e", true));
  EXPECT_TRUE(TiniReader::ReadBoolean(ini, "n", true));
  EXPECT_FALSE(TiniReader::ReadBoolean(ini, "f", true));
  EXPECT_TRUE(TiniReader::ReadBoolean(ini, "q", false));
}

// The result is the highest number found between the id and the first ".", or -1 if there is none.
// The id must begin the line, a key without "." or "=" does not count, and "#" lines are skipped
// even when indented. The number goes through vlInt, so "$A" counts as 10. "scsi01:9" does not
// match "scsi0:".
TEST(IniReader, FindLastIDListNumber) {
  struct Case {
    Lines lines;
    const char* id;
    int expected;
  } cases[] = {
      {{}, "vmlist", -1},
      {{"vmlist.config=x", "vmlistX.config=y"}, "vmlist", -1},
      {{"#vmlist3.config=x", "   # vmlist4.config=x"}, "vmlist", -1},
      {{"vmlist0.config=a", "vmlist0.DisplayName=b"}, "vmlist", 0},
      {{"vmlist12.config=a", "VMLIST3.config=b", "vmlist7.x=c"}, "vmlist", 12},
      {{"vmlist12=a"}, "vmlist", -1},      // no "." in the key
      {{"vmlist2.config"}, "vmlist", -1},  // no "="
      {{"snapshot.lastUID=9", "snapshot3.disk0.fileName=x"}, "snapshot", 3},
      {{"scsi0:4.present=TRUE", "scsi0:1.fileName=a", "scsi01:9.present=TRUE"}, "scsi0:", 4},
      {{"vmlist-2.config=a"}, "vmlist", -1},
      {{"vmlist$A.config=a"}, "vmlist", 10},
      {{"x.vmlist5.config=a"}, "vmlist", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TiniReader::FindLastIDListNumber(c.id, Prepared(c.lines)), c.expected)
        << c.id << " " << (c.lines.empty() ? "" : c.lines[0]);
  }
}

// An adapter counts only when some key has the form "<adapter>N:M". A bare "sata0.present" leaves
// the result at -1.
TEST(IniReader, FindLastAdapterNumber) {
  Lines ini{"sata0.present=TRUE"};
  EXPECT_EQ(TiniReader::FindLastAdapterNumber("sata", ini), -1);
  ini.push_back("sata0:1.fileName=disk.vmdk");
  EXPECT_EQ(TiniReader::FindLastAdapterNumber("sata", ini), 0);

  struct Case {
    Lines lines;
    int expected;
  } cases[] = {
      {{"scsi0:1.fileName=a"}, 0},
      {{"scsi1.present=TRUE", "scsi1.virtualDev=lsilogic"}, -1},
      {{"SCSI3:0.present=TRUE", "scsi1:0.present=TRUE"}, 3},
      {{"# scsi5:0.present=TRUE", "scsi2:0.present=TRUE"}, 2},
      {{"scsiX:0.present=TRUE"}, -1},
      {{"scsi:0.present=TRUE"}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TiniReader::FindLastAdapterNumber("scsi", Prepared(c.lines)), c.expected)
        << c.lines[0];
}

class IniReaderBounds : public tolbrin::test::Sandbox {};

// With no bound, 2000000000 is taken as is. With bound 63 it is skipped, so adapter 1 wins. With
// bound 255 for scsi1 devices, 256 is skipped and 7 wins. The 3000000000 key adds no log line,
// which leaves three in total: the header and the two checked below.
TEST_F(IniReaderBounds, NumbersBeyondTheBoundAreIgnoredWithALogLine) {
  LogAsService();
  Lines ini{"scsi2000000000:0.present=TRUE", "scsi1:3000000000.present=TRUE",
            "scsi1:7.present=TRUE", "scsi1:256.present=TRUE"};
  EXPECT_EQ(TiniReader::FindLastAdapterNumber("scsi", ini), 2000000000);
  EXPECT_EQ(TiniReader::FindLastAdapterNumber("scsi", ini, 63, "/vm/a.vmx"), 1);
  EXPECT_EQ(TiniReader::FindLastIDListNumber("scsi1:", ini, 255, "/vm/a.vmx"), 7);
  auto lines = tolbrin::test::LogLines(Path("logs/TolbrinService.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "Ignored key \"scsi2000000000:0.present\" and any like it in /vm/a.vmx: "
            "number above 63.");
  EXPECT_EQ(lines[2],
            "Ignored key \"scsi1:256.present\" and any like it in /vm/a.vmx: "
            "number above 255.");
}

}  // namespace
