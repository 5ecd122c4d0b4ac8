#include "platform/files.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <filesystem>

#include "support/sandbox.h"

namespace fs = std::filesystem;

// Every umask call of this test program passes here: an atomic write must never set the
// process umask, not even for a moment, since other threads create files meanwhile.
namespace {
std::atomic<int> g_umask_calls{0};
}
extern "C" mode_t umask(mode_t mask) {
  ++g_umask_calls;
  using Fn = mode_t (*)(mode_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "umask"));
  return real(mask);
}

namespace {

using namespace tolbrin::platform;

class FilesTest : public tolbrin::test::Sandbox {};

TEST_F(FilesTest, AtomicWriteTakesItsModeLessTheUmaskAndLeavesTheUmaskAlone) {
  const mode_t saved = ::umask(027);
  struct Case {
    unsigned mode;
    mode_t expected;
    bool existing;
  } cases[] = {{0644, 0640, false}, {0600, 0600, true}, {0666, 0640, true}, {0755, 0750, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "w/f" + std::to_string(n++);
    if (c.existing) WriteFile(name, "old");
    fs::create_directories(Path("w"));
    const int calls = g_umask_calls;
    ASSERT_TRUE(WriteFileAtomic(Path(name), "new", c.mode)) << name;
    EXPECT_EQ(g_umask_calls, calls) << "the umask was set during the write";
    struct stat st{};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
    EXPECT_EQ(ReadFile(Path(name)), "new");
  }
  EXPECT_FALSE(WriteFileAtomic(Path("missing/f"), "new"));
  EXPECT_EQ(::umask(saved), 027);
  // Nothing but the written files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("w")), fs::directory_iterator()), n);
}

}  // namespace
