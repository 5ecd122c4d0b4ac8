#include "desktop/update_check.h"

namespace tolbrin {

TUpdateCheck::TUpdateCheck() = default;
TUpdateCheck::~TUpdateCheck() = default;
bool TUpdateCheck::HasNewVersion() { return false; }

}  // namespace tolbrin
