/*
 * Tests the tree removal and file-type checks that never follow symbolic links, using real files,
 * folders and links in a sandbox. Each case places links that point outside the tree, at a file or
 * at nothing, then checks what was removed and that every link target keeps its bytes.
 */
#include "platform/file_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin::platform;

namespace {

class FileTreeTest : public tolbrin::test::Sandbox {};

TEST_F(FileTreeTest, RemovesDeepTreeButNeverFollowsLinks) {
  WriteFile("outside/keep.txt", "precious");
  WriteFile("outside/sub/also.txt", "precious");
  WriteFile("lock/a.txt", "x");
  WriteFile("lock/deep/er/b.txt", "x");
  // A folder link inside the tree: following it would delete the two files under outside, which
  // the last checks read back.
  fs::create_symlink(Path("outside"), Path("lock/dirlink"));
  fs::create_symlink(Path("outside/keep.txt"), Path("lock/deep/filelink"));
  fs::create_symlink(Path("nowhere"), Path("lock/dangling"));
  // A folder without its write bit (stops removal for a normal user; root passes anyway).
  ASSERT_EQ(chmod(Path("lock/deep/er").c_str(), 0500), 0);

  EXPECT_TRUE(RemoveTreeNoFollow(Path("lock")));
  // symlink_status, so a leftover dangling link at the path would still count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("lock"))));
  EXPECT_EQ(ReadFile(Path("outside/keep.txt")), "precious");
  EXPECT_EQ(ReadFile(Path("outside/sub/also.txt")), "precious");
}

TEST_F(FileTreeTest, LinkOrFileAtThePathIsLeftAlone) {
  WriteFile("target/keep.txt", "precious");
  fs::create_symlink(Path("target"), Path("lock"));
  // A link at the root path is refused with false and left in place; a plain file is too, while a
  // missing path reports success.
  EXPECT_FALSE(RemoveTreeNoFollow(Path("lock")));
  EXPECT_TRUE(fs::is_symlink(Path("lock")));
  EXPECT_EQ(ReadFile(Path("target/keep.txt")), "precious");

  WriteFile("plain", "file");
  EXPECT_FALSE(RemoveTreeNoFollow(Path("plain")));
  EXPECT_TRUE(fs::exists(Path("plain")));
  EXPECT_TRUE(RemoveTreeNoFollow(Path("missing")));
}

TEST_F(FileTreeTest, NoFollowTypeTests) {
  WriteFile("f", "x");
  fs::create_directories(Path("d"));
  fs::create_symlink(Path("f"), Path("lf"));
  fs::create_symlink(Path("d"), Path("ld"));
  EXPECT_TRUE(IsRegularFileNoFollow(Path("f")));
  EXPECT_FALSE(IsRegularFileNoFollow(Path("lf")));
  EXPECT_FALSE(IsRegularFileNoFollow(Path("d")));
  EXPECT_TRUE(IsDirectoryNoFollow(Path("d")));
  EXPECT_FALSE(IsDirectoryNoFollow(Path("ld")));
  EXPECT_FALSE(IsDirectoryNoFollow(Path("missing")));
  // Only an existing path yields a volume value.
  EXPECT_TRUE(QueryVolume(Path("d")).has_value());
  EXPECT_FALSE(QueryVolume(Path("missing")).has_value());
}

}  // namespace
