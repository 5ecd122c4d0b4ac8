// Every child process of the system starts here, and documents and web pages open here.
// Children always get an argument vector; the quoted command-line text is built only for logs
// and tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolbrin::platform {
class TInterrupt;
}

namespace tolbrin {

// The child's arguments in order, without the program path.
using TScriptArguments = std::vector<std::string>;
// Receives each piece of output as it arrives.
using TLaunchProcedure = std::function<void(const std::string&)>;
// Rows of cells of a fixed-width table.
using TColumns = std::vector<std::vector<std::string>>;
// 1-based character positions where the columns of a header begin.
using TColumnStarts = std::vector<int>;
// Bound of a waiting runner; zero waits without limit.
using TRunTimeout = std::chrono::milliseconds;

// The exit code a non-waiting run reports while its child still runs.
inline constexpr int kStillActive = 259;

// Wraps an argument that holds a blank in double quotes, unless it begins with a double or
// single quote. Nothing is escaped.
std::string QuoteIfSpaces(const std::string& argument);
// "\"program\"" followed by " " + QuoteIfSpaces(argument) for each argument.
std::string BuildCommandLine(const std::string& program, const TScriptArguments& arguments);
// Child output as text: NUL bytes dropped, invalid UTF-8 replaced by U+FFFD. Applied once to
// all bytes of a run, so a character split between two reads stays whole. Sound UTF-8 keeps
// its buffer (pass the bytes with std::move to save the copy).
std::string DecodeChildOutput(std::string bytes);

// Tells how a waiting run ended, for callers that must log a time-out.
struct TRunInfo {
  bool started = false;
  bool timedOut = false;
  // The child printed more than platform::kMaxRunOutput bytes and was killed like a time-out.
  bool tooMuchOutput = false;
  // Why the child could not be started (an errno value), 0 when it was.
  int startError = 0;
  // The interrupt was raised during the run and the child was killed.
  bool interrupted = false;
  // The signal that ended the child by itself; 0 when it exited or we killed it.
  int signal = 0;
};

// The number the shell of old gave for a program that could not be started ("2": not found).
std::string ShellNumber(int error);

class TShell {
 public:
  TShell() = delete;

  // Waits for the child; stdOut = its output and error together, carriage returns removed.
  // A child that can't be started gives 0 and "". On time-out, or when it prints more than
  // platform::kMaxRunOutput bytes, the child (and its process group) is killed, stdOut is ""
  // and the result is 128 + SIGKILL.
  static int RunScript(const std::string& sCommand, const TScriptArguments& sArguments,
                       std::string& stdOut, TRunTimeout timeout = TRunTimeout::zero(),
                       TRunInfo* info = nullptr);
  // As RunScript, but stdOut holds the child's bytes as they came (only carriage returns
  // removed): for answers that are matched against paths, which are bytes on Linux. Decode
  // with DecodeChildOutput where the text is shown.
  // A raised `interrupt` ends the run as a time-out does (info->interrupted).
  static int RunScriptBytes(const std::string& sCommand, const TScriptArguments& sArguments,
                            std::string& stdOut, TRunTimeout timeout = TRunTimeout::zero(),
                            TRunInfo* info = nullptr,
                            const platform::TInterrupt* interrupt = nullptr);
  // As RunScriptBytes, with standard error apart: stdOut holds only what the child wrote on
  // standard output (carriage returns removed), stdErr what it wrote on standard error (as it
  // came). For answers that a warning on standard error must not spoil.
  static int RunScriptStreams(const std::string& sCommand, const TScriptArguments& sArguments,
                              std::string& stdOut, std::string& stdErr,
                              TRunTimeout timeout = TRunTimeout::zero(), TRunInfo* info = nullptr,
                              const platform::TInterrupt* interrupt = nullptr);
  // As RunScript; a failed start gives 0 with the system's text for the failure in stdOut.
  static int RunScriptOnDesktop(const std::string& sCommand, const TScriptArguments& sArguments,
                                std::string& stdOut);
  // Waits for the child; its output goes nowhere. On time-out only the child is killed (what
  // it started may share its process group) and the result is 128 + SIGKILL.
  static int RunApp(const std::string& sCommand, const TScriptArguments& sArguments,
                    TRunTimeout timeout = TRunTimeout::zero(), TRunInfo* info = nullptr,
                    const platform::TInterrupt* interrupt = nullptr);
  // Does not wait: kStillActive while the child runs (the usual case), else its exit code;
  // 0 when it could not be started. The child gets /dev/null for 0, 1 and 2. bShow has no
  // meaning here (no window states).
  static int RunScriptAsync(const std::string& sCommand, const TScriptArguments& sArguments,
                            bool bShow);
  // Waits; hands each piece of output to CallBack as it arrives (carriage returns kept).
  static int LaunchTask(const std::string& sCommand, const std::string& sCurrentDirectory,
                        const TScriptArguments& sArguments, const TLaunchProcedure& CallBack);
  // Waits; stdOut keeps carriage returns. The folder is trimmed; empty means the caller's.
  static int RunTask(const std::string& sCommand, const std::string& sCurrentDirectory,
                     const TScriptArguments& sArguments, std::string& stdOut);

  // Opens a document, folder or web address with the desktop's handler; the result is ignored.
  static void Open(const std::string& sCommand);
  // Starts sCommand with its arguments in sDirectory without waiting. When it can't be started,
  // shows "ShellExecute Error: " + the shell's number and gives false.
  static bool ShellExecuteOpen(const std::string& sCommand, const TScriptArguments& sParameters,
                               const std::string& sDirectory);
  // Starts sCommand and waits for it to end; true when it could be started.
  static bool ShellExecuteExOpen(const std::string& sCommand, const TScriptArguments& sParameters);
  // ShellExecuteOpen that waits for the child to end: "ShellExecute Error: " + the shell's number
  // and false when it can't be started; otherwise true with its exit code in exitCode.
  static bool ShellExecuteOpenAndWait(const std::string& sCommand, const TScriptArguments& sParameters,
                                      const std::string& sDirectory, int& exitCode);

  // Folder with a trailing '/', or "" (identifiers in platform/special_folders.h).
  static std::string GetShellFolder(int CSIDLFolder);
  static std::string GetTempFolder();
  static std::string GetComputerName();
  // Queries the volume and gives "" whatever it found, as before.
  static std::string myGetVolumeInformation(const std::string& sPath);
  // Target of the link "target.lnk" in folder sPath (its description when the target is
  // empty), trimmed; "" for an empty sPath. A link that can't be read throws std::system_error.
  static std::string NetworkShortcutTarget(const std::string& sPath);

  // Names of the sub-folders of sArchive, except ".lck"/".metadata" folders and ".DS_Store".
  static std::vector<std::string> EnumerateHostFolders(const std::string& sArchive);
  // Lines split at line feeds; carriage returns stay; a trailing empty piece is dropped.
  static std::vector<std::string> StringLinesToStringList(const std::string& Str);
  // Cells of a fixed-width table whose first line is the header (last title "Mounted on").
  static TColumns StringListToColumns(const std::vector<std::string>& sData, bool bMixedAlignment);
  static TColumnStarts FindColumnStarts(const std::string& header, const std::string& lastTitle);
  static int BackToWordStart(const std::string& line, int p);

  // Placeholders: they start nothing and say so through the dialogs.
  static void OpenLinkInDefaultBrowser(const std::string& Link);
  static int RunCmd(const std::string& sCommand, const TScriptArguments& sArguments,
                    std::string& stdOut);
  static void ExecuteAndWait(const std::string& FileName, const TScriptArguments& Parameters,
                             const std::string& Directory, const std::string& InputText,
                             std::string& OutputText, std::string& ErrorText);
};

}  // namespace tolbrin
