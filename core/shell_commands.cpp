/*
 * Runs external programs and turns what they print into text. Each TShell run goes through
 * platform::RunAndWait or RunDetached with its own options: time-out, interrupt, capture, working
 * folder or chunk callback. When asked, it copies the result flags into TRunInfo, and the numeric
 * runs give 0 when the program could not be started. Captured bytes pass through
 * DecodeChildOutput, which keeps well-formed UTF-8, drops NUL bytes and replaces broken sequences;
 * RunScript and RunScriptOnDesktop then also drop carriage returns. LaunchTask streams decoded
 * pieces to its callback and holds back a character cut between two reads. The other helpers split
 * command output into lines and fixed-width columns, list an archive's subfolders and wrap folder,
 * host and shortcut lookups.
 */
#include "core/shell_commands.h"

#include <filesystem>
#include <system_error>

#include "core/dialogs.h"
#include "core/text_ascii.h"
#include "core/win_shortcut.h"
#include "platform/file_tree.h"
#include "platform/process_runner.h"
#include "platform/shell_open.h"
#include "platform/special_folders.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

// Removes every carriage return, not only those before a line feed.
void RemoveCarriageReturns(std::string& s) {
  std::erase(s, '\r');
}

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of a well-formed sequence starting at i, or the length of its longest valid prefix
// (at least 1) as a negative number when it is broken or cut off.
int SequenceLength(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C2–DF take one continuation byte, E0–EF two and F0–F4 three; C0, C1, F5–FF and
  // stray continuation bytes are never a lead and give -1.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges after E0, ED, F0 and F4 reject overlong forms, surrogates
    // and values above U+10FFFF, as UTF-8 requires.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Example: "E2 82" at the end of s passes k=1 and returns -2 at k=2, so a caller skips both
    // bytes as one broken sequence.
    if (i + k >= s.size()) return -k;
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    bool ok = (k == 1) ? (d >= lo && d <= hi) : IsContinuation(d);
    if (!ok) return -k;
  }
  return need + 1;
}

// Bytes at the end of s that begin a sequence not yet complete (kept for the next chunk).
size_t IncompleteTail(const std::string& s) {
  // Walks back over at most three continuation bytes to a lead byte: a text ending in "E2 82"
  // gives 2 and "F0 90 80" gives 3, while a complete "E2 82 AC" or an ASCII last byte gives 0.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    size_t i = s.size() - back;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsContinuation(c)) continue;
    // A byte below C2 here is ASCII or a lead that never starts a valid sequence, so nothing is
    // held back.
    if (c < 0xC2) return 0;
    int len = SequenceLength(s, i);
    // Cut off exactly at the end: a prefix that may still be completed.
    if (len < 0 && static_cast<size_t>(-len) == back) return back;
    // A whole sequence, or one broken before the end, is left for the decoder to copy or replace.
    return 0;
  }
  return 0;
}

}  // namespace

// Turns the errno of a failed start into the number text shown in the ShellExecute error dialogs;
// any error not listed gives "0".
std::string ShellNumber(int error) {
  switch (error) {
    case ENOENT:
      return "2";
    case ENOTDIR:
      return "3";
    case EACCES:
    case EPERM:
      return "5";
    case ENOMEM:
      return "8";
    case ENOEXEC:
      return "11";
    default:
      return "0";
  }
}

namespace {

void Placeholder(const std::string& name) {
  Dialogs().ConfirmOK("ToDo: Cross Platform.\r\nTShell." + name);
}

// Copy(s, index, count) with 1-based index, clamped as the text functions of old did.
std::string CopyText(const std::string& s, long index, long count) {
  // Example: CopyText("abc", 0, 2) starts at 1 and gives "ab". An index past the end or a count of
  // 0 or less gives "", and substr stops a long count at the end.
  if (index < 1) index = 1;
  if (count <= 0 || index > static_cast<long>(s.size())) return "";
  return s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

// Gives the 1-based position of sub at or after offset, and 0 when it is not found, when sub is
// empty or when offset is outside 1..size.
int PosEx(const std::string& sub, const std::string& s, int offset) {
  if (offset < 1 || offset > static_cast<int>(s.size()) || sub.empty()) return 0;
  size_t p = s.find(sub, static_cast<size_t>(offset - 1));
  return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

}  // namespace

// Only a space leads to quoting, and an argument already starting with a double or single quote is
// left as it is. An empty argument never reaches front() because it holds no space.
std::string QuoteIfSpaces(const std::string& argument) {
  if (argument.find(' ') != std::string::npos && argument.front() != '"' &&
      argument.front() != '\'')
    return "\"" + argument + "\"";
  return argument;
}

// The program is always double-quoted; each argument is quoted only as QuoteIfSpaces decides.
std::string BuildCommandLine(const std::string& program, const TScriptArguments& arguments) {
  std::string line = "\"" + program + "\"";
  for (const auto& a : arguments) line += " " + QuoteIfSpaces(a);
  return line;
}

std::string DecodeChildOutput(std::string bytes) {
  // Sound text (the usual case) is kept in its own buffer: a second copy of a large output
  // would double what a run costs.
  bool nul = false;
  size_t i = 0;
  // The first pass only checks: it stops at the first broken sequence, leaving i there, and notes
  // whether any NUL byte was seen.
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      nul = nul || c == 0;
      ++i;
      continue;
    }
    int len = SequenceLength(bytes, i);
    if (len < 0) break;
    i += static_cast<size_t>(len);
  }
  // When the whole input is valid, NULs are erased only if one was seen and the same buffer is
  // returned.
  if (i == bytes.size()) {
    if (nul) std::erase(bytes, '\0');
    return bytes;
  }
  // Otherwise the checked prefix is copied without its NULs and the rest is rebuilt byte by byte.
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes, 0, i);
  std::erase(out, '\0');
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = SequenceLength(bytes, i);
    if (len > 0) {
      out.append(bytes, i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    } else {
      // A broken sequence becomes one replacement sequence and skips its longest valid prefix. For
      // example, "41 C3 28" gives 41, the replacement, then 28, because C3 followed by 28 returns
      // -1.
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

int TShell::RunScript(const std::string& sCommand, const TScriptArguments& sArguments,
                      std::string& stdOut, TRunTimeout timeout, TRunInfo* info) {
  // A program that could not start and one that exits with 0 both return 0; info, when given,
  // tells them apart.
  stdOut.clear();
  platform::RunOptions options;
  options.timeout = timeout;
  auto r = platform::RunAndWait(sCommand, sArguments, options);
  if (info)
    *info = TRunInfo{r.started,     r.timed_out,   r.output_overflow,
                     r.start_error, r.interrupted, r.term_signal};
  if (!r.started) return 0;
  stdOut = DecodeChildOutput(std::move(r.output));
  RemoveCarriageReturns(stdOut);
  return r.exit_code;
}

namespace {
// A waiting run kept as the child's bytes; standard error apart when `stdErr` is given.
int RunKeepingBytes(const std::string& sCommand, const TScriptArguments& sArguments,
                    std::string& stdOut, std::string* stdErr, TRunTimeout timeout, TRunInfo* info,
                    const platform::TInterrupt* interrupt) {
  stdOut.clear();
  if (stdErr) stdErr->clear();
  platform::RunOptions options;
  options.timeout = timeout;
  options.interrupt = interrupt;
  options.separate_error = stdErr != nullptr;
  auto r = platform::RunAndWait(sCommand, sArguments, options);
  if (info)
    *info = TRunInfo{r.started,     r.timed_out,   r.output_overflow,
                     r.start_error, r.interrupted, r.term_signal};
  if (!r.started) return 0;
  // Standard output keeps the child's bytes undecoded, with only the carriage returns removed;
  // standard error is passed on untouched.
  stdOut = std::move(r.output);
  RemoveCarriageReturns(stdOut);
  if (stdErr) *stdErr = std::move(r.error_output);
  return r.exit_code;
}
}  // namespace

int TShell::RunScriptBytes(const std::string& sCommand, const TScriptArguments& sArguments,
                           std::string& stdOut, TRunTimeout timeout, TRunInfo* info,
                           const platform::TInterrupt* interrupt) {
  return RunKeepingBytes(sCommand, sArguments, stdOut, nullptr, timeout, info, interrupt);
}

int TShell::RunScriptStreams(const std::string& sCommand, const TScriptArguments& sArguments,
                             std::string& stdOut, std::string& stdErr, TRunTimeout timeout,
                             TRunInfo* info, const platform::TInterrupt* interrupt) {
  return RunKeepingBytes(sCommand, sArguments, stdOut, &stdErr, timeout, info, interrupt);
}

int TShell::RunScriptOnDesktop(const std::string& sCommand, const TScriptArguments& sArguments,
                               std::string& stdOut) {
  stdOut.clear();
  auto r = platform::RunAndWait(sCommand, sArguments, platform::RunOptions{});
  // Runs with default options, so there is no time-out or interrupt. A failed start puts the
  // platform's error text in stdOut instead of leaving it empty.
  if (!r.started) {
    stdOut = platform::ErrorText(r.start_error);
    return 0;
  }
  stdOut = DecodeChildOutput(std::move(r.output));
  RemoveCarriageReturns(stdOut);
  return r.exit_code;
}

int TShell::RunApp(const std::string& sCommand, const TScriptArguments& sArguments,
                   TRunTimeout timeout, TRunInfo* info, const platform::TInterrupt* interrupt) {
  platform::RunOptions options;
  // Output is not captured, so the overflow flag in info is always false.
  options.capture = false;
  options.timeout = timeout;
  options.interrupt = interrupt;
  auto r = platform::RunAndWait(sCommand, sArguments, options);
  if (info)
    *info = TRunInfo{r.started, r.timed_out, false, r.start_error, r.interrupted, r.term_signal};
  return r.started ? r.exit_code : 0;
}

int TShell::RunScriptAsync(const std::string& sCommand, const TScriptArguments& sArguments,
                           bool /*bShow*/) {
  // bShow is ignored. The result is kStillActive while the detached child still runs, its exit
  // code once it has ended, and 0 when it never started.
  auto r = platform::RunDetached(sCommand, sArguments);
  if (!r.started) return 0;
  return r.still_running ? kStillActive : r.exit_code;
}

int TShell::LaunchTask(const std::string& sCommand, const std::string& sCurrentDirectory,
                       const TScriptArguments& sArguments, const TLaunchProcedure& CallBack) {
  platform::RunOptions options;
  options.current_directory = Trim(sCurrentDirectory);
  // Pieces are handed on as they come, but a character split between two reads is held back
  // until it is whole.
  std::string pending;
  options.on_chunk = [&](std::string_view chunk) {
    pending.append(chunk);
    // Example: a chunk ending in "E2 82" keeps those two bytes in pending, and a next chunk
    // starting with "AC" completes the character before it is decoded.
    size_t keep = IncompleteTail(pending);
    std::string text = DecodeChildOutput(pending.substr(0, pending.size() - keep));
    pending.erase(0, pending.size() - keep);
    // Pieces that decode to nothing are not passed on, and unlike RunScript, carriage returns are
    // kept.
    if (!text.empty() && CallBack) CallBack(text);
  };
  auto r = platform::RunAndWait(sCommand, sArguments, options);
  // Bytes still held after the child has ended can never be completed; they are decoded as they
  // are and come out as a replacement sequence.
  if (!pending.empty() && CallBack) CallBack(DecodeChildOutput(pending));
  return r.started ? r.exit_code : 0;
}

int TShell::RunTask(const std::string& sCommand, const std::string& sCurrentDirectory,
                    const TScriptArguments& sArguments, std::string& stdOut) {
  stdOut.clear();
  platform::RunOptions options;
  options.current_directory = Trim(sCurrentDirectory);
  auto r = platform::RunAndWait(sCommand, sArguments, options);
  if (!r.started) return 0;
  // Decoded like RunScript, but with no time-out and with carriage returns kept.
  stdOut = DecodeChildOutput(std::move(r.output));
  return r.exit_code;
}

void TShell::Open(const std::string& sCommand) {
  platform::ShellOpen(sCommand);
}

bool TShell::ShellExecuteOpen(const std::string& sCommand, const TScriptArguments& sParameters,
                              const std::string& sDirectory) {
  // Runs detached without waiting; only a failed start is reported, in a dialog with ShellNumber's
  // code.
  auto r = platform::RunDetached(sCommand, sParameters, sDirectory);
  if (r.started) return true;
  Dialogs().ShowMessage("ShellExecute Error: " + ShellNumber(r.start_error));
  return false;
}

bool TShell::ShellExecuteExOpen(const std::string& sCommand, const TScriptArguments& sParameters) {
  platform::RunOptions options;
  options.capture = false;
  // The call waits for the program, but only whether it started is returned; its exit code is
  // dropped.
  return platform::RunAndWait(sCommand, sParameters, options).started;
}

bool TShell::ShellExecuteOpenAndWait(const std::string& sCommand, const TScriptArguments& sParameters,
                                     const std::string& sDirectory, int& exitCode) {
  platform::RunOptions options;
  options.capture = false;
  options.current_directory = sDirectory;
  auto r = platform::RunAndWait(sCommand, sParameters, options);
  // exitCode is taken from the result before the start is checked, so it is written even when the
  // program never started.
  exitCode = r.exit_code;
  if (r.started) return true;
  Dialogs().ShowMessage("ShellExecute Error: " + ShellNumber(r.start_error));
  return false;
}

std::string TShell::GetShellFolder(int CSIDLFolder) {
  return platform::ShellFolder(CSIDLFolder);
}

std::string TShell::NetworkShortcutTarget(const std::string& sPath) {
  if (sPath.empty()) return "";
  TWinShortcut link;
  link.SetShortcutPath(sPath);
  link.SetShortcutFileName("target.lnk");
  link.OpenShortcut();
  // Reads the shortcut file "target.lnk" inside the folder sPath and prefers its target, falling
  // back to its description when the target is empty.
  return Trim(link.Target().empty() ? link.Description() : link.Target());
}

std::string TShell::GetTempFolder() {
  return platform::TemporaryFolder();
}

std::string TShell::GetComputerName() {
  return platform::HostName();
}

std::string TShell::myGetVolumeInformation(const std::string& sPath) {
  std::string folder = sPath;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  (void)platform::QueryVolume(folder);
  return "";
}

std::vector<std::string> TShell::EnumerateHostFolders(const std::string& sArchive) {
  std::vector<std::string> names;
  if (sArchive.empty()) return names;
  std::string folder = sArchive;
  if (folder.back() != '/') folder += '/';
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An empty or unreadable archive folder gives an empty list, and an error while iterating ends
  // the list with what was gathered so far.
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name == "." || name == "..") continue;
    std::string lower = LowerCase(name);
    // Names are compared in lower case, so ".DS_Store", "x.LCK" or "y.Metadata" are skipped
    // whatever their case, even when they are folders.
    if (lower == ".ds_store") continue;
    size_t dot = lower.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lower.substr(dot);
    if (ext == ".lck" || ext == ".metadata") continue;
    std::error_code dir_ec;
    // Only folders are kept; an entry whose type can't be found is skipped.
    if (!it->is_directory(dir_ec)) continue;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> TShell::StringLinesToStringList(const std::string& Str) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Splits on LF only: "a\n\nb\n" gives "a", "", "b". A final empty piece is not added, an empty
  // text gives no lines, and CRs stay in the lines.
  for (;;) {
    size_t nl = Str.find('\n', pos);
    if (nl == std::string::npos) {
      if (pos < Str.size()) lines.push_back(Str.substr(pos));
      break;
    }
    lines.push_back(Str.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TColumnStarts TShell::FindColumnStarts(const std::string& header, const std::string& lastTitle) {
  std::string h = header;
  size_t at = LowerCase(h).find(LowerCase(lastTitle));
  // The first blank inside the last title becomes '-', so a two-word title such as "Mounted on" is
  // split off as one column title.
  if (at != std::string::npos && !lastTitle.empty()) {
    size_t blank = h.find(' ', at);
    if (blank != std::string::npos && blank < at + lastTitle.size()) h[blank] = '-';
  }
  std::vector<std::string> titles;
  std::string rest = std::string(TrimLeftView(h));
  while (!rest.empty()) {
    size_t blank = rest.find(' ');
    if (blank == std::string::npos) {
      titles.push_back(rest);
      break;
    }
    titles.push_back(rest.substr(0, blank));
    rest = std::string(TrimLeftView(rest.substr(blank)));
  }
  TColumnStarts starts;
  int offset = 1;
  // Example: "Filesystem  Size Mounted on" gives titles Filesystem, Size, Mounted-on and starts 1,
  // 13, 18. Each search begins at the previous start, and a title not found gives 0, which makes
  // every later start 0 too.
  for (const auto& t : titles) {
    int p = PosEx(t, h, offset);
    starts.push_back(p);
    offset = p;
  }
  return starts;
}

int TShell::BackToWordStart(const std::string& line, int p) {
  // A position beyond the line counts as standing behind a blank.
  while (p > 1 && p - 1 <= static_cast<int>(line.size()) && line[static_cast<size_t>(p - 2)] != ' ')
    --p;
  return p;
}

TColumns TShell::StringListToColumns(const std::vector<std::string>& sData, bool bMixedAlignment) {
  TColumns rows;
  if (sData.empty()) return rows;
  // Column starts come from the first line, which is itself split as well, so rows[0] holds the
  // titles.
  TColumnStarts starts = FindColumnStarts(sData.front(), "Mounted on");
  const size_t n = starts.size();
  for (const std::string& line : sData) {
    std::vector<std::string> cells;
    for (size_t j = 0; j < n; ++j) {
      // With mixed alignment both ends of a cell move back to a word start, so a value that begins
      // left of its title is not cut.
      int start = bMixedAlignment ? BackToWordStart(line, starts[j]) : starts[j];
      std::string cell;
      if (j + 1 == n) {
        // The last column takes the rest of the line; a cell starting past the line's end is
        // empty.
        cell = CopyText(line, start, static_cast<long>(line.size()) + 1);
      } else {
        int end = bMixedAlignment ? BackToWordStart(line, starts[j + 1]) : starts[j + 1];
        cell = CopyText(line, start, end - start);
      }
      cells.push_back(Trim(cell));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

void TShell::OpenLinkInDefaultBrowser(const std::string& /*Link*/) {
  Placeholder("OpenLinkInDefaultBrowser");
}

int TShell::RunCmd(const std::string& /*sCommand*/, const TScriptArguments& /*sArguments*/,
                   std::string& stdOut) {
  stdOut.clear();
  Placeholder("RunCmd");
  return 0;
}

void TShell::ExecuteAndWait(const std::string& /*FileName*/, const TScriptArguments& /*Parameters*/,
                            const std::string& /*Directory*/, const std::string& /*InputText*/,
                            std::string& OutputText, std::string& ErrorText) {
  OutputText.clear();
  ErrorText.clear();
  Placeholder("ExecuteAndWait");
}

}  // namespace tolbrin
