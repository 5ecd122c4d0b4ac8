#include "core/qst_app.h"
#include "helper/helper.h"
#include "platform/privileges.h"

int main() {
  // Before anything is written: a closed standard error must not end the program.
  tolbrin::PrepareProgramProcess();
  return tolbrin::RunHelper(tolbrin::platform::RunningAsRoot());
}
