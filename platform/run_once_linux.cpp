/*
 * Keeps one-shot autostart entries as desktop files in the account's autostart folder.
 * WriteRunOnce writes an Exec line that runs /bin/sh with a fixed script, with the entry path and
 * the program as separate quoted arguments, plus the caller's data escaped under X-RunOnce-Data.
 * ReadRunOnce finds that key in the [Desktop Entry] group and undoes the escaping, so the data
 * comes back unchanged. Both take the path from EntryPath, which refuses unusable names.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/files.h"
#include "platform/run_once.h"

namespace fs = std::filesystem;

namespace tolbrin::platform {

namespace {

// WriteRunOnce stores the data under this key and ReadRunOnce looks it up by it.
constexpr char kDataKey[] = "X-RunOnce-Data";
// $0 is the entry, "$@" the command: the entry is gone before the command runs, and a command
// whose entry cannot be removed does not run (so it never runs at every logon).
constexpr char kScript[] = "rm -f -- \"$0\" && exec \"$@\"";

std::string HomeFolder() {
  // An empty HOME counts as unset, and the effective user's passwd entry is tried next.
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return pw.pw_dir;
  return "";
}

// Refuses names that would leave the folder or split a line: '/', '.', '..', line breaks, NUL.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string::npos;
}

std::string EntryPath(const std::string& name) {
  std::string folder = RunOnceFolder();
  if (folder.empty() || !ValidName(name)) return "";
  return folder + name + ".desktop";
}

// The escapes of a desktop-entry string value.
std::string EscapeString(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Blanks at either end would be taken for padding around the value.
        out += (i == 0 || i + 1 == s.size()) ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A trailing lone backslash is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 's':
        out += ' ';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps its backslash.
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// One Exec argument: always quoted; '"', '`', '$' and '\' escaped inside, '%' doubled.
std::string QuoteArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // Doubling '%' keeps it from being read as a field code such as %f.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RunOnceFolder() {
  std::string home = HomeFolder();
  if (home.empty()) return "";
  if (home.back() != '/') home += '/';
  return home + ".config/autostart/";
}

std::string RunOnceProgram(const std::string& data) {
  // Both ends must hold a quote: /opt/a b enclosed in quotes gives /opt/a b, while a lone leading
  // quote stays.
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"')
    return data.substr(1, data.size() - 2);
  return data;
}

std::string RunOnceExecLine(const std::string& entry_path, const std::vector<std::string>& argv) {
  // As arguments after the -c script, the entry path becomes $0 and argv becomes "$@", so none of
  // it is parsed as shell text.
  std::string line = QuoteArg("/bin/sh") + " " + QuoteArg("-c") + " " + QuoteArg(kScript) + " " +
                     QuoteArg(entry_path);
  for (const std::string& arg : argv) line += " " + QuoteArg(arg);
  // Quoting comes first and string escapes after: the argument a\b becomes "a\\b", then "a\\\\b"
  // in the file.
  return EscapeString(line);
}

std::string ReadRunOnce(const std::string& name) {
  std::string path = EntryPath(name);
  if (path.empty()) return "";
  auto text = ReadFileNoFollow(path);
  if (!text) return "";
  // Only keys inside [Desktop Entry] count; any other group header stops matching until that
  // header returns.
  bool in_entry = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string_view line(text->data() + pos, (nl == std::string::npos ? text->size() : nl) - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Blanks around '=' are dropped; the value's own leading blanks were written as \s, so none
    // are lost.
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != kDataKey) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    return UnescapeString(value);
  }
  return "";
}

void WriteRunOnce(const std::string& name, const std::string& data) {
  std::string path = EntryPath(name);
  // A line break would split the single X-RunOnce-Data line.
  if (path.empty() || data.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return;
  std::string program = RunOnceProgram(data);
  // Data of just two quotes leaves no program, so nothing is written.
  if (program.empty()) return;
  std::error_code ec;
  fs::create_directories(RunOnceFolder(), ec);
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      EscapeString(name) +
      "\n"
      "Exec=" +
      RunOnceExecLine(path, {program}) +
      "\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "X-RunOnce-Data=" +
      EscapeString(data) + "\n";
  WriteFileAtomic(path, text, 0644);
}

}  // namespace tolbrin::platform
