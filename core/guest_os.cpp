/*
 * Maps a guest OS code to its GuestOSTable row; the first row with an exactly equal code supplies
 * every field, and an unmatched code reads as 32-bit, other family, unknown release and type.
 */
#include "core/guest_os.h"

namespace tolbrin {

TGuestOS GuestOSFromCode(const std::string& code) {
  TGuestOS os;
  os.code = code;
  os.Family = TGuestOSFamily::osfOther;
  os.Bitness = TGuestOSBitness::osb32bits;
  os.Release = TGuestOSRelease::osrUnknown;
  os.OSType = TGuestOSType::ostUnknown;
  for (const auto& row : GuestOSTable()) {
    if (code != row.code) continue;
    os.Family = row.Family;
    os.Bitness = row.Bitness;
    os.Release = row.Release;
    os.OSType = row.OSType;
    os.description = row.description;
    break;
  }
  return os;
}

}  // namespace tolbrin
