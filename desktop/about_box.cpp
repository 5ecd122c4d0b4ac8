#include "desktop/about_box.h"

namespace tolbrin {

TfrmAbout::TfrmAbout(QWidget* owner) : QDialog(owner) { setObjectName(QStringLiteral("frmAbout")); }

TfrmFullDiskAccessGuidance::TfrmFullDiskAccessGuidance(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("frmFullDiskAccessGuidance"));
}

}  // namespace tolbrin
