// The VMware simulator: what vmrun, vmware, vmplayer and vmware-kvm do on this machine.
// See README.md in this folder for the state folder, calls.log and the vmsim.* keys.
#pragma once

#include <string>
#include <vector>

namespace vmsim {

// Runs one program: `program` is "vmrun", "vmware", "vmplayer" or "vmware-kvm"; args exclude
// argv[0]. Writes to standard output and returns the exit code.
int Main(const std::string& program, const std::vector<std::string>& args);

// calls.log line of one run: program and arguments, tab-separated, with \\ \t \n \r escaped.
std::string FormatCall(const std::string& program, const std::vector<std::string>& args);

// The field coding of calls.log and the state files: escape one field, split and unescape a line.
std::string EscapeField(const std::string& s);
std::vector<std::string> SplitFields(const std::string& line);

// Sets one `key = "value"` line of a .vmx in place (appended when missing); the file is replaced
// by rename. The key is matched without regard to letter case, as VMware does. False when the
// file could not be written.
bool SetVmxKey(const std::string& vmx, const std::string& key, const std::string& value);

}  // namespace vmsim
