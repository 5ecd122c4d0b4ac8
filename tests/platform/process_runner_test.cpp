#include "platform/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/interrupt.h"
#include "support/sandbox.h"

using namespace tolbrin::platform;
using namespace std::chrono_literals;

namespace {

const std::string kChild = TOLBRIN_TESTCHILD;

RunResult RunChild(std::vector<std::string> args, RunOptions options = {}) {
  return RunAndWait(kChild, args, options);
}

// Waits (bounded) until the process is gone for good: a zombie still answers kill(pid, 0).
bool VanishesWithin(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

RunOptions InFolder(const std::string& folder) {
  RunOptions options;
  options.current_directory = folder;
  return options;
}

class ProcessRunnerTest : public tolbrin::test::Sandbox {};

TEST_F(ProcessRunnerTest, OutputAndErrorShareOnePipeInWriteOrder) {
  auto r = RunChild({"out:a", "err:b", "out:c\\r\\n", "exit:3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "abc\r\n");
}

// Standard error apart: each stream gathered by itself. A child that fills one pipe while we
// would wait on the other never blocks, and both count towards the bound.
TEST_F(ProcessRunnerTest, ErrorApartIsGatheredBySelf) {
  RunOptions apart;
  apart.separate_error = true;
  apart.timeout = 60s;
  auto r = RunChild({"err:warning\\n", "out:a", "err:b", "out:c\\r\\n", "exit:3"}, apart);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "ac\r\n");
  EXPECT_EQ(r.error_output, "warning\nb");

  // Far more than a pipe holds on standard error before the answer, and after it.
  auto full = RunChild({"bigerr:300000", "out:answer", "bigerr:300000", "big:300000"}, apart);
  EXPECT_FALSE(full.timed_out);
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_EQ(full.error_output, std::string(600000, 'e'));
  EXPECT_EQ(full.output, "answer" + std::string(300000, 'x'));

  apart.max_output = 4096;
  auto over = RunChild({"out:answer", "bigerr:50000000"}, apart);
  EXPECT_TRUE(over.output_overflow);
  EXPECT_EQ(over.output, "");
  EXPECT_EQ(over.error_output, "");
  EXPECT_EQ(over.exit_code, 128 + SIGKILL);

  // Without it, nothing changes: one pipe in write order.
  auto merged = RunChild({"err:warning\\n", "out:a"});
  EXPECT_EQ(merged.output, "warning\na");
  EXPECT_EQ(merged.error_output, "");
}

TEST_F(ProcessRunnerTest, ErrorApartEndsOnTimeOutAndInterrupt) {
  RunOptions apart;
  apart.separate_error = true;
  apart.timeout = 300ms;
  // The answer is out and standard error stays open: the run still ends at its bound.
  auto r = RunChild({"out:answer", "err:half", "sleep:30000"}, apart);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "");
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);

  TInterrupt interrupt;
  apart.timeout = 0ms;
  apart.interrupt = &interrupt;
  const std::string pidfile = Path("apart.pid");
  std::thread raiser([&] {
    // Once the child runs.
    for (int i = 0; i < 2000 && !std::filesystem::exists(pidfile); ++i)
      std::this_thread::sleep_for(5ms);
    interrupt.Raise();
  });
  auto stopped = RunChild({"pidfile:" + pidfile, "err:half", "sleep:30000"}, apart);
  raiser.join();
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_EQ(stopped.exit_code, 128 + SIGKILL);
}

TEST_F(ProcessRunnerTest, ChildGetsOnlyStandardDescriptorsAndEmptyInput) {
  // A descriptor the caller leaves inheritable must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto r = RunChild({"fds", "stdin"});
  ::close(leaky);
  EXPECT_EQ(r.output, "fds: 0 1 2\nstdin:0\n");
}

TEST_F(ProcessRunnerTest, ArgumentsPassUntouched) {
  auto r = RunChild({"args", "with blank", "\"quoted\"", "", "$HOME;`x`", "ünï"});
  EXPECT_EQ(r.output, "[args][with blank][\"quoted\"][][$HOME;`x`][ünï]\n");
}

TEST_F(ProcessRunnerTest, ExitStatusTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    int signal;  // a child killed by a signal tells apart from one that exits with 128 + n
  } cases[] = {{{"exit:0"}, 0, 0},
               {{"exit:255"}, 255, 0},
               {{"exit:137"}, 137, 0},
               {{"signal:15"}, 128 + SIGTERM, SIGTERM},
               {{"signal:9"}, 128 + SIGKILL, SIGKILL}};
  for (const auto& c : cases) {
    for (bool capture : {true, false}) {
      RunOptions options;
      options.capture = capture;
      auto r = RunChild(c.args, options);
      EXPECT_EQ(r.exit_code, c.code) << c.args[0];
      EXPECT_EQ(r.term_signal, c.signal) << c.args[0];
    }
  }
}

// A raised interrupt ends the run at once, with or without captured output, whether it came
// before the child started or while it ran; the child does not outlive it.
TEST_F(ProcessRunnerTest, InterruptEndsTheRun) {
  for (bool capture : {true, false}) {
    for (bool before : {true, false}) {
      TInterrupt interrupt;
      const std::string pidfile = Path("interrupted.pid");
      std::filesystem::remove(pidfile);
      if (before) interrupt.Raise();
      std::thread raiser([&] {
        if (before) return;
        // Once the child runs.
        for (int i = 0; i < 2000 && !std::filesystem::exists(pidfile); ++i)
          std::this_thread::sleep_for(5ms);
        interrupt.Raise();
      });
      RunOptions options;
      options.capture = capture;
      options.interrupt = &interrupt;
      auto start = std::chrono::steady_clock::now();
      auto r = RunChild({"pidfile:" + pidfile, "out:partial", "sleep:30000"}, options);
      raiser.join();
      EXPECT_TRUE(r.interrupted) << capture << before;
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 128 + SIGKILL);
      EXPECT_EQ(r.term_signal, 0);
      EXPECT_EQ(r.output, "");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      int pid = 0;
      std::ifstream(pidfile) >> pid;
      if (pid > 0) {
        EXPECT_TRUE(VanishesWithin(pid, 1s));
      }
    }
  }
  // Not raised: the run ends as it would without one.
  TInterrupt quiet;
  RunOptions options;
  options.interrupt = &quiet;
  auto r = RunChild({"out:ok", "exit:4"}, options);
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.output, "ok");
}

TEST(InterruptTest, RaiseClearAndWait) {
  TInterrupt interrupt;
  EXPECT_FALSE(interrupt.Raised());
  EXPECT_FALSE(interrupt.WaitFor(0));
  std::thread raiser([&] { interrupt.Raise(); });
  // Ends as soon as it is raised, far from the limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(interrupt.WaitFor(60000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  raiser.join();
  EXPECT_TRUE(interrupt.Raised());
  interrupt.Raise();
  interrupt.Clear();
  EXPECT_FALSE(interrupt.Raised());
  EXPECT_FALSE(interrupt.WaitFor(1));
}

TEST_F(ProcessRunnerTest, MissingProgramIsAFailedStart) {
  auto r = RunAndWait(Path("no/such/program"), {}, {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, ENOENT);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  auto bad_dir = RunChild({"cwd"}, InFolder(Path("missing")));
  EXPECT_FALSE(bad_dir.started);
}

TEST_F(ProcessRunnerTest, LargeOutputIsReadWhole) {
  std::string pieces;
  RunOptions options;
  options.on_chunk = [&](std::string_view c) { pieces.append(c); };
  auto r = RunChild({"big:300000", "out:end"}, options);
  EXPECT_EQ(r.output.size(), 300003u);
  EXPECT_EQ(r.output.substr(300000), "end");
  EXPECT_EQ(pieces, r.output);
}

TEST_F(ProcessRunnerTest, OutputPastTheBoundKillsTheRun) {
  RunOptions options;
  options.max_output = 4096;
  // Far more than the bound; a runner without one would gather all of it.
  auto r = RunChild({"big:50000000", "out:end"}, options);
  EXPECT_TRUE(r.output_overflow);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);

  auto fits = RunChild({"big:4096"}, options);
  EXPECT_FALSE(fits.output_overflow);
  EXPECT_EQ(fits.output.size(), 4096u);

  // Output handed on piece by piece is not cut: only what is gathered stops at the bound.
  size_t seen = 0;
  options.on_chunk = [&](std::string_view c) { seen += c.size(); };
  auto streamed = RunChild({"big:300000", "exit:3"}, options);
  EXPECT_FALSE(streamed.output_overflow);
  EXPECT_EQ(seen, 300000u);
  EXPECT_EQ(streamed.output.size(), 4096u);
  EXPECT_EQ(streamed.exit_code, 3);
}

// exec would end the text at the NUL: the child would get another path than the caller holds.
TEST_F(ProcessRunnerTest, NulInProgramArgumentOrFolderStartsNothing) {
  const std::string nul("\0", 1);
  const std::string pidfile = Path("ran.pid");
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
    std::string folder;
  } cases[] = {
      {"argument", kChild, {"pidfile:" + pidfile + nul + ".other"}, ""},
      {"program", kChild + nul + "x", {"pidfile:" + pidfile}, ""},
      {"folder", kChild, {"pidfile:" + pidfile}, root_.string() + nul + "x"},
  };
  for (const auto& c : cases) {
    auto r = RunAndWait(c.program, c.args, InFolder(c.folder));
    EXPECT_FALSE(r.started) << c.name;
    EXPECT_EQ(r.start_error, EINVAL) << c.name;
    auto d = RunDetached(c.program, c.args, c.folder);
    EXPECT_FALSE(d.started) << c.name;
    EXPECT_EQ(d.start_error, EINVAL) << c.name;
  }
  std::this_thread::sleep_for(100ms);  // a detached child that wrongly ran has written by now
  EXPECT_FALSE(std::filesystem::exists(pidfile));
}

TEST_F(ProcessRunnerTest, CurrentDirectory) {
  auto r = RunChild({"cwd"}, InFolder(root_.string()));
  EXPECT_EQ(r.output, root_.string() + "\n");
}

TEST_F(ProcessRunnerTest, GrandchildHoldingThePipeIsReadToItsEnd) {
  auto r = RunChild({"out:early ", "grandchild:300:late"});
  EXPECT_EQ(r.output, "early late");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(ProcessRunnerTest, BoundedWaitKillsChildAndGrandchildren) {
  std::string pidfile = Path("grandchild.pid");
  auto start = std::chrono::steady_clock::now();
  RunOptions options;
  options.timeout = 300ms;
  // The grandchild keeps the pipe open long after its parent ended.
  auto r = RunChild({"out:partial", "grandchild:30000:never"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "") << "output of a killed run is not trusted";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto r2 = RunChild({"pidfile:" + pidfile, "sleep:30000"}, options);
  EXPECT_TRUE(r2.timed_out);
  EXPECT_EQ(r2.exit_code, 128 + SIGKILL);
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(VanishesWithin(pid, 1s));
}

// An interrupt raised from another thread ends a run at once, whether it has a time-out or
// not, with the child and the grandchildren that hold its pipe killed and reaped.
TEST_F(ProcessRunnerTest, InterruptEndsTheRunAndItsGroup) {
  for (auto timeout : {0ms, 600000ms}) {
    std::string pidfile = Path("interrupted-group.pid");
    std::filesystem::remove(pidfile);
    TInterrupt interrupt;
    RunOptions options;
    options.timeout = timeout;
    options.interrupt = &interrupt;
    RunResult r;
    std::thread run([&] {
      r = RunChild({"pidfile:" + pidfile, "out:partial", "grandchild:600000:never", "sleep:600000"},
                   options);
    });
    while (!std::filesystem::exists(pidfile)) std::this_thread::sleep_for(5ms);
    interrupt.Raise();
    run.join();
    EXPECT_TRUE(r.interrupted) << timeout.count();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    EXPECT_EQ(r.output, "");
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(VanishesWithin(pid, 1s));
  }
}

TEST_F(ProcessRunnerTest, TimeoutNotReachedKeepsResult) {
  RunOptions options;
  options.timeout = 20s;
  auto r = RunChild({"out:ok", "exit:4"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(r.exit_code, 4);
}

TEST_F(ProcessRunnerTest, DetachedChildRunsOnAndIsReaped) {
  auto r = RunDetached(kChild, {"sleep:200"});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.still_running);
  EXPECT_TRUE(VanishesWithin(r.pid, 5s)) << "left as a zombie";
}

TEST_F(ProcessRunnerTest, DetachedChildGetsDevNull) {
  // Its output would otherwise land in the test's own output; the file proves it ran.
  std::string pidfile = Path("d.pid");
  auto r = RunDetached(kChild, {"fds", "pidfile:" + pidfile});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(VanishesWithin(r.pid, 5s));
  EXPECT_FALSE(Sandbox::ReadFile(pidfile).empty());
  auto missing = RunDetached(Path("nothing"), {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, ENOENT);
}

}  // namespace
