#include "core/qst_app.h"
#include "launcher/tbq_load.h"

int main() {
  // Before anything is written: a closed standard error must not end the program.
  tolbrin::PrepareProgramProcess();
  return tolbrin::TTbqLoad::Run();
}
