#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/program_params.h"
#include "platform/sysroot.h"

namespace fs = std::filesystem;

namespace tolbrin::platform {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The parameter name of a line, or "" for blank lines, comments and lines without '='.
std::string LineName(const std::string& line) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == '#' || t[0] == ';') return "";
  size_t eq = t.find('=');
  return eq == std::string::npos ? "" : Trim(std::string_view(t).substr(0, eq));
}

// A parameter file is a few lines; anything larger is not the installer's.
constexpr std::uint64_t kMaxParamsBytes = 1 << 20;

// False with the reason when the file is there but can't be read; a missing file (or a folder
// of that name) gives no lines.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, std::string* why) {
  std::optional<std::string> text;
  try {
    text = ReadWholeFile(path, kMaxParamsBytes);
  } catch (const std::system_error& e) {
    if (why) {
      const int err = e.code().value();
      *why = err == EINVAL  ? std::string("it is not a regular file")
             : err == EFBIG ? "it is larger than " + std::to_string(kMaxParamsBytes) + " bytes"
                            : e.code().message();
    }
    return false;
  }
  if (!text) return true;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An editor's UTF-8 mark must not become part of the first name.
    if (lines->empty() && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    lines->push_back(line);
  }
  return true;
}

}  // namespace

std::string ProgramParamsPath() {
  return SysPath("/etc/tolbrin/tolbrin.conf");
}

std::string ProgramParamsReadError() {
  std::vector<std::string> lines;
  std::string why;
  return ReadLines(ProgramParamsPath(), &lines, &why) ? "" : why;
}

std::string ReadProgramParam(const std::string& name) {
  std::vector<std::string> lines;
  if (name.empty() || !ReadLines(ProgramParamsPath(), &lines, nullptr)) return "";
  for (const std::string& line : lines) {
    if (!SameName(LineName(line), name)) continue;
    return Trim(std::string_view(line).substr(line.find('=') + 1));
  }
  return "";
}

void WriteProgramParam(const std::string& name, const std::string& value) {
  // A name that begins with a UTF-8 mark would be read as the file's mark once it stands first.
  if (name.empty() || Trim(name) != name || name.find_first_of("=#;\r\n") != std::string::npos ||
      name.compare(0, 3, "\xEF\xBB\xBF") == 0 ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return;
  std::string path = ProgramParamsPath();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::vector<std::string> lines;
  if (fs::exists(path, ec) && !ReadLines(path, &lines, nullptr)) return;
  bool done = false;
  for (std::string& line : lines) {
    std::string line_name = LineName(line);
    if (!SameName(line_name, name)) continue;
    line = line_name + "=" + value;
    done = true;
    break;
  }
  if (!done) lines.push_back(name + "=" + value);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  struct stat st {};
  unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  WriteFileAtomic(path, text, mode);
}

}  // namespace tolbrin::platform
