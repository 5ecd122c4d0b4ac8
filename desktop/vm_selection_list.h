// The selection window: picks one virtual machine for the autostart list.
#pragma once

#include <QWidget>

#include "core/jobs_reader.h"

namespace tolbrin {

class TfrmVMSelectionList : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmVMSelectionList(QWidget* parent = nullptr);
  // The main window's job list, handed over before each show.
  void SetJobList(const TRODorozaJobList& JobList);

 private:
  TRODorozaJobList FJobList;
};

}  // namespace tolbrin
