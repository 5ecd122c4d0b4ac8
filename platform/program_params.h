// The installation's folder parameters (data, program, log and library folder). On Linux they
// are "Name=value" lines of /etc/tolbrin/tolbrin.conf (under TOLBRIN_SYSROOT).
#pragma once

#include <string>

namespace tolbrin::platform {

// The parameter file's path.
std::string ProgramParamsPath();
// Empty when the parameter file can be read or is missing; otherwise why it can't be read (no
// permission, not a regular file, too large, an I/O error).
std::string ProgramParamsReadError();
// The value of the first line whose name matches (ASCII case ignored), trimmed. Empty when the
// file, the line or the value is missing, or the file cannot be read.
std::string ReadProgramParam(const std::string& name);
// Changes the parameter's line in place (appends it when missing; creates the file and its
// folder when missing). Fails silently, as do a value holding a line break and a name that
// could not be read back (blanks around it, '=', '#', ';', a line break, a leading UTF-8 mark).
void WriteProgramParam(const std::string& name, const std::string& value);

}  // namespace tolbrin::platform
