// The selection window: picks one virtual machine for the autostart list, from VMware's
// inventory, the job list or a .vmx file, and adds it as a job.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/guest_os.h"
#include "core/jobs_reader.h"
#include "core/vm_config.h"
#include "core/vm_inventory.h"

class QFrame;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace tolbrin {

// The documentation page opened by "?".
inline constexpr const char* kSelectionHelpUrl =
    "https://www.tolbrin.example/documentation/linux/select-vm/";

class TfrmVMSelectionList : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmVMSelectionList(QWidget* parent = nullptr);
  // The main window's job list, handed over before each show.
  void SetJobList(const TRODorozaJobList& JobList);

  void AddvmListToListBox(const TvmList& VmList);
  void AddJobListToListBox(const TvmList& vmList);
  void AddVmxToListBox(const std::string& sVmx);
  void displayAnnotation(const std::string& sMemo);
  bool isSharedVM(const std::string& sVmx) const;
  void ClosePanel();

  // "Browse...": asks for a .vmx and gives its full path, "" when the user cancelled. A file
  // dialog unless a test sets its own answer.
  using TOpenVmxDialog = std::function<QString(QWidget* parent, const QString& filter)>;
  void SetOpenVmxDialog(TOpenVmxDialog dialog);

  // The picture file of a readable machine's guest, and of one that can't be read.
  static QString GuestPictureFile(const TGuestOS& guest);
  static QString UnreadablePictureFile();
  // What "Location:" shows of a path: a start of HomePath + "/" as "~/".
  static std::string LocationText(const std::string& path);

  // The .vmx path behind a list row.
  std::string EntryPath(int row) const;

  // The program's road out after the close box (the main window's, which waits for the
  // commands under way); none: the application is asked to end at once.
  void SetEndRoad(std::function<void()> road) { end_road_ = std::move(road); }
  // How the close box stores the window's size; by default as it is.
  void SetSizeRoad(std::function<void(QSize)> road) { size_road_ = std::move(road); }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Escape is "Cancel"; Return takes the button with the focus, else "Add".
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void ReadVirtualMachineList();
  void AddBtnClick();
  void BrowseVmxBtnClick();
  void CancelBtnClick();
  void HelpBtnClick();
  void BackImgClick();
  void FwdImgClick();
  void ShowAllBtnClick();

 private:
  std::function<void()> end_road_;
  std::function<void(QSize)> size_road_;
  void FormCreate();
  void FormShow();
  void ApplyTheme();
  void ApplyMemoOpacity();
  void PlaceControls();
  void AppendEntry(const std::string& name, const std::string& path);
  void ShowPicture(const QString& file);
  void ShowUnreadableVmx(const std::string& sVmx);
  // The machine's file set; a file the readers refuse is shown (machine and reason) and gives
  // nullopt.
  std::optional<TRODorozaFileset> ReadFileSet(const TvmxHardwareData& vm, const std::string& path);
  // Adds the job, and with it what `row` stores, as one change; a failure is shown and gives
  // false, with nothing added.
  bool AddJob(const std::string& name, const std::string& path, const std::function<void()>& row);

  TRODorozaJobList FJobList;
  TvmList FvmList;
  TOpenVmxDialog open_vmx_dialog_;
  std::set<QString> missing_pictures_;  // each reported once
  QStringList memo_lines_;

  QFrame* ToolBar1 = nullptr;
  QLabel* ToolbarBackgroundImg = nullptr;
  QWidget* NavBtn = nullptr;
  QToolButton* BackImg = nullptr;
  QToolButton* FwdImg = nullptr;
  QPushButton* ShowAllBtn = nullptr;
  QListWidget* VMListBox = nullptr;
  QLabel* MachineLbl = nullptr;
  QLabel* OperatingSystemLbl = nullptr;
  QLabel* CPULbl = nullptr;
  QLabel* MemoryLbl = nullptr;
  QLabel* LocationLbl = nullptr;
  QLabel* DisksizeLbl = nullptr;
  QLabel* VMTypeImage = nullptr;
  QPlainTextEdit* notesMemo = nullptr;
  QPushButton* HelpBtn = nullptr;
  QPushButton* BrowseVmxBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
  QPushButton* AddBtn = nullptr;
};

}  // namespace tolbrin
