#include "platform/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>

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

// A pipe at a log's path, with or without a reader, never holds the writer and gets no line;
// a folder, a link or nothing at all get none either.
TEST_F(FilesTest, AppendWritesOnlyIntoARegularFile) {
  const std::string path = Path("log");
  auto append = [&] {
    auto done =
        std::async(std::launch::async, [&] { return AppendFileNoFollow(path, "line\r\n"); });
    int rescue = -1;
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the append waited on the pipe";
      rescue = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // let it go, and take its line
    }
    const bool appended = done.get();
    if (rescue >= 0) ::close(rescue);
    return appended;
  };

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(append()) << "a pipe without a reader";
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(append()) << "a pipe with a reader";
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the line went into the pipe";
  ::close(reader);
  fs::remove(path);

  fs::create_directory(path);
  EXPECT_FALSE(append()) << "a folder";
  fs::remove(path);
  WriteFile("target", "kept\n");
  fs::create_symlink(Path("target"), path);
  EXPECT_FALSE(append()) << "a link";
  EXPECT_EQ(ReadFile(Path("target")), "kept\n");
  fs::remove(path);
  EXPECT_FALSE(append()) << "nothing";

  WriteFile("log", "first\r\n");
  EXPECT_TRUE(append());
  EXPECT_EQ(ReadFile(path), "first\r\nline\r\n");
}

}  // namespace
