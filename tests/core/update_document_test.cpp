/*
 * Tests ReadUpdateDocument, which takes the version, download URL and notes URL from the direct
 * children of an update document's root. It also tests IsNewerVersion and VersionPartToInt, which
 * compare dotted versions part by part. The cases cover element-name case, decoded entities and
 * CDATA, malformed text throwing TUpdateDocumentError, DOCTYPE entities left unexpanded, and
 * strict 32-bit decimal parsing that throws TVersionConvertError.
 */
#include "core/update_document.h"

#include <gtest/gtest.h>

using namespace tolbrin;

namespace {

TEST(UpdateDocument, ChildElementsOfTheRootInAnyCase) {
  // A byte-order mark, a declaration and a comment come before a root whose name does not matter,
  // and element names match regardless of case.
  TUpdateInfo info = ReadUpdateDocument(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- x --><anything a=\"1\">"
      "<Latest>1.0.1</Latest><LATEST>1.0.103</LATEST>"
      "<LATEST-url>https://h/a?x=1&amp;y=2</LATEST-url><Latest-Notes><![CDATA[https://h/n]]></"
      "Latest-Notes>"
      "<other>ignored</other><group><latest>9.9.9</latest></group></anything>");
  EXPECT_EQ(info.version, "1.0.103");  // a repeated element overwrites
  // The &amp; becomes &, and the CDATA on the next line is taken as text.
  EXPECT_EQ(info.DownloadURL, "https://h/a?x=1&y=2");
  EXPECT_EQ(info.infoURL, "https://h/n");

  TUpdateInfo empty = ReadUpdateDocument("<update><group><latest>2.0.0</latest></group></update>");
  EXPECT_EQ(empty.version, "");  // deeper elements are not looked at
  EXPECT_EQ(empty.DownloadURL, "");
}

TEST(UpdateDocument, TheAnswerIsUtf8WhateverItsDeclarationSays) {
  TUpdateInfo info = ReadUpdateDocument(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><u><latest-notes>caf\xC3\xA9</latest-notes></u>");
  // The two UTF-8 bytes of é come back unchanged despite the ISO-8859-1 declaration.
  EXPECT_EQ(info.infoURL, "caf\xC3\xA9");
}

TEST(UpdateDocument, TextThatIsNoDocumentThrows) {
  // Empty or blank text, an unclosed root, mismatched tags, a lone comment, two roots and trailing
  // text all throw.
  for (const char* text : {"", "   ", "not xml", "<a><latest>1.0.103</latest>", "<a></b>",
                           "<!-- only -->", "<a/><b/>", "<a>x</a>tail"}) {
    EXPECT_THROW(ReadUpdateDocument(text), TUpdateDocumentError) << text;
  }
}

TEST(UpdateDocument, EntitiesOfADoctypeAreNeverExpanded) {
  std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE u [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;\">"
      "<!ENTITY ext SYSTEM "
      "\"file:///etc/passwd\">]><u><latest>&b;</latest><latest-url>&ext;</latest-url></u>";
  TUpdateInfo info = ReadUpdateDocument(doc);
  // Neither the nested internal entity nor the external SYSTEM one is replaced, so the references
  // stay as literal text.
  EXPECT_EQ(info.version, "&b;");
  EXPECT_EQ(info.DownloadURL, "&ext;");
}

TEST(VersionCompare, PartsInTurnAndConversionErrors) {
  struct Case {
    const char* own;
    const char* offered;
    int expect;  // 1 newer, 0 not newer, -1 conversion error
  } cases[] = {
      {"1.0.102", "1.0.103", 1},   {"1.0.102", "1.1.0", 1},     {"1.0.102", "2.0", 1},
      {"1.0.102", "2", -1},        {"1.0.102", "1.0", -1},      {"1.0.102", "1.0.102", 0},
      {"1.0.102", "1.0.99", 0},    {"1.0.102", "0.9", 0},       {"1.0.102", "0.x.y", 0},
      {"1.0.102", " 1.0.103 ", 1}, {"1.0.102", "", 0},          {"1.0.102", "1.0.103.4", -1},
      {"1.0.102", "1.0.+103", 1},  {"1.0.102", "1.0. 103", -1}, {"1.0.102", "1.-1.0", 0},
      {"", "1.0.0", -1},           {"1.0.102", "1..0", -1},
  };
  for (const auto& c : cases) {
    if (c.expect < 0) {
      EXPECT_THROW(IsNewerVersion(c.own, c.offered), TVersionConvertError)
          << c.own << " / " << c.offered;
    } else {
      EXPECT_EQ(IsNewerVersion(c.own, c.offered), c.expect == 1) << c.own << " / " << c.offered;
    }
  }
}

TEST(VersionCompare, ThirtyTwoBitDecimalIntegersOnly) {
  // The whole signed 32-bit range is accepted, with a plus sign and leading zeros allowed.
  EXPECT_EQ(VersionPartToInt("2147483647"), 2147483647);
  EXPECT_EQ(VersionPartToInt("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(VersionPartToInt("+7"), 7);
  EXPECT_EQ(VersionPartToInt("007"), 7);
  // Out-of-range values, bare signs, hex prefixes, surrounding spaces and exponents all throw.
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999", "0x10",
                          "$10", " 1", "1 ", "1e3"}) {
    EXPECT_THROW(VersionPartToInt(bad), TVersionConvertError) << bad;
  }
  try {
    VersionPartToInt("ab");
  } catch (const TVersionConvertError& e) {
    // The error message quotes the rejected text.
    EXPECT_STREQ(e.what(), "'ab' is not a valid integer value");
  }
}

}  // namespace
