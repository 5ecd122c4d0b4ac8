// The dark look: with the dark-theme flag, the Resources folder's "Jet.qss" becomes the
// application's style sheet.
#pragma once

namespace tolbrin {

// Nothing happens without DarkTheme. A missing file is logged, clears DarkTheme and leaves the
// default look.
void LoadDarkStyle();

}  // namespace tolbrin
