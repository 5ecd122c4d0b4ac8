/*
 * Hands a writable copy of prefix plus "XXXXXX" to mkdtemp, which fills in the X's and creates the
 * folder with mode 0700.
 */
#include "platform/private_folder.h"

#include <stdlib.h>

#include <vector>

namespace tolbrin::platform {

std::string CreatePrivateFolder(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return std::string(buf.data()) + "/";
}

}  // namespace tolbrin::platform
