/*
 * Checks that the program's own path is absolute and names the test binary, and that the current
 * user has a login. It also checks that a GECOS field yields the text before its first comma,
 * which is empty when the field starts with a comma.
 */
#include "platform/program_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/user_identity.h"

namespace {

TEST(ProgramFileTest, NamesTheRunningTestProgram) {
  std::filesystem::path self = tolbrin::platform::ProgramFilePath();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "tolbrin_platform_tests");
}

TEST(UserIdentityTest, CurrentUserAndGecos) {
  EXPECT_FALSE(tolbrin::platform::CurrentUser().login.empty());
  EXPECT_EQ(tolbrin::platform::FullNameFromGecos("Jane Doe,Room 4,,"), "Jane Doe");
  EXPECT_EQ(tolbrin::platform::FullNameFromGecos(",x"), "");
  // Without a comma, the whole field is the name.
  EXPECT_EQ(tolbrin::platform::FullNameFromGecos("root"), "root");
}

TEST(UserIdentityTest, UserNameOfAUid) {
  EXPECT_EQ(tolbrin::platform::UserName(0), "root");
  // A uid without a passwd entry has no name.
  EXPECT_EQ(tolbrin::platform::UserName(4000000000u), "");
}

}  // namespace
