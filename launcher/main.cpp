#include "launcher/tbq_load.h"

int main() {
  return tolbrin::TTbqLoad::Run();
}
