/*
 * Background programs use these dialogs: every message becomes a log line and every question is
 * answered No; Dialogs() returns the installed dialogs or this default.
 */
#include "core/dialogs.h"

#include "core/log_writer.h"

namespace tolbrin {

void LogDialogs::ConfirmOK(const std::string& text) { LogMessage(text); }
void LogDialogs::ShowMessage(const std::string& text) { LogMessage(text); }
bool LogDialogs::AskYesNo(const std::string& text) {
  LogMessage(text);
  return false;
}
// Only sets the flag; the program must check TerminateRequested to actually end.
void LogDialogs::RequestTerminate() { terminate_requested_ = true; }

namespace {
LogDialogs g_log_dialogs;
IDialogs* g_dialogs = nullptr;
}  // namespace

IDialogs& Dialogs() { return g_dialogs ? *g_dialogs : g_log_dialogs; }
void SetDialogs(IDialogs* dialogs) { g_dialogs = dialogs; }

}  // namespace tolbrin
