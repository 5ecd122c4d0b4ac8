// The about box and the guidance window.
#pragma once

#include <QDialog>

namespace tolbrin {

// Created by "About Tolbrin", shown modally, freed after it closes.
class TfrmAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAbout(QWidget* owner);
};

// Created once at start-up and kept hidden.
class TfrmFullDiskAccessGuidance : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmFullDiskAccessGuidance(QWidget* owner = nullptr);
};

}  // namespace tolbrin
