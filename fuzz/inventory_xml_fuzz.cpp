// The shared-machine inventory (XML) over any file: it is either refused as a whole (not
// well-formed, or an objID that is no number) or gives only entries whose .vmx is a readable
// file, each with that file's name and id. The sandbox holds machines the seeds name, one with
// blanks and non-ASCII letters in its path, and a pipe named like a .vmx, which no reader may
// wait on and which must not cost the other entries.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "core/text_loader.h"
#include "core/vm_inventory.h"
#include "core/vmx_reader.h"
#include "support/fuzz_support.h"

using namespace tolbrin;

namespace {

void MakeMachines() {
  static bool made = false;
  if (made) return;
  made = true;
  fuzz::WriteFile("vms/one/one.vmx", "displayName = \"One\"\nuuid.bios = \"56 4d 01\"\n");
  fuzz::WriteFile("vms/my vm/Zwölf.vmx", "displayName = \"Zwölf & Co\"\n");
  ::mkfifo(fuzz::Path("vms/pipe.vmx").c_str(), 0600);
  // Relative paths in the inventory resolve inside the sandbox.
  if (::chdir(fuzz::Root().c_str()) != 0) fuzz::Fail(__FILE__, __LINE__, "chdir");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  MakeMachines();
  const std::string path =
      fuzz::WriteFile("sysroot/etc/vmware/hostd/vmInventory.xml",
                      std::string_view(reinterpret_cast<const char*>(data), size));
  TvmList list;
  try {
    list = TvmInventory::HostdRead(path);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.find("not well-formed XML") != std::string::npos ||
                   what.find("is not a valid objID") != std::string::npos,
               "inventory refused for another reason: " + what);
    return 0;
  }
  for (const TvmInventoryData& e : list) {
    FUZZ_CHECK(e.IsShared && !e.config.empty(), "entry without a machine");
    FUZZ_CHECK(TextFileExists(e.config), "entry whose .vmx is no file: " + e.config);
    const TvmxHardwareData vmx = TvmxHardware::Read(e.config);
    FUZZ_CHECK(e.DisplayName == vmx.DisplayName && e.UUID == vmx.UUIDBios, "entry " + e.config);
  }
  return 0;
}
