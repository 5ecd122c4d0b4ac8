// Test fixtures shared by every test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/sleeper.h"

namespace tolbrin::test {

// Records every message; AskYesNo answers `yes_answer`.
class RecordingDialogs : public IDialogs {
 public:
  void ConfirmOK(const std::string& text) override { confirms.push_back(text); }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  bool AskYesNo(const std::string& text) override {
    questions.push_back(text);
    return yes_answer;
  }
  void RequestTerminate() override { ++terminate_requests; }

  std::vector<std::string> confirms, messages, questions;
  int terminate_requests = 0;
  bool yes_answer = false;
};

// A private temporary folder: HOME, XDG_* and TOLBRIN_SYSROOT point into it while it lives, the
// start-up globals are reset, and the dialogs record what they were asked to show. Usable outside
// GoogleTest (the window tests).
class SandboxEnv {
 public:
  SandboxEnv();
  ~SandboxEnv();
  SandboxEnv(const SandboxEnv&) = delete;
  SandboxEnv& operator=(const SandboxEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  RecordingDialogs& dialogs() { return dialogs_; }
  // Absolute path inside the sandbox ("a/b" -> "<root>/a/b").
  std::string Path(const std::string& relative) const;
  // Writes a file (parents created) and returns its absolute path.
  std::string WriteFile(const std::string& relative, const std::string& contents) const;

 private:
  std::filesystem::path root_;
  RecordingDialogs dialogs_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// The same for one GoogleTest case.
class Sandbox : public ::testing::Test {
 public:
  // Whole file or "" when missing.
  static std::string ReadFile(const std::string& path);

 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& relative) const { return env_->Path(relative); }
  std::string WriteFile(const std::string& relative, const std::string& contents) const {
    return env_->WriteFile(relative, contents);
  }
  // Log lines go where the service writes them, into logs/ of the sandbox; gives the log's path.
  std::string LogAsService() const;
  std::filesystem::path root_;
  RecordingDialogs* dialogs_ = nullptr;

 private:
  std::unique_ptr<SandboxEnv> env_;
};

// Counts waits instead of sleeping; an optional hook runs at each wait.
class FakeSleeper : public ISleeper {
 public:
  void Sleep(int milliseconds) override {
    sleeps.push_back(milliseconds);
    if (on_sleep) on_sleep(static_cast<int>(sleeps.size()));
  }
  long long TotalMs() const {
    long long t = 0;
    for (int s : sleeps) t += s;
    return t;
  }
  std::vector<int> sleeps;
  std::function<void(int)> on_sleep;
};

// Lines of a log file with the timestamp (" yyyy-mm-dd hh:nn:ss.zzz ") cut off; lines without
// one (the first line, continuation lines) are kept whole. CR LF ends are removed.
std::vector<std::string> LogLines(const std::string& path);

}  // namespace tolbrin::test
