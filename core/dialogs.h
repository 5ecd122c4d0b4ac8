// The core never shows a window. Messages and the request to end go through this interface:
// the desktop implements it with message boxes, the background programs with log lines.
#pragma once

#include <string>

namespace tolbrin {

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A confirmation-type dialog with the single button OK.
  virtual void ConfirmOK(const std::string& text) = 0;
  // A plain message box.
  virtual void ShowMessage(const std::string& text) = 0;
  // The only Yes/No question of the system; background programs answer No.
  virtual bool AskYesNo(const std::string& text) = 0;
  // Ask the application to end: the caller goes on, the program ends when its loop runs.
  virtual void RequestTerminate() = 0;
};

// Background form: every message becomes a log line, nothing waits, no one answers Yes.
class LogDialogs : public IDialogs {
 public:
  void ConfirmOK(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  void RequestTerminate() override;
  bool TerminateRequested() const { return terminate_requested_; }

 private:
  bool terminate_requested_ = false;
};

// The process-wide dialogs; LogDialogs until a program or a test sets its own.
IDialogs& Dialogs();
// Sets the dialogs in use (not owned); nullptr goes back to the logging default.
void SetDialogs(IDialogs* dialogs);

}  // namespace tolbrin
