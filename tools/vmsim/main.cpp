// One entry point, built once per simulated program (VMSIM_PROGRAM names it), so a copy or a
// link under another name still acts as the program it was built as.
#include <string>
#include <vector>

#include "vmsim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vmsim::Main(VMSIM_PROGRAM, args);
}
