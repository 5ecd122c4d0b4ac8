#include "desktop/vm_selection_list.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <exception>
#include <filesystem>
#include <optional>

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/log_writer.h"
#include "core/shell_commands.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/text_loader.h"
#include "core/vm_config.h"
#include "core/vmx_reader.h"
#include "desktop/form_helper.h"

namespace tolbrin {

namespace {

constexpr int kDesignWidth = 640;
constexpr int kDesignHeight = 501;
constexpr int kPictureWidth = 81;
constexpr int kPictureHeight = 97;

QString Q(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// No exception of a handler reaches Qt's event loop: it is logged and shown.
template <typename F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    const std::string text = std::string(what) + ": " + e.what();
    LogMessage(text);
    Dialogs().ShowMessage(text);
  } catch (...) {
    const std::string text = std::string(what) + ": unknown error";
    LogMessage(text);
    Dialogs().ShowMessage(text);
  }
}

// The .vmx read for showing or adding; one that exists but can't be read counts as not read
// (logged with its reason), as a missing one.
TvmxHardwareData ReadVmx(const std::string& path) {
  if (path.empty()) return {};
  try {
    return TvmxHardware::Read(path);
  } catch (const std::exception& e) {
    LogMessage("Unable to read " + path + ": " + e.what());
    return {};
  }
}

// Why something at path is no .vmx to read ("" when nothing is there): a pipe, a folder, a
// link loop, a name too long, a folder on the way that can't be entered.
std::string NoFileReason(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return ec.message();
  if (st.type() != fs::file_type::regular) return "not a regular file";
  return {};
}

QLabel* DetailLabel(QWidget* parent, const char* name, const char* text) {
  auto* l = new QLabel(QString::fromLatin1(text), parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text) {
  auto* b = new QPushButton(QString::fromLatin1(text), parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

TfrmVMSelectionList::TfrmVMSelectionList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmVMSelectionList"));
  setWindowTitle(QStringLiteral("Select a virtual Machine to start and stop automatically"));
  resize(kDesignWidth, kDesignHeight);

  ToolBar1 = new QFrame(this);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolbarBackgroundImg = new QLabel(ToolBar1);
  ToolbarBackgroundImg->setObjectName(QStringLiteral("ToolbarBackgroundImg"));
  ToolbarBackgroundImg->setAttribute(Qt::WA_TransparentForMouseEvents);
  ToolbarBackgroundImg->setGraphicsEffect(new QGraphicsOpacityEffect(ToolbarBackgroundImg));

  NavBtn = new QWidget(ToolBar1);
  NavBtn->setObjectName(QStringLiteral("NavBtn"));
  NavBtn->setGeometry(8, 8, 53, 22);
  BackImg = new QToolButton(NavBtn);
  BackImg->setObjectName(QStringLiteral("BackImg"));
  BackImg->setArrowType(Qt::LeftArrow);
  BackImg->setGeometry(0, 0, 25, 22);
  auto* separator = new QFrame(NavBtn);
  separator->setGeometry(25, 3, 3, 16);
  separator->setStyleSheet(QStringLiteral("background-color: #C8C8C8;"));
  FwdImg = new QToolButton(NavBtn);
  FwdImg->setObjectName(QStringLiteral("FwdImg"));
  FwdImg->setArrowType(Qt::RightArrow);
  FwdImg->setGeometry(28, 0, 25, 22);
  ShowAllBtn = Button(ToolBar1, "ShowAllBtn", "Show All");
  ShowAllBtn->setFont(QFont(QStringLiteral("LucidaGrande"), 13));

  VMListBox = new QListWidget(this);
  VMListBox->setObjectName(QStringLiteral("VMListBox"));
  VMListBox->setSelectionMode(QAbstractItemView::SingleSelection);

  MachineLbl = DetailLabel(this, "MachineLbl", "Machine:");
  OperatingSystemLbl = DetailLabel(this, "OperatingSystemLbl", "Guest OS:");
  CPULbl = DetailLabel(this, "CPULbl", "CPU:");
  MemoryLbl = DetailLabel(this, "MemoryLbl", "Memory:");
  LocationLbl = DetailLabel(this, "LocationLbl", "Location:");
  LocationLbl->setWordWrap(true);
  DisksizeLbl = DetailLabel(this, "DisksizeLbl", "Disk size:");

  VMTypeImage = new QLabel(this);
  VMTypeImage->setObjectName(QStringLiteral("VMTypeImage"));
  VMTypeImage->setAttribute(Qt::WA_TransparentForMouseEvents);
  VMTypeImage->setAlignment(Qt::AlignCenter);

  notesMemo = new QPlainTextEdit(this);
  notesMemo->setObjectName(QStringLiteral("notesMemo"));
  notesMemo->setReadOnly(true);
  notesMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  HelpBtn = Button(this, "HelpBtn", "?");
  HelpBtn->setStyleSheet(QStringLiteral("QPushButton#HelpBtn { border-radius: 11px; border: 1px solid gray; }"));
  BrowseVmxBtn = Button(this, "BrowseVmxBtn", "Browse...");
  CancelBtn = Button(this, "CancelBtn", "Cancel");
  AddBtn = Button(this, "AddBtn", "Add");

  connect(VMListBox, &QListWidget::itemSelectionChanged, this,
          &TfrmVMSelectionList::ReadVirtualMachineList);
  connect(AddBtn, &QPushButton::clicked, this, &TfrmVMSelectionList::AddBtnClick);
  connect(BrowseVmxBtn, &QPushButton::clicked, this, &TfrmVMSelectionList::BrowseVmxBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TfrmVMSelectionList::CancelBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TfrmVMSelectionList::HelpBtnClick);
  connect(BackImg, &QToolButton::clicked, this, &TfrmVMSelectionList::BackImgClick);
  connect(FwdImg, &QToolButton::clicked, this, &TfrmVMSelectionList::FwdImgClick);
  connect(ShowAllBtn, &QPushButton::clicked, this, &TfrmVMSelectionList::ShowAllBtnClick);

  open_vmx_dialog_ = [](QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
  };
  PlaceControls();
  ApplyTheme();
  FormCreate();
}

void TfrmVMSelectionList::FormCreate() {
  NavBtn->hide();
  ShowAllBtn->hide();
}

void TfrmVMSelectionList::SetJobList(const TRODorozaJobList& JobList) { FJobList = JobList; }

void TfrmVMSelectionList::SetOpenVmxDialog(TOpenVmxDialog dialog) {
  open_vmx_dialog_ = std::move(dialog);
}

// The design places controls on a 640 x 501 client; anchored edges follow the client's growth.
void TfrmVMSelectionList::PlaceControls() {
  const int dx = width() - kDesignWidth, dy = height() - kDesignHeight;
  ToolBar1->setGeometry(0, 0, width(), 40);
  ToolbarBackgroundImg->setGeometry(0, 0, width(), 40);
  ShowAllBtn->setGeometry(69, 8, 80, 22);
  VMListBox->setGeometry(16, 56, 177 + dx, 369 + dy);
  MachineLbl->setGeometry(208 + dx, 64, 321, 15);
  OperatingSystemLbl->setGeometry(208 + dx, 98, 321, 15);
  CPULbl->setGeometry(208 + dx, 132, 321, 15);
  MemoryLbl->setGeometry(208 + dx, 166, 321, 15);
  LocationLbl->setGeometry(208 + dx, 200, 410, 32);
  DisksizeLbl->setGeometry(208 + dx, 250, 410, 15);
  VMTypeImage->setGeometry(536 + dx, 56, kPictureWidth, kPictureHeight);
  notesMemo->setGeometry(208 + dx, 312 + dy, 409, 113);
  HelpBtn->setGeometry(16, 448 + dy, 22, 22);
  BrowseVmxBtn->setGeometry(113 + dx, 448 + dy, 80, 22);
  CancelBtn->setGeometry(440 + dx, 448 + dy, 80, 22);
  AddBtn->setGeometry(536 + dx, 448 + dy, 80, 22);
}

void TfrmVMSelectionList::ApplyTheme() {
  const bool dark = DarkTheme;
  static_cast<QGraphicsOpacityEffect*>(ToolbarBackgroundImg->graphicsEffect())
      ->setOpacity(dark ? 0.1 : 1.0);
  const char* style = dark ? "VMLookupTextStyleDark" : "VMLookupTextStyle";
  const QString sheet = dark ? QStringLiteral("font-family: \"LucidaGrande\"; color: white;")
                             : QStringLiteral("font-family: \"LucidaGrande\";");
  for (QLabel* l : {MachineLbl, OperatingSystemLbl, CPULbl, MemoryLbl, LocationLbl, DisksizeLbl}) {
    l->setProperty("StyleLookup", QString::fromLatin1(style));
    l->setStyleSheet(sheet);
  }
  ApplyMemoOpacity();
}

// The memo at opacity 0.9 over the window, drawn opaque in the colours that gives. A translucent
// memo (an opacity effect) lets through whatever the window last held beneath it wherever the
// memo alone is drawn again: the previous machine's annotation stayed visible.
void TfrmVMSelectionList::ApplyMemoOpacity() {
  constexpr double kOpacity = 0.9;
  // The theme's own colours of the memo and the window.
  notesMemo->setStyleSheet(QString());
  const QColor under = palette().color(QPalette::Window);
  auto blend = [&](const QColor& c) {
    auto mix = [&](double top, double below) { return kOpacity * top + (1 - kOpacity) * below; };
    return QColor::fromRgbF(static_cast<float>(mix(c.redF(), under.redF())),
                            static_cast<float>(mix(c.greenF(), under.greenF())),
                            static_cast<float>(mix(c.blueF(), under.blueF())));
  };
  const QPalette memo = notesMemo->palette();
  notesMemo->setStyleSheet(
      QStringLiteral("QPlainTextEdit#notesMemo { background-color: %1; color: %2; }")
          .arg(blend(memo.color(QPalette::Base)).name(), blend(memo.color(QPalette::Text)).name()));
}

void TfrmVMSelectionList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  EnsureMinimumClientSize(this, kDesignWidth, kDesignHeight);
  PlaceControls();
}

void TfrmVMSelectionList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window brought back by the window system (say, un-minimised) is not shown anew.
  if (event->spontaneous()) return;
  Guarded("Unable to list the virtual machines", [this] { FormShow(); });
}

void TfrmVMSelectionList::FormShow() {
  ApplyTheme();
  int remembered = -1;
  if (VMListBox->count() > 0) {
    const auto selected = VMListBox->selectedItems();
    remembered = selected.isEmpty() ? -1 : VMListBox->row(selected.first());
  }
  VMListBox->clear();

  setCursor(Qt::WaitCursor);
  TvmList user_list, shared_list;
  // One damaged inventory must not hide the other's machines.
  Guarded("Unable to read the user inventory", [&] {
    user_list = TvmInventory::ReadVirtualMachineList(TvmListType::vlUserList);
    AddvmListToListBox(user_list);
  });
  Guarded("Unable to read the shared inventory", [&] {
    shared_list = TvmInventory::ReadVirtualMachineList(TvmListType::vlSharedList);
    AddvmListToListBox(shared_list);
  });
  unsetCursor();

  FvmList = std::move(user_list);
  FvmList.insert(FvmList.end(), shared_list.begin(), shared_list.end());
  AddJobListToListBox(FvmList);

  if (VMListBox->count() == 0) return;
  const int row = (remembered >= 0 && VMListBox->count() > remembered) ? remembered : 0;
  VMListBox->setCurrentRow(row);
}

void TfrmVMSelectionList::AppendEntry(const std::string& name, const std::string& path) {
  auto* item = new QListWidgetItem(Q(name));
  // The path's bytes as they are: a name that is not valid UTF-8 must still find its file.
  item->setData(Qt::UserRole, QByteArray(path.data(), static_cast<qsizetype>(path.size())));
  VMListBox->addItem(item);
}

std::string TfrmVMSelectionList::EntryPath(int row) const {
  const QListWidgetItem* item = VMListBox->item(row);
  if (!item) return {};
  const QByteArray bytes = item->data(Qt::UserRole).toByteArray();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void TfrmVMSelectionList::AddvmListToListBox(const TvmList& VmList) {
  for (const auto& entry : VmList) {
    if (entry.DisplayName.empty()) continue;
    if (!TextFileExists(entry.config)) {
      // A missing .vmx is left out silently; one that is there but can't be read, with a line.
      const std::string reason = NoFileReason(entry.config);
      if (!reason.empty())
        LogMessage("Unable to read " + entry.config + ": " + reason + "; not listed.");
      continue;
    }
    AppendEntry(entry.DisplayName, entry.config);
  }
}

void TfrmVMSelectionList::AddJobListToListBox(const TvmList& vmList) {
  for (const auto& job : FJobList.Job) {
    bool listed = false;
    for (const auto& entry : vmList)
      if (entry.config == job.fileName) {
        listed = true;
        break;
      }
    if (!listed) AddVmxToListBox(job.fileName);
  }
}

void TfrmVMSelectionList::ShowUnreadableVmx(const std::string& sVmx) {
  Dialogs().ShowMessage("Unable to open vmx file " + sVmx + "\r\n" +
                        "The Virtual Machine might have been moved or deleted." + "\r\n" +
                        "Remove it from the autostart jobs to eliminate this error.");
}

void TfrmVMSelectionList::AddVmxToListBox(const std::string& sVmx) {
  const TvmxHardwareData vm = ReadVmx(sVmx);
  if (!vm.FileExists) {
    ShowUnreadableVmx(sVmx);
    return;
  }
  if (!vm.DisplayName.empty()) AppendEntry(vm.DisplayName, sVmx);
}

void TfrmVMSelectionList::displayAnnotation(const std::string& sMemo) {
  static const std::string kBreak = "|0A";
  std::string rest = sMemo;
  for (size_t at = rest.find(kBreak); at != std::string::npos; at = rest.find(kBreak)) {
    memo_lines_ << Q(rest.substr(0, at));
    rest.erase(0, at + kBreak.size());
  }
  if (!rest.empty()) memo_lines_ << Q(rest);
  // Set whole: appending an empty first line to an empty memo would add no line.
  notesMemo->setPlainText(memo_lines_.join(QLatin1Char('\n')));
}

bool TfrmVMSelectionList::isSharedVM(const std::string& sVmx) const {
  bool shared = false;
  for (const auto& entry : FvmList)
    if (entry.config == sVmx) shared = entry.IsShared;
  return shared;
}

QString TfrmVMSelectionList::GuestPictureFile(const TGuestOS& guest) {
  using F = TGuestOSFamily;
  using T = TGuestOSType;
  switch (guest.Family) {
    case F::osfWindows:
      return QStringLiteral("distributions-windows.png");
    case F::osfMacOS:
    case F::osfMacOSX:
      return QStringLiteral("distributions-mac-2.png");
    case F::osfLinux:
      switch (guest.OSType) {
        case T::ostLinuxCentOS: return QStringLiteral("centOS.png");
        case T::ostLinuxDebian: return QStringLiteral("distributions-debian.png");
        case T::ostLinuxFedora: return QStringLiteral("distributions-fedora.png");
        case T::ostLinuxMandriva: return QStringLiteral("distributions-mandriva_linux.png");
        case T::ostLinuxOpenSUSE: return QStringLiteral("distributions-opensuse_linux.png");
        case T::ostLinuxRHEL:
        case T::ostLinuxRedHat: return QStringLiteral("distributions-redhat.png");
        case T::ostLinuxSLES:
        case T::ostLinuxSUSE: return QStringLiteral("distributions-suse-2.png");
        case T::ostLinuxUbuntu: return QStringLiteral("distributions-ubuntu.png");
        case T::ostLinuxVMwarePhoton: return QStringLiteral("PhotonOS.png");
        default: return QStringLiteral("os-linux.png");
      }
    case F::osfSolaris:
      return QStringLiteral("distributions-solaris.png");
    case F::osfOther:
      if (guest.OSType == T::ostFreeBSD) return QStringLiteral("distributions-freebsd-2.png");
      if (guest.OSType == T::ostMSDOS) return QStringLiteral("distributions-ms_dos.png");
      return QStringLiteral("vmware.png");
    case F::osfNetware:
    case F::osfESX:
      return QStringLiteral("vmware.png");
  }
  return QStringLiteral("vmware.png");
}

QString TfrmVMSelectionList::UnreadablePictureFile() {
  return QStringLiteral("emblem-unreadable.png");
}

// Only HomePath followed by "/" is shortened. HomePath is the local application-data folder
// (~/.local/share/) and ends with "/" itself, so a machine below it keeps its full path:
// "~/" stands for the home folder, and showing the data folder as "~/" would name a folder
// the machine is not in.
std::string TfrmVMSelectionList::LocationText(const std::string& path) {
  if (HomePath.empty()) return path;
  const std::string home = HomePath + "/";
  if (path.compare(0, home.size(), home) != 0) return path;
  return "~/" + path.substr(home.size());
}

void TfrmVMSelectionList::ShowPicture(const QString& file) {
  VMTypeImage->setProperty("PictureFile", file);
  QPixmap canvas(kPictureWidth, kPictureHeight);
  canvas.fill(Qt::black);
  QPixmap picture;
  const QString path = Q(ResourcesPath) + file;
  if (picture.load(path)) {
    canvas = picture.scaled(kPictureWidth, kPictureHeight, Qt::KeepAspectRatio,
                            Qt::SmoothTransformation);
  } else if (missing_pictures_.insert(file).second) {
    // A picture missing from the installation is worth one message, not one per click.
    const std::string text = "Unable to load the picture " + path.toStdString() + ".";
    LogMessage(text);
    Dialogs().ShowMessage(text);
  }
  VMTypeImage->setPixmap(canvas);
}

void TfrmVMSelectionList::ReadVirtualMachineList() {
  Guarded("Unable to show the virtual machine", [this] {
    const auto selected = VMListBox->selectedItems();
    if (selected.isEmpty()) return;
    const std::string path = EntryPath(VMListBox->row(selected.first()));
    const TvmxHardwareData vm = ReadVmx(path);

    notesMemo->clear();
    memo_lines_.clear();
    MachineLbl->setText(QStringLiteral("Machine:"));
    OperatingSystemLbl->setText(QStringLiteral("Guest OS:"));
    MemoryLbl->setText(QStringLiteral("Memory:"));
    CPULbl->setText(QStringLiteral("CPU:"));
    LocationLbl->setText(Q("Location: " + LocationText(path)));
    DisksizeLbl->setText(QStringLiteral("Disk size:"));

    if (!vm.FileExists) {
      ShowPicture(UnreadablePictureFile());
      return;
    }
    const std::string guest = vm.encrypted ? "encrypted" : vm.guestOS.description;
    MachineLbl->setText(Q("Machine: " + vm.DisplayName));
    OperatingSystemLbl->setText(Q("Guest OS: " + guest));
    displayAnnotation(vm.annotation);
    MemoryLbl->setText(Q("Memory: " + std::to_string(vm.memSize) + " MB"));
    ShowPicture(GuestPictureFile(vm.guestOS));
    // Nothing of the file set is shown; its disk reader may report a disk it can't read, and
    // a file it refuses is reported here, the rest of the details still shown.
    ReadFileSet(vm, path);
    DisksizeLbl->setText(Q("Disk size: " + FormatByteSize(TvmxHardware::VMPackageSize(path))));
    CPULbl->setText(Q("CPU: " + std::to_string(vm.numvcpus > 0 ? vm.numvcpus : 1)));
  });
}

void TfrmVMSelectionList::AddBtnClick() {
  Guarded("Unable to add the virtual machine", [this] {
    const auto selected = VMListBox->selectedItems();
    if (selected.isEmpty()) {
      Dialogs().ShowMessage(
          "No virtual machine was selected, please select a VM from the list first.");
      return;
    }
    const std::string path = EntryPath(VMListBox->row(selected.first()));
    if (path.empty()) return;
    // The job and the machine's row are added together or not at all: everything that may
    // refuse the machine is read before anything is written, and the job is taken back when
    // its row can't be stored.
    const TvmxHardwareData vm = ReadVmx(path);
    if (vm.FileExists) {
      const std::optional<TRODorozaFileset> files = ReadFileSet(vm, path);
      if (!files) return;
      if (TVMConfig::IsLinkedClone(*files))
        Dialogs().ShowMessage("The selected VM \"" + vm.DisplayName + "\" is a Linked Clone." +
                              "\r\n" +
                              "This means that you must also backup the parent VM separately!");
      const bool shared = isSharedVM(path);
      if (!AddJob(vm.DisplayName, path, [&] {
            TAppDB::AddVirtualMachine(vm.UUIDBios, path, vm.DisplayName, shared, true);
          }))
        return;
    } else {
      // A machine that can't be read still gets its job, without a row.
      if (!AddJob(vm.DisplayName, path, {})) return;
      Dialogs().ShowMessage("Unable to open the selected VM.");
    }
    ClosePanel();
  });
}

std::optional<TRODorozaFileset> TfrmVMSelectionList::ReadFileSet(const TvmxHardwareData& vm,
                                                                 const std::string& path) {
  try {
    return TVMConfig::Read(vm);
  } catch (const std::exception& e) {
    const std::string text = "Unable to read the files of the virtual machine \"" + vm.DisplayName +
                             "\" (" + path + "): " + e.what();
    LogMessage(text);
    Dialogs().ShowMessage(text);
    return std::nullopt;
  }
}

bool TfrmVMSelectionList::AddJob(const std::string& name, const std::string& path,
                                 const std::function<void()>& row) {
  try {
    TRODorozaJobsReader::addVMtoJobList(path, row);
    return true;
  } catch (const std::exception& e) {
    const std::string text = "Unable to add the virtual machine " +
                             (name.empty() ? std::string() : "\"" + name + "\" ") + "(" + path +
                             "): " + e.what();
    LogMessage(text);
    Dialogs().ShowMessage(text);
    return false;
  }
}

void TfrmVMSelectionList::BrowseVmxBtnClick() {
  Guarded("Unable to add the .vmx file", [this] {
    const QString chosen = open_vmx_dialog_(this, QStringLiteral("Virtual Machines (*.vmx)"));
    if (chosen.isEmpty()) return;
    // The file's name as the file system spells it.
    const QByteArray bytes = QFile::encodeName(chosen);
    AddVmxToListBox(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
  });
}

void TfrmVMSelectionList::ClosePanel() {
  if (FocusBack()) hide();
}

void TfrmVMSelectionList::CancelBtnClick() { ClosePanel(); }

void TfrmVMSelectionList::keyPressEvent(QKeyEvent* event) {
  QPushButton* button = nullptr;
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    button = CancelBtn;
  } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    button = qobject_cast<QPushButton*>(focusWidget());
    if (!button) button = AddBtn;
  }
  if (button && button->isVisible() && button->isEnabled()) {
    button->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmVMSelectionList::BackImgClick() { ClosePanel(); }

void TfrmVMSelectionList::FwdImgClick() {
  if (FocusForward()) hide();
}

void TfrmVMSelectionList::HelpBtnClick() {
  Guarded("Unable to open the help page", [] { TShell::Open(kSelectionHelpUrl); });
}

void TfrmVMSelectionList::ShowAllBtnClick() {}

void TfrmVMSelectionList::closeEvent(QCloseEvent* event) {
  // Once the program ends (its database is closed then), Qt closes every window: that is no
  // close box, and the main window's road has stored what can be stored.
  if (!TAppDB::Connected()) {
    event->accept();
    return;
  }
  // The close box ends the whole program; the window itself stays.
  event->ignore();
  Guarded("Unable to store the window size", [this] {
    if (size_road_)
      size_road_(size());
    else
      TAppDB::SystemSetFormSize(width(), height());
  });
  if (end_road_) {
    // Nothing is left to see while the commands under way end.
    hide();
    Guarded("Unable to end the program", [this] { end_road_(); });
    return;
  }
  Guarded("Unable to end the program", [] { CloseApplication(); });
}

}  // namespace tolbrin
