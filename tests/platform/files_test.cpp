#include "platform/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

using namespace tolbrin::platform;

class CopyRegularFileTest : public tolbrin::test::Sandbox {};

// What is at the source decides: a regular file is copied (its bytes and mode, over a link at
// the target, which is replaced and not followed); nothing there is missing; a link, a pipe
// (never waited on), a folder or a device is no regular file.
TEST_F(CopyRegularFileTest, CopiesOnlyARegularFile) {
  std::string bytes(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  const std::string file = WriteFile("src/a file é", bytes);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(Path("dst"));
  const std::string victim = WriteFile("victim", "keep");
  fs::create_symlink(victim, Path("dst/copy"));
  CopyResult r = CopyRegularFile(file, Path("dst/copy"));
  EXPECT_EQ(r.outcome, CopyOutcome::kCopied);
  EXPECT_FALSE(fs::is_symlink(Path("dst/copy")));
  EXPECT_EQ(ReadFile(Path("dst/copy")), bytes);
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(fs::status(Path("dst/copy")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const std::string pipe = Path("src/pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(file, Path("src/link"));
  fs::create_directories(Path("src/folder"));
  WriteFile("src/plain", "x");
  struct Case {
    std::string from;
    CopyOutcome outcome;
  } cases[] = {{Path("src/none"), CopyOutcome::kMissing},
               {Path("src/plain/below"), CopyOutcome::kMissing},
               {Path("src/link"), CopyOutcome::kNotRegular},
               {pipe, CopyOutcome::kNotRegular},
               {Path("src/folder"), CopyOutcome::kNotRegular},
               {"/dev/null", CopyOutcome::kNotRegular}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(CopyRegularFile(c.from, Path("dst/other")).outcome, c.outcome);
    EXPECT_FALSE(fs::exists(Path("dst/other")));
  }
  // A failed write leaves the old target whole and no temporary file.
  EXPECT_EQ(CopyRegularFile(file, Path("no folder/copy")).outcome, CopyOutcome::kFailed);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("dst")), fs::directory_iterator()), 1);
}

// A source read through its link still copies only a regular file, never waiting on a pipe.
TEST_F(CopyRegularFileTest, AFollowedSourceLinkCopiesOnlyARegularFile) {
  const std::string file = WriteFile("src/file", "bytes");
  const std::string pipe = Path("src/pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_directories(Path("src/folder"));
  fs::create_directories(Path("dst"));
  struct Case {
    std::string target;
    CopyOutcome outcome;
  } cases[] = {{file, CopyOutcome::kCopied},
               {pipe, CopyOutcome::kNotRegular},
               {Path("src/folder"), CopyOutcome::kNotRegular},
               {Path("src/none"), CopyOutcome::kMissing},
               {Path("src/loop"), CopyOutcome::kNotRegular}};
  fs::create_symlink(Path("src/loop"), Path("src/loop"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string link = Path("src/link");
    fs::remove(link);
    fs::create_symlink(c.target, link);
    EXPECT_EQ(CopyRegularFile(link, Path("dst/copy"), SourceLink::kFollowed).outcome, c.outcome);
    EXPECT_EQ(fs::exists(Path("dst/copy")), c.outcome == CopyOutcome::kCopied);
    if (c.outcome == CopyOutcome::kCopied) {
      EXPECT_EQ(ReadFile(Path("dst/copy")), "bytes");
    }
    fs::remove(Path("dst/copy"));
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A copy costs a block of memory, not the file: in a child whose data may grow by 32 MiB at
// most, a 256 MiB file (sparse) is copied.
TEST_F(CopyRegularFileTest, ACopyCostsABlockNotTheFile) {
  const std::string big = WriteFile("big", "");
  fs::resize_file(big, 256u << 20);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long data_kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmData:", 0) == 0) data_kb = std::stol(line.substr(7));
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(data_kb + (32 << 10)) << 10;
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(3);
    // Not a single piece of the file at once.
    if (::malloc(64u << 20) != nullptr) ::_exit(4);
    ::_exit(CopyRegularFile(big, big + ".copy").outcome == CopyOutcome::kCopied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(big + ".copy"), 256u << 20);
}
#endif

}  // namespace
