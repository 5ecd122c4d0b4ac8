// One update check per instance: asks the update server for the latest version and offers the
// download. Shows its own messages through the dialogs.
#pragma once

namespace tolbrin {

class TUpdateCheck {
 public:
  TUpdateCheck();
  ~TUpdateCheck();
  // True when a newer version is offered.
  bool HasNewVersion();
};

}  // namespace tolbrin
