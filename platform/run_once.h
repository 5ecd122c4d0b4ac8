// One-shot start of a program at the next logon of this account. On Linux a value is an XDG
// autostart entry ~/.config/autostart/<name>.desktop that keeps the value's data verbatim in
// X-RunOnce-Data= and removes itself before it runs the command (a fixed /bin/sh script that gets
// the entry path and the command's words as arguments; no shell text is built from the data).
#pragma once

#include <string>
#include <vector>

namespace tolbrin::platform {

// "<home>/.config/autostart/" for the account this process runs as ($HOME, else its passwd entry).
std::string RunOnceFolder();
// The data of the value; empty when the entry, its data or the name is missing or invalid.
std::string ReadRunOnce(const std::string& name);
// Writes (replaces) the entry, creating the folder when missing. The data is the program's full
// path, optionally enclosed in double quotes; nothing inside is parsed, so blanks and quotes in
// the path are kept. Fails silently, as do a name that is no plain file name and data that is
// empty or holds a line break or NUL.
void WriteRunOnce(const std::string& name, const std::string& data);

// The program that the data names: the data without one pair of enclosing double quotes.
std::string RunOnceProgram(const std::string& data);
// The entry's Exec= value for running argv after removing entry_path (desktop-entry quoting
// and escaping).
std::string RunOnceExecLine(const std::string& entry_path, const std::vector<std::string>& argv);

}  // namespace tolbrin::platform
