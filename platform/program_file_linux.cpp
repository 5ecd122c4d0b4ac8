/*
 * Reads the /proc/self/exe link, doubling a 4096-byte buffer up to 65536 bytes before giving up.
 */
#include <unistd.h>

#include <vector>

#include "platform/program_file.h"

namespace tolbrin::platform {

std::string ProgramFilePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink does not report truncation, so a full buffer may hold a cut-short path.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tolbrin::platform
