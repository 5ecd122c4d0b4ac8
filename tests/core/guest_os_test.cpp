/*
 * Checks the static guest OS table returned by GuestOSTable and lookups through GuestOSFromCode.
 * TableInvariants pins the row and enumerator counts and checks that codes are unique and
 * lowercase. It also checks that bitness follows the code and family, and that each family's rows
 * form one block. SpotChecks compares whole records for codes whose name and release differ.
 * UnknownCodes shows that lookup is exact and case-sensitive, and returns a fallback record that
 * keeps the code it was given.
 */
#include "core/guest_os.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace tolbrin;
using F = TGuestOSFamily;
using B = TGuestOSBitness;
using R = TGuestOSRelease;
using T = TGuestOSType;

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first, so compare is never given a start past the end of s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(GuestOS, TableInvariants) {
  auto rows = GuestOSTable();
  ASSERT_EQ(rows.size(), 191u);
  EXPECT_EQ(kTGuestOSFamilyCount, 8);
  EXPECT_EQ(kTGuestOSBitnessCount, 2);
  EXPECT_EQ(kTGuestOSReleaseCount, 121);
  EXPECT_EQ(kTGuestOSTypeCount, 74);
  // The last enumerators sit where the declared order puts them.
  EXPECT_EQ(static_cast<int>(F::osfOther), 7);
  EXPECT_EQ(static_cast<int>(R::osrUnknown), 120);
  EXPECT_EQ(static_cast<int>(T::ostUnknown), 73);

  std::map<F, int> per_family;
  std::set<std::string> codes;
  std::set<R> releases;
  std::set<T> types;
  // Once a family's block ends it goes into finished. The order Windows, MacOSX, Windows would
  // fail because Windows is already in finished.
  F previous = rows[0].Family;
  std::set<F> finished;
  for (const auto& row : rows) {
    const std::string code = row.code;
    ++per_family[row.Family];
    EXPECT_TRUE(codes.insert(code).second) << "repeated code " << code;
    for (char c : code) EXPECT_FALSE(c >= 'A' && c <= 'Z') << code;
    EXPECT_FALSE(std::string(row.description).empty()) << code;
    // 64-bit exactly for "-64", "winhyperv" and the ESX family.
    bool is64 = EndsWith(code, "-64") || code == "winhyperv" || row.Family == F::osfESX;
    EXPECT_EQ(row.Bitness == B::osb64bits, is64) << code;
    // Families come in one block each.
    if (row.Family != previous) {
      finished.insert(previous);
      EXPECT_FALSE(finished.count(row.Family)) << code;
      previous = row.Family;
    }
    releases.insert(row.Release);
    types.insert(row.OSType);
  }
  // These counts add up to 191 (39+10+6+103+2+5+8+18), which matches the row count above.
  EXPECT_EQ(per_family, (std::map<F, int>{{F::osfWindows, 39},
                                          {F::osfMacOSX, 10},
                                          {F::osfMacOS, 6},
                                          {F::osfLinux, 103},
                                          {F::osfNetware, 2},
                                          {F::osfSolaris, 5},
                                          {F::osfESX, 8},
                                          {F::osfOther, 18}}));
  // Every release and type is used by a row, except the unknown answer and two unused types.
  EXPECT_EQ(releases.size(), 120u);
  EXPECT_FALSE(releases.count(R::osrUnknown));
  // Of 74 types, the three in the loop below are never used by a row, which leaves 71. The 120
  // releases are all 121 except osrUnknown.
  EXPECT_EQ(types.size(), 71u);
  for (T unused : {T::ostUnknown, T::ostHyperV, T::ostmacOSVentura})
    EXPECT_FALSE(types.count(unused));
}

// Names and releases do not always line up. "windows9-64" is Windows 10, two different codes share
// the Server 2022 release, and darwin15 is the last MacOSX row before darwin16 starts MacOS.
TEST(GuestOS, SpotChecks) {
  struct Case {
    const char* code;
    F family;
    B bits;
    R release;
    T type;
    const char* description;
  } cases[] = {
      {"win31", F::osfWindows, B::osb32bits, R::osrWindows31, T::ostWindows31, "Windows 3.1"},
      {"windows9-64", F::osfWindows, B::osb64bits, R::osrWindows10, T::ostWindows10,
       "Windows 10 x64"},
      {"winhyperv", F::osfWindows, B::osb64bits, R::osrHyperV, T::ostWindows2012,
       "Windows Hyper-V"},
      {"windows2019srvnext-64", F::osfWindows, B::osb64bits, R::osrWindows2022Server,
       T::ostWindows2022, "Windows Server 2022"},
      {"windows2022srv-64", F::osfWindows, B::osb64bits, R::osrWindows2022Server, T::ostWindows2022,
       "Windows Server 2022"},
      {"darwin15-64", F::osfMacOSX, B::osb64bits, R::osrMacOSX1011, T::ostMacOSXElCapitan,
       "Mac OS X El Capitan (10.11)"},
      {"darwin16-64", F::osfMacOS, B::osb64bits, R::osrMacOS1012, T::ostmacOSSierra,
       "macOS Sierra (10.12)"},
      {"sles", F::osfLinux, B::osb32bits, R::osrLinuxSUSELE, T::ostLinuxSLES,
       "SUSE Linux Enterprise 7/8/9"},
      {"crxsys1-64", F::osfLinux, B::osb64bits, R::osrLinuxVMwareCRXSys, T::ostLinuxVMwareCRXSys,
       "VMware CRX Sys 1.0 64-bit"},
      {"vmkernel", F::osfESX, B::osb64bits, R::osrESX4, T::ostESX, "VMware ESX/ESXi 4"},
      {"freebsd14-64", F::osfOther, B::osb64bits, R::osrFreeBSD14, T::ostFreeBSD,
       "FreeBSD 14 64-bit"},
      {"dos", F::osfOther, B::osb32bits, R::osrMSDOS, T::ostMSDOS, "MS-DOS"},
      {"arm-other-64", F::osfOther, B::osb64bits, R::osrOther, T::ostOther, "Other 64-bit Arm"},
  };
  for (const auto& c : cases) {
    TGuestOS os = GuestOSFromCode(c.code);
    EXPECT_EQ(os, (TGuestOS{c.family, c.bits, c.release, c.type, c.code, c.description})) << c.code;
  }
}

TEST(GuestOS, UnknownCodes) {
  // Mixed case, a leading blank or a "-32" suffix does not match any row. The answer still keeps
  // the code as given, with an empty description.
  for (const char* code : {"unknown", "", "Windows9-64", " ubuntu", "ubuntu-32", "notanos"}) {
    EXPECT_EQ(GuestOSFromCode(code),
              (TGuestOS{F::osfOther, B::osb32bits, R::osrUnknown, T::ostUnknown, code, ""}))
        << code;
  }
  // The empty record's guest row is the first of every enumeration, unlike the unknown answer.
  EXPECT_EQ(TGuestOS{},
            (TGuestOS{F::osfWindows, B::osb32bits, R::osrWindows31, T::ostWindows31, "", ""}));
}

}  // namespace
