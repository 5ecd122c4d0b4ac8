#include "desktop/vm_selection_list.h"

namespace tolbrin {

TfrmVMSelectionList::TfrmVMSelectionList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmVMSelectionList"));
}

void TfrmVMSelectionList::SetJobList(const TRODorozaJobList& JobList) { FJobList = JobList; }

}  // namespace tolbrin
