/*
 * Tests the single-instance lock across processes. While this process holds the lock, an Acquire
 * in a forked child reports kHeld, and once the holder is destroyed a child acquires it. The lock
 * file ends up readable and writable by its owner only. A symbolic link or a folder at the lock's
 * name makes Acquire fail with an error text, and the link's target is never created.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/sandbox.h"

namespace tolbrin::platform {
namespace {

class InstanceLockTest : public test::Sandbox {};

TEST_F(InstanceLockTest, OneHolderAtATimeAcrossProcesses) {
  std::string path = Path("TolbrinLauncher.lock");
  std::optional<TInstanceLock> first(std::in_place);
  ASSERT_EQ(first->Acquire(path), TInstanceLock::Result::kAcquired);
  auto in_child = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      TInstanceLock lock;
      // The child hands its Result back as its exit status, so the result values must fit in
      // 0..255 to come through WEXITSTATUS.
      _exit(static_cast<int>(lock.Acquire(path)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<TInstanceLock::Result>(WEXITSTATUS(status));
  };
  EXPECT_EQ(in_child(), TInstanceLock::Result::kHeld);
  first.reset();  // the lock goes with its holder
  EXPECT_EQ(in_child(), TInstanceLock::Result::kAcquired);
  // Only owner read and write may be set on the lock file; every other permission bit must be
  // clear.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(InstanceLockTest, LinkOrFolderAtTheNameIsAFailure) {
  std::filesystem::create_symlink(Path("elsewhere"), Path("link.lock"));
  std::filesystem::create_directories(Path("folder.lock"));
  for (const char* name : {"link.lock", "folder.lock"}) {
    TInstanceLock lock;
    EXPECT_EQ(lock.Acquire(Path(name)), TInstanceLock::Result::kFailed) << name;
    EXPECT_FALSE(lock.error().empty());
  }
  // The link pointed here; the target still being absent shows Acquire did not create it.
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere")));
}

}  // namespace
}  // namespace tolbrin::platform
