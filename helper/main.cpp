#include "helper/helper.h"
#include "platform/privileges.h"

int main() {
  return tolbrin::RunHelper(tolbrin::platform::RunningAsRoot());
}
