// The desktop's dialogs: every message of the core is a modal message box.
#pragma once

#include "core/dialogs.h"

namespace tolbrin {

class QtDialogs : public IDialogs {
 public:
  void ConfirmOK(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  // Yes is the default button.
  bool AskYesNo(const std::string& text) override;
  // Quits the event loop; before the loop runs, the program block reads TerminateRequested.
  void RequestTerminate() override;
  bool TerminateRequested() const { return terminate_requested_; }

 private:
  bool terminate_requested_ = false;
};

}  // namespace tolbrin
