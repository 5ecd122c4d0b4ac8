#include "desktop/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/app_db.h"
#include "core/dialogs.h"
#include "core/general_settings.h"
#include "core/log_writer.h"
#include "core/shell_commands.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "core/vmx_reader.h"
#include "desktop/about_box.h"
#include "desktop/beside_work.h"
#include "desktop/dark_style.h"
#include "desktop/form_helper.h"
#include "desktop/pictures.h"
#include "desktop/support_bundle.h"
#include "desktop/update_check.h"
#include "desktop/vm_selection_list.h"
#include "desktop/web_links.h"
#include "platform/interrupt.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"

namespace tolbrin {

namespace {

constexpr const char* kEncryptedMessage =
    "Unable to start the VM as the VM is encrypted (currently unsupported).";
constexpr const char* kHint = "Use the \"+\" button to add VMs you like to start with your host OS";

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toUtf8().toStdString(); }
// The .vmx column shows the path decoded; the path's own bytes stay in this role, since a path
// that is no UTF-8 would not survive the round trip through the text.
constexpr int kPathBytesRole = Qt::UserRole + 1;

bool IsSelectedText(const QString& text) { return text == QLatin1String("T") || text == QLatin1String("True"); }

enum Anchor { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };

// Draws the check box and picture columns from their cell texts, toggles the check box, and
// offers the background/foreground drop-down. Every edit that ends reports (column, row).
class TJobGridDelegate : public QStyledItemDelegate {
 public:
  TJobGridDelegate(TfrmRODorozaStart* form, QObject* parent) : QStyledItemDelegate(parent), form_(form) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    int col = index.column();
    if (col != TfrmRODorozaStart::SelectColumn && col != TfrmRODorozaStart::powerStateColumn) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QString text = opt.text;
    opt.text.clear();
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
    if (col == TfrmRODorozaStart::SelectColumn) {
      QStyleOptionButton box;
      box.state = QStyle::State_Enabled | (IsSelectedText(text) ? QStyle::State_On : QStyle::State_Off);
      QSize s = style->sizeFromContents(QStyle::CT_CheckBox, &box, QSize(), w);
      int side = std::min({s.width(), s.height(), opt.rect.height()});
      box.rect = QRect(opt.rect.x() + (opt.rect.width() - side) / 2, opt.rect.y() + (opt.rect.height() - side) / 2,
                       side, side);
      style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, w);
      return;
    }
    int side = std::min(24, opt.rect.height());
    QRect r(opt.rect.x() + 10, opt.rect.y() + (opt.rect.height() - side) / 2, side, side);
    if (text == QLatin1String(TfrmRODorozaStart::kUnknownState)) {
      // No whole list has told this machine's state: neither stopped nor running is shown.
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setPen(QPen(opt.palette.color(QPalette::Text), 1.5));
      painter->setBrush(Qt::NoBrush);
      painter->drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
      QFont font = painter->font();
      font.setBold(true);
      painter->setFont(font);
      painter->drawText(r, Qt::AlignCenter, QStringLiteral("?"));
      painter->restore();
      return;
    }
    bool ok = false;
    int i = text.toInt(&ok);
    if (!ok || i < 0 || i >= static_cast<int>(form_->vmStatusImageList.size())) return;
    form_->vmStatusImageList[static_cast<size_t>(i)].paint(painter, r);
  }

  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    if (index.column() != TfrmRODorozaStart::SelectColumn) {
      return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    bool toggle = false;
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      toggle = me->button() == Qt::LeftButton && option.rect.contains(me->position().toPoint());
    } else if (event->type() == QEvent::MouseButtonDblClick) {
      return true;  // a double click is two toggles, not an edit
    } else if (event->type() == QEvent::KeyPress) {
      int key = static_cast<QKeyEvent*>(event)->key();
      toggle = key == Qt::Key_Space || key == Qt::Key_Select;
    }
    if (!toggle) return false;
    bool selected = IsSelectedText(index.data().toString());
    model->setData(index, selected ? QStringLiteral("False") : QStringLiteral("True"));
    form_->JobGridBoxEditingDoneEvent(index.column(), index.row());
    return true;
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
    if (index.column() != TfrmRODorozaStart::PopupColumn1) return nullptr;
    auto* combo = new QComboBox(parent);
    combo->addItems({QStringLiteral("background"), QStringLiteral("foreground")});
    // Choosing an entry ends the edit at once.
    connect(combo, &QComboBox::activated, this, [this, combo](int) {
      auto* self = const_cast<TJobGridDelegate*>(this);
      emit self->commitData(combo);
      emit self->closeEditor(combo);
    });
    return combo;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    if (auto* combo = qobject_cast<QComboBox*>(editor)) combo->setCurrentText(index.data().toString());
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo) return;
    model->setData(index, combo->currentText());
    form_->JobGridBoxEditingDoneEvent(index.column(), index.row());
  }

 private:
  TfrmRODorozaStart* form_;
};

// The warning strip keeps its looks in both themes: it paints them itself, so neither the
// dark style sheet's rule for every widget nor the palette's text colour reaches them.
const QColor kCornsilk(0xff, 0xf8, 0xdc);
const QColor kStripOutline(Qt::gray);

class TWarningStrip : public QFrame {
 public:
  explicit TWarningStrip(QWidget* parent) : QFrame(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kCornsilk);
    p.setPen(QPen(kStripOutline, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

// Its label: dark text and no background of its own, so the strip's outline shows above it.
class TWarningLabel : public QLabel {
 public:
  TWarningLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(Qt::black);
    p.setFont(font());
    const QRect r = contentsRect().adjusted(0, 1, 0, 0);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
  }
};

// The power-state cell says in words what its picture shows.
QString StateTip(const QString& state) {
  if (state == QLatin1String("0")) return QStringLiteral("stopped");
  if (state == QLatin1String("1")) return QStringLiteral("suspended");
  if (state == QLatin1String("2")) return QStringLiteral("running");
  return QStringLiteral("unknown");
}

QIcon StateIcon(const QString& name) {
  QIcon icon;
  const QString base = Q(ResourcesPath) + name;
  for (const QString& file : {base + QStringLiteral(".png"), base + QStringLiteral("@2x.png")}) {
    QPixmap pm = LoadPngPicture(file);
    if (!pm.isNull()) icon.addPixmap(pm);
  }
  return icon;
}

// The key under which the job list names this job's machine now: the list may have changed on
// disk since the grid was filled (another Tolbrin, an editor), and a flag written under the old
// key would change another machine. Empty when no job names the machine any more.
std::string CurrentJobID(const TJobItem& job) {
  const TRODorozaJobList now = TRODorozaJobsReader::ReadJobs();
  for (const TJobItem& j : now.Job)
    if (j.JobID == job.JobID && j.fileName == job.fileName) return j.JobID;
  for (const TJobItem& j : now.Job)
    if (j.fileName == job.fileName) return j.JobID;
  return "";
}

// Sets a flag for the time of a scope and puts it back, also when an error leaves the scope.
struct FlagRestore {
  bool& flag;
  bool value;
  ~FlagRestore() { flag = value; }
};

}  // namespace

// ---- Grid cell lookup -----------------------------------------------------------------------

void TCustomGridHelper::CellAtPoint(const QTableWidget& grid, int& column, int& row, float X, float Y) {
  int x = static_cast<int>(X), y = static_cast<int>(Y);
  column = grid.columnAt(x);
  if (column < 0) column = grid.currentColumn();
  row = grid.rowAt(y);
  if (row >= 0) return;
  // Qt gives -1 below the last row where the grid reports a row at or past the count.
  int count = grid.rowCount();
  int bottom = 0;
  if (count > 0) bottom = grid.rowViewportPosition(count - 1) + grid.rowHeight(count - 1);
  row = (y >= bottom && y >= 0) ? count : grid.currentRow();
}

void TCustomGridHelper::MouseToCell(const QTableWidget& grid, int& column, int& row, float X, float Y) {
  CellAtPoint(grid, column, row, X, Y);
}

// ---- Switch --------------------------------------------------------------------------------

TSwitch::TSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

QSize TSwitch::sizeHint() const { return QSize(78, 27); }

void TSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  qreal radius = r.height() / 2;
  QColor on = palette().color(QPalette::Highlight);
  QColor off = palette().color(QPalette::Mid);
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? on : off);
  p.drawRoundedRect(r, radius, radius);
  qreal d = r.height() - 4;
  qreal x = isChecked() ? r.right() - d - 2 : r.left() + 2;
  p.setBrush(palette().color(QPalette::Base));
  p.drawEllipse(QRectF(x, r.top() + 2, d, d));
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight).darker(130), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, radius, radius);
  }
}

// ---- Round button --------------------------------------------------------------------------

TRoundButton::TRoundButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
}

void TRoundButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(palette().color(QPalette::Mid), 1));
  p.setBrush(isDown() ? palette().color(QPalette::Midlight) : palette().color(QPalette::Button));
  p.drawEllipse(r);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  p.drawText(rect(), Qt::AlignCenter, text());
}

// ---- The window ----------------------------------------------------------------------------

TfrmRODorozaStart::TfrmRODorozaStart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmRODorozaStart"));
  setWindowTitle(QStringLiteral("Tolbrin - Autostart Virtual Machines"));
  resize(kMinClientWidth, kMinClientHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kMinClientWidth / 2, kMinClientHeight / 2));
  }
  BuildControls();
  BuildMenus();
  // The program ends with no vmrun run left behind.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    EndRunningList();
    EndCommands();
    EndUpdateCheck();
  });
  FormCreate();
}

TfrmRODorozaStart::~TfrmRODorozaStart() {
  closing_ = true;
  EndRunningList();
  EndCommands();
  EndUpdateCheck();
  delete end_wait_;
}

void TfrmRODorozaStart::SetSelectionWindow(QWidget* window) {
  frmVMSelectionList = window;
  if (auto* selection = qobject_cast<TfrmVMSelectionList*>(window)) {
    selection->SetEndRoad([this] {
      closing_ = true;
      EndAfterCommands();
    });
    selection->SetSizeRoad([this](QSize shown) { StoreFormSize(shown); });
  }
}

void TfrmRODorozaStart::Place(QWidget* w, const QRect& design, int anchors) {
  w->setGeometry(design);
  anchored_.push_back({w, design, anchors});
}

void TfrmRODorozaStart::LayoutControls() {
  int dw = width() - kMinClientWidth, dh = height() - kMinClientHeight;
  for (const Anchored& a : anchored_) {
    QRect r = a.design;
    if (a.anchors & kRight) {
      if (a.anchors & kLeft) r.setWidth(r.width() + dw); else r.translate(dw, 0);
    }
    if (a.anchors & kBottom) {
      if (a.anchors & kTop) r.setHeight(r.height() + dh); else r.translate(0, dh);
    }
    a.widget->setGeometry(r);
  }
}

void TfrmRODorozaStart::BuildControls() {
  vmStatusImageList = {StateIcon(QStringLiteral("vmStopped")), StateIcon(QStringLiteral("vmPaused")),
                       StateIcon(QStringLiteral("vmRunning"))};

  JobGridBox = new QTableWidget(0, 5, this);
  JobGridBox->setObjectName(QStringLiteral("JobGridBox"));
  JobGridBox->setHorizontalHeaderLabels({QString(), QString(), QString(), QString(), QString()});
  JobGridBox->verticalHeader()->hide();
  JobGridBox->setSelectionBehavior(QAbstractItemView::SelectRows);
  JobGridBox->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(JobGridBox, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { CurrentRowChanged(row); });
  JobGridBox->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                              QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  JobGridBox->setShowGrid(true);
  JobGridBox->horizontalHeader()->setSectionsClickable(true);
  JobGridBox->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  JobGridBox->setColumnWidth(SelectColumn, 40);
  JobGridBox->setColumnWidth(NameColumn, 420);
  JobGridBox->setColumnWidth(powerStateColumn, 33);
  JobGridBox->setColumnWidth(vmxColumn, 1);
  JobGridBox->setColumnHidden(vmxColumn, true);
  JobGridBox->horizontalHeader()->setStretchLastSection(true);
  JobGridBox->verticalHeader()->setDefaultSectionSize(28);
  JobGridBox->setItemDelegate(new TJobGridDelegate(this, JobGridBox));
  JobGridBox->setContextMenuPolicy(Qt::NoContextMenu);
  Place(JobGridBox, QRect(16, 56, 609, 197), kLeft | kTop | kRight | kBottom);

  TopInfoLabel = new QLabel(Q(kHint), this);
  Place(TopInfoLabel, QRect(50, 84, 393, 17), 0);
  TopInfoLabel->setAttribute(Qt::WA_TransparentForMouseEvents);

  AddJobButton = new QPushButton(QStringLiteral("+"), this);
  AddJobButton->setToolTip(QStringLiteral("Add a new VM to start automatically"));
  Place(AddJobButton, QRect(16, 264, 29, 22), kLeft | kBottom);
  DeleteJobButton = new QPushButton(QStringLiteral("-"), this);
  DeleteJobButton->setToolTip(QStringLiteral("Remove the selected VM from the autostart list"));
  Place(DeleteJobButton, QRect(52, 264, 29, 22), kLeft | kBottom);

  oBitmapLogo = new QLabel(this);
  oBitmapLogo->setObjectName(QStringLiteral("oBitmapLogo"));
  QPixmap logo = LoadPngPicture(Q(ResourcesPath) + QStringLiteral("logo.png"));
  if (!logo.isNull()) oBitmapLogo->setPixmap(logo.scaled(108, 113, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  oBitmapLogo->setAlignment(Qt::AlignCenter);
  Place(oBitmapLogo, QRect(517, 288, 108, 113), kRight | kBottom);

  Button1 = new QPushButton(QStringLiteral("Button1"), this);
  Button1->move(16, 312);
  Button2 = new QPushButton(QStringLiteral("Button2"), this);
  Button2->move(104, 312);
  // Every activation hides them; hidden from the start too, so a window shown without being
  // activated (focus-stealing prevention, offscreen) never offers them.
  Button1->hide();
  Button2->hide();

  BackupEnabledLabel = new QLabel(QStringLiteral("Autostart of Virtual Machines is Disabled"), this);
  Place(BackupEnabledLabel, QRect(17, 344, 257, 17), kLeft | kRight | kBottom);

  Switch1 = new TSwitch(this);
  Switch1->setObjectName(QStringLiteral("Switch1"));
  Place(Switch1, QRect(QPoint(81, 366), Switch1->sizeHint()), kLeft | kBottom);

  oNoDaemonWarningText = new TWarningStrip(this);
  oNoDaemonWarningText->setObjectName(QStringLiteral("oNoDaemonWarningText"));
  Place(oNoDaemonWarningText, QRect(10, 411, 387, 20), kLeft | kRight | kBottom);
  oNoDaemonWarningLbl =
      new TWarningLabel(QStringLiteral("The service to manage your VMs has not been installed"),
                        oNoDaemonWarningText);
  oNoDaemonWarningLbl->setGeometry(8, 0, 373, 17);

  FullDiskAccessButton = new QPushButton(QStringLiteral("More Info"), this);
  FullDiskAccessButton->setToolTip(QStringLiteral("Click for steps to enable and more info"));
  Place(FullDiskAccessButton, QRect(408, 410, 80, 22), kRight | kBottom);
  FullDiskAccessButton->hide();

  HelpBtn = new TRoundButton(QStringLiteral("?"), this);
  HelpBtn->setObjectName(QStringLiteral("HelpBtn"));
  Place(HelpBtn, QRect(603, 408, 22, 22), kRight | kBottom);

  PowerStatusTimer = new QTimer(this);
  PowerStatusTimer->setInterval(kPollIntervalMs);
  session_grace_ = new QTimer(this);
  session_grace_->setSingleShot(true);
  connect(session_grace_, &QTimer::timeout, this, [this] { SessionGraceEnded(); });

  PowerStatusPopupMenu = new QMenu(this);
  StartMenuItem = PowerStatusPopupMenu->addAction(vmStatusImageList[2], QStringLiteral("Start"));
  SuspendMenuItem = PowerStatusPopupMenu->addAction(vmStatusImageList[1], QStringLiteral("Suspend"));
  ShutdownMenuItem = PowerStatusPopupMenu->addAction(vmStatusImageList[0], QStringLiteral("Shutdown"));

  connect(PowerStatusTimer, &QTimer::timeout, this, [this] { Guard("Power state poll", [this] { PowerStatusTimerUpdate(); }); });
  connect(Switch1, &QAbstractButton::toggled, this, [this](bool) { Guard("Switch", [this] { Switch1Switch(); }); });
  connect(AddJobButton, &QPushButton::clicked, this, [this] { Guard("Add", [this] { AddJobButtonClick(); }); });
  connect(DeleteJobButton, &QPushButton::clicked, this, [this] { Guard("Remove", [this] { DeleteJobButtonClick(); }); });
  connect(HelpBtn, &QPushButton::clicked, this, [this] { Guard("Help", [this] { HelpBtnClick(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { Guard("Button1", [this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { Guard("Button2", [this] { Button2Click(); }); });
  connect(FullDiskAccessButton, &QPushButton::clicked, this,
          [this] { Guard("More Info", [this] { FullDiskAccessButtonClick(); }); });
  connect(StartMenuItem, &QAction::triggered, this, [this] { Guard("Start", [this] { StartMenuItemClick(); }); });
  connect(SuspendMenuItem, &QAction::triggered, this, [this] { Guard("Suspend", [this] { SuspendMenuItemClick(); }); });
  connect(ShutdownMenuItem, &QAction::triggered, this,
          [this] { Guard("Shutdown", [this] { ShutdownMenuItemClick(); }); });
}

void TfrmRODorozaStart::BuildMenus() {
  MenuBar = new QMenuBar(this);
  MenuBar->setNativeMenuBar(false);
  Place(MenuBar, QRect(0, 0, 640, 24), kLeft | kTop | kRight);

  auto item = [this](QMenu* menu, const char* text, bool enabled, const char* what, void (TfrmRODorozaStart::*fn)()) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    a->setEnabled(enabled);
    connect(a, &QAction::triggered, this, [this, what, fn] { Guard(what, [this, fn] { (this->*fn)(); }); });
    return a;
  };
  FileMenuItem = MenuBar->addMenu(QStringLiteral("File"));
  WinAboutMenuItem = item(FileMenuItem, "About Tolbrin", true, "About", &TfrmRODorozaStart::AboutMenuItemClick);
  FileMenuItem->addSeparator();
  WinUpdateCheckMenuItem =
      item(FileMenuItem, "Check for Updates", true, "Update check", &TfrmRODorozaStart::UpdateCheckMenuItemClick);
  FileMenuItem->addSeparator();
  WinExitMenuItem = item(FileMenuItem, "Quit Tolbrin", true, "Quit", &TfrmRODorozaStart::ExitMenuItemClick);

  VMMenuItem = MenuBar->addMenu(QStringLiteral("Virtual Machine"));
  WinVMStartMenuItem = item(VMMenuItem, "Start", false, "Start", &TfrmRODorozaStart::WinVMStartMenuItemClick);
  WinVMStartBackgroundMenuItem = item(VMMenuItem, "Start Background", false, "Start Background",
                                      &TfrmRODorozaStart::WinVMStartBackgroundMenuItemClick);
  WinVMStopMenuItem = item(VMMenuItem, "Stop", false, "Stop", &TfrmRODorozaStart::WinVMStopMenuItemClick);
  WinVMSuspendMenuItem = item(VMMenuItem, "Suspend", false, "Suspend", &TfrmRODorozaStart::WinVMSuspendMenuItemClick);
  VMMenuItem->addSeparator();
  WinVMKVMMenuItem = item(VMMenuItem, "Start KVM", false, "Start KVM", &TfrmRODorozaStart::WinVMKVMMenuItemClick);

  HelpMenuItem = MenuBar->addMenu(QStringLiteral("Help"));
  WinQuastelHelpMenuItem =
      item(HelpMenuItem, "Tolbrin Help", true, "Help", &TfrmRODorozaStart::QuastelHelpMenuItemClick);
  WinHomeMenuItem = item(HelpMenuItem, "Open Tolbrin Website", true, "Website", &TfrmRODorozaStart::HomeMenuItemClick);
  WinSupportForumMenuItem =
      item(HelpMenuItem, "Support Forum", true, "Support Forum", &TfrmRODorozaStart::SupportForumMenuItemClick);
  HelpMenuItem->addSeparator();
  WinSupportBundleMenuItem = item(HelpMenuItem, "Create Support Bundle", true, "Support bundle",
                                  &TfrmRODorozaStart::SupportBundleMenuItemClick);
}

void TfrmRODorozaStart::Guard(const char* what, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    LogMessage(std::string(what) + ": " + e.what());
    if (session_end_) {
      std::fprintf(stderr, "Tolbrin: %s: %s\n", what, e.what());
      end_failed_ = true;
      return;
    }
    // The poll would stack one box on another while this one is open.
    FlagRestore restore{in_error_box_, in_error_box_};
    in_error_box_ = true;
    Dialogs().ShowMessage(e.what());
  } catch (...) {
    LogMessage(std::string(what) + ": unknown error");
    if (session_end_) {
      std::fprintf(stderr, "Tolbrin: %s: unknown error\n", what);
      end_failed_ = true;
      return;
    }
    FlagRestore restore{in_error_box_, in_error_box_};
    in_error_box_ = true;
    Dialogs().ShowMessage("Unknown error");
  }
}

// ---- Events --------------------------------------------------------------------------------

void TfrmRODorozaStart::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window brought back from the task bar shows again on its own: that is no new show.
  if (!event->spontaneous()) Guard("Show", [this] { FormShow(); });
}

void TfrmRODorozaStart::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Minimising hides the window spontaneously; only a real hide stops the poll.
  if (!event->spontaneous() && !closing_) Guard("Hide", [this] { FormHide(); });
}

void TfrmRODorozaStart::closeEvent(QCloseEvent* event) {
  // Once the program ends (its database is closed then), Qt closes every window: that is no
  // close box, and there is nothing left to store.
  if (closing_ || !TAppDB::Connected()) {
    event->accept();
    return;
  }
  bool can_close = true;
  Guard("Close", [this, &can_close] { FormCloseQuery(can_close); });
  if (can_close)
    event->accept();
  else
    event->ignore();
}

void TfrmRODorozaStart::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Guard("Resize", [this] { FormResize(); });
}

void TfrmRODorozaStart::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Once the program ends (by any window's road), an activation has nothing to restore.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && !closing_ &&
      TAppDB::Connected())
    Guard("Activate", [this] { FormActivate(); });
}

bool TfrmRODorozaStart::eventFilter(QObject* watched, QEvent* event) {
  // The wait's window goes only with the last command: a window manager may offer a close box.
  if (watched == end_wait_ && event->type() == QEvent::Close && !ended_) {
    event->ignore();
    return true;
  }
  if (watched == JobGridBox->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(event);
    if (me->button() == Qt::RightButton) {
      QPointF p = me->position();
      Guard("Right click", [this, p] { JobGridBoxMouseDown(Qt::RightButton, static_cast<float>(p.x()), static_cast<float>(p.y())); });
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmRODorozaStart::FormCreate() {
  // The second main menu of the original form has no counterpart here: only the menu bar exists.
  LoadDarkStyle();
  FFirstActivate = true;
  FbTimerEventEnabled = false;
  PowerStatusTimer->stop();
  JobGridBox->viewport()->installEventFilter(this);
}

void TfrmRODorozaStart::FormShow() {
  oNoDaemonWarningText->hide();
  // A settings file that can't be read reads as autostart off; the grid is still filled, and
  // the error is shown once the window is complete.
  TZelkSettingsData settings;
  std::string settings_error;
  try {
    settings = TZelkSettings::Read();
  } catch (const std::exception& e) {
    settings_error = e.what();
  }
  FbAutoStartEnabled = settings.Main.autoStartEnabled;
  {
    QSignalBlocker block(Switch1);
    Switch1->setChecked(FbAutoStartEnabled);
  }
  FInListBoxFill = false;
  // The poll starts also when reading the list fails; the next show or fill reads it again.
  struct StartPoll {
    TfrmRODorozaStart* f;
    ~StartPoll() {
      f->FbTimerEventEnabled = true;
      f->PowerStatusTimer->start(kPollIntervalMs);
    }
  } start_poll{this};
  Switch1Switch();
  // An early answer the switch did not need is stale by any later toggle.
  try {
    TakeEarlyServiceCheck();
  } catch (const std::exception&) {
  }
  FillListBoxFromFile(false);
  if (!settings_error.empty()) throw std::runtime_error(settings_error);
}

void TfrmRODorozaStart::FormActivate() {
  if (FFirstActivate) {
    FFirstActivate = false;
    TFormSizeRecord size = TAppDB::SystemGetFormSize();
    if (size.Width >= kMinClientWidth && size.Height >= kMinClientHeight) {
      // A size stored on a larger screen is cut to this one's available area, so the
      // controls at the right and bottom stay reachable; what is stored stays as it was
      // until the user sizes the window (FormCloseQuery).
      const QSize fitted = FitOnScreen(QSize(size.Width, size.Height));
      resize(fitted.width(), height());
      resize(width(), fitted.height());
      KeepOnScreen();
      restored_size_ = QSize(size.Width, size.Height);
      fitted_size_ = this->size();
    }
  } else {
    oNoDaemonWarningText->hide();
  }
  FullDiskAccessButton->hide();
  Button1->hide();
  Button2->hide();
}

void TfrmRODorozaStart::FormHide() {
  FbTimerEventEnabled = false;
  PowerStatusTimer->stop();
  TZelkSettings::changeAutoStartState(Switch1->isChecked());
}

void TfrmRODorozaStart::StoreFormSize(QSize shown) {
  // A stored size the screen could not hold is kept while the window has the size it was cut
  // to: the user did not choose that one.
  if (restored_size_.isValid() && shown == fitted_size_) shown = restored_size_;
  TAppDB::SystemSetFormSize(shown.width(), shown.height());
}

void TfrmRODorozaStart::FormCloseQuery(bool& CanClose) {
  FbTimerEventEnabled = false;
  PowerStatusTimer->stop();
  CanClose = false;
  // The program ends even when a step fails: a window that can't be closed helps no one.
  std::string failure;
  auto note = [&failure](const std::exception& e) {
    failure += (failure.empty() ? "" : "\r\n") + std::string(e.what());
  };
  try {
    TZelkSettings::changeAutoStartState(Switch1->isChecked());
  } catch (const std::exception& e) {
    note(e);
  }
  // The size of the window the user sees: while the selection window is open it stands in this
  // window's place, and both store the same two values.
  const QWidget* shown =
      frmVMSelectionList && frmVMSelectionList->isVisible() ? frmVMSelectionList : this;
  try {
    StoreFormSize(shown->size());
  } catch (const std::exception& e) {
    note(e);
  }
  JobGridBox->setFocus();
  closing_ = true;
  if (!failure.empty()) ReportEndFailure("Close", failure);
  EndAfterCommands();
}

void TfrmRODorozaStart::EndSession() {
  session_end_ = true;
  // Neither the network nor the support bundle's script is waited for at the session's end.
  EndUpdateCheck();
  if (bundle_loop_) bundle_loop_->quit();
  // Nothing waits on a box: one open now (also during the first show, before the loop runs)
  // is closed, and its road goes on.
  CloseModalWindows();
  // A road out is already on its way: it takes the short road now.
  if (closing_) {
    EndAfterCommands();
    return;
  }
  bool can_close = false;
  Guard("Session end", [this, &can_close] { FormCloseQuery(can_close); });
  // A step before the end failed (it went to the log and standard error): the end still comes.
  if (!ending_) EndAfterCommands();
}

void TfrmRODorozaStart::EndAfterCommands() {
  closing_ = true;
  ending_ = true;
  if (!commands_.empty()) {
    // The user chose them: they end first, each within its own limit. Nothing is left to see.
    hide();
    if (!end_wait_logged_) {
      end_wait_logged_ = true;
      const size_t n = commands_.size();
      LogMessage("Tolbrin ends once the " + std::to_string(n) +
                 (n == 1 ? " command under way has ended." : " commands under way have ended."));
    }
    ShowEndWait();
    // At the session's end only what ends within a few seconds is waited for.
    if (session_end_ && !session_grace_->isActive()) session_grace_->start(session_end_grace_ms_);
  }
  FinishEndWhenIdle();
}

void TfrmRODorozaStart::FinishEndWhenIdle() {
  // A box of a command's failure is read before the program ends, unless the session ends.
  if (!ending_ || ended_ || !commands_.empty() || (in_error_box_ && !session_end_)) return;
  ended_ = true;
  if (end_wait_) end_wait_->hide();
  EndUpdateCheck();
  if (bundle_loop_) bundle_loop_->quit();
  session_grace_->stop();
  CloseApplication();
  if (session_end_) CloseModalWindows();
}

void TfrmRODorozaStart::SessionGraceEnded() {
  StopCommandsForSessionEnd();
  FinishEndWhenIdle();
}

void TfrmRODorozaStart::CloseModalWindows() {
  // Menus and boxes each run a loop of their own; closing them ends those loops.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    if (auto* dialog = qobject_cast<QDialog*>(w))
      dialog->reject();
    else if (auto* menu = qobject_cast<QMenu*>(w))
      menu->close();
  }
}

void TfrmRODorozaStart::ReportEndFailure(const char* road, const std::string& failure) {
  end_failed_ = true;
  LogMessage(std::string(road) + ": " + failure);
  TellEndFailure(std::string(road) + ": " + failure, failure);
}

void TfrmRODorozaStart::TellEndFailure(const std::string& line, const std::string& shown) {
  if (session_end_) {
    std::fprintf(stderr, "Tolbrin: %s\n", line.c_str());
    return;
  }
  FlagRestore restore{in_error_box_, in_error_box_};
  in_error_box_ = true;
  Dialogs().ShowMessage(shown.empty() ? line : shown);
}

QSize TfrmRODorozaStart::FitOnScreen(QSize client) const {
  const QScreen* screen = this->screen();
  if (!screen) return client;
  const QRect avail = screen->availableGeometry();
  const QRect frame = frameGeometry();
  const int extra_w = std::max(0, frame.width() - width());
  const int extra_h = std::max(0, frame.height() - height());
  return client.boundedTo(QSize(avail.width() - extra_w, avail.height() - extra_h))
      .expandedTo(QSize(kMinClientWidth, kMinClientHeight));
}

void TfrmRODorozaStart::KeepOnScreen() {
  const QScreen* screen = this->screen();
  if (!screen) return;
  const QRect avail = screen->availableGeometry();
  const QRect client = geometry();
  const QRect old_frame = frameGeometry();
  // The frame as it will be around the client's new size.
  const QMargins margins(client.left() - old_frame.left(), client.top() - old_frame.top(), 0, 0);
  QRect frame(old_frame.topLeft(), QSize(client.width() + std::max(0, old_frame.width() - width()),
                                        client.height() + std::max(0, old_frame.height() - height())));
  frame.moveLeft(std::max(avail.left(), std::min(frame.left(), avail.right() + 1 - frame.width())));
  frame.moveTop(std::max(avail.top(), std::min(frame.top(), avail.bottom() + 1 - frame.height())));
  if (frame.topLeft() != old_frame.topLeft())
    setGeometry(QRect(frame.topLeft() + QPoint(margins.left(), margins.top()), client.size()));
}

void TfrmRODorozaStart::FormResize() { EnsureMinimumClientSize(this, kMinClientWidth, kMinClientHeight); LayoutControls(); }

void TfrmRODorozaStart::Switch1Switch() {
  oNoDaemonWarningText->hide();
  std::string word;
  if (Switch1->isChecked()) {
    word = "Enabled";
    // At the program's first show the answer was taken while the program set up.
    const std::optional<bool> early = TakeEarlyServiceCheck();
    bool running = early ? *early : ServiceIsRunning();
    if (!running) {
      word = "Disabled";
      oNoDaemonWarningLbl->setText(QStringLiteral("The service to autostart VM's has not been installed"));
      oNoDaemonWarningText->show();
    }
    FbAutoStartEnabled = running;
  } else {
    word = "Disabled";
    FbAutoStartEnabled = false;
  }
  BackupEnabledLabel->setText(Q("Autostart of Virtual Machines is " + word));
}

QString TfrmRODorozaStart::Cell(int row, int col) const {
  QTableWidgetItem* item = JobGridBox->item(row, col);
  return item ? item->text() : QString();
}

std::string TfrmRODorozaStart::RowVmx(int row) const {
  QTableWidgetItem* item = JobGridBox->item(row, vmxColumn);
  if (!item) return "";
  QVariant bytes = item->data(kPathBytesRole);
  if (!bytes.isValid()) return S(item->text());
  return bytes.toByteArray().toStdString();
}

void TfrmRODorozaStart::SetCell(int row, int col, const QString& text) {
  QTableWidgetItem* item = JobGridBox->item(row, col);
  if (item) {
    if (item->text() != text) {
      item->setText(text);
      if (col == powerStateColumn) item->setData(Qt::ToolTipRole, StateTip(text));
    }
    return;
  }
  item = new QTableWidgetItem(text);
  if (col == powerStateColumn) item->setData(Qt::ToolTipRole, StateTip(text));
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (col == PopupColumn1) flags |= Qt::ItemIsEditable;
  item->setFlags(flags);
  JobGridBox->setItem(row, col, item);
}

void TfrmRODorozaStart::SetRowCount(int rows) { JobGridBox->setRowCount(rows); }

void TfrmRODorozaStart::FillListBoxFromFile(bool bDeleteMode) {
  (void)bDeleteMode;  // an empty list empties the grid in every mode
  FbTimerEventEnabled = false;
  // The first .vmx that exists but can't be read; it gets no row, and the machines after it do.
  std::string unreadable;
  {
    // A fill that fails leaves the edits and the poll working, as after a fill that ended.
    FlagRestore fill{FInListBoxFill, false};
    FlagRestore gate{FbTimerEventEnabled, true};
    vmx_readings_.clear();
    FJobList = TRODorozaJobsReader::ReadJobs();
    if (!FJobList.FileExists) {
      SetRowCount(0);
    } else {
      FInListBoxFill = true;
      if (FJobList.Job.empty()) {
        // The grid shows the list as read: rows of jobs removed outside the window go too.
        SetRowCount(0);
        TopInfoLabel->show();
        TopInfoLabel->raise();
      } else {
        TopInfoLabel->hide();
        SetRowCount(0);
        for (const TJobItem& job : FJobList.Job) {
          std::string name, checkpoint;
          bool found = false;
          if (!job.fileName.empty()) {
            try {
              // Taken before the reading: a change after it shows at the next poll.
              const platform::PathStatus status = platform::StatPath(job.fileName);
              TvmxHardwareData data = TvmxHardware::Read(job.fileName);
              name = data.DisplayName;
              checkpoint = data.checkpointvmState;
              found = data.FileExists;
              if (found && status.error == 0 && status.regular)
                vmx_readings_[job.fileName] = {status, checkpoint.empty() ? '0' : '1'};
            } catch (const std::exception& e) {
              LogMessage("Unable to read " + job.fileName + ": " + e.what());
              if (unreadable.empty()) unreadable = e.what();
            }
          }
          if (!found) continue;
          int row = JobGridBox->rowCount();
          SetRowCount(row + 1);
          SetCell(row, SelectColumn, job.IsSelected ? QStringLiteral("T") : QStringLiteral("F"));
          SetCell(row, NameColumn, Q(name));
          // Until a whole list has come, whether the machine runs is not known.
          SetCell(row, powerStateColumn, QLatin1String(kUnknownState));
          SetCell(row, PopupColumn1, job.RunForeground ? QStringLiteral("foreground") : QStringLiteral("background"));
          SetCell(row, vmxColumn, Q(DecodeChildOutput(job.fileName)));
          JobGridBox->item(row, vmxColumn)
              ->setData(kPathBytesRole, QByteArray(job.fileName.data(), static_cast<qsizetype>(job.fileName.size())));
        }
      }
    }
    IndexRows();
  }
  CurrentRowChanged(JobGridBox->currentRow());
  PowerStatusTimerUpdate();
  // Reported as any other error of a handler, once the grid and its poll are complete.
  if (!unreadable.empty()) throw std::runtime_error(unreadable);
}

void TfrmRODorozaStart::IndexRows() {
  rows_by_path_.clear();
  auto paths = std::make_shared<std::vector<std::string>>();
  const int rows = JobGridBox->rowCount();
  for (int row = 0; row < rows; ++row) {
    std::string path = RowVmx(row);
    auto [entry, added] = rows_by_path_.try_emplace(path);
    if (added) {
      entry->second.index = paths->size();
      auto reading = vmx_readings_.find(path);
      if (reading != vmx_readings_.end()) {
        entry->second.kept = true;
        entry->second.status = reading->second.status;
        entry->second.state = reading->second.state;
      }
      paths->push_back(std::move(path));
    }
    entry->second.rows.push_back(row);
    const QString shown = Cell(row, powerStateColumn);
    entry->second.shown.push_back(shown.size() == 1 ? shown.at(0).toLatin1() : '\0');
  }
  vmx_readings_.clear();
  poll_paths_ = std::move(paths);
  job_paths_trimmed_.clear();
  job_paths_trimmed_.reserve(FJobList.Job.size());
  job_records_.clear();
  job_records_.reserve(FJobList.Job.size());
  for (const TJobItem& job : FJobList.Job) {
    job_paths_trimmed_.push_back(Tvmrun::NormalizedPath(job.fileName));
    auto record = job.fileName.empty() ? rows_by_path_.end() : rows_by_path_.find(job.fileName);
    job_records_.push_back(record == rows_by_path_.end() ? nullptr : &*record);
  }
}

void TfrmRODorozaStart::JobGridBoxEditingDoneEvent(int ACol, int ARow) {
  Guard("Edit", [this, ACol, ARow] {
    try {
      JobGridBoxEditingDone(ACol, ARow);
    } catch (...) {
      // The flag was not stored: the cell shows again what the job list holds.
      const std::string vmx = RowVmx(ARow);
      for (const TJobItem& job : FJobList.Job) {
        if (job.fileName != vmx) continue;
        if (ACol == SelectColumn) SetCell(ARow, SelectColumn, job.IsSelected ? QStringLiteral("T") : QStringLiteral("F"));
        if (ACol == PopupColumn1)
          SetCell(ARow, PopupColumn1, job.RunForeground ? QStringLiteral("foreground") : QStringLiteral("background"));
        break;
      }
      throw;
    }
  });
}

void TfrmRODorozaStart::RefillAfterEdit() {
  // The grid shows what the job list holds, so no choice stays on screen that no file keeps.
  // After the edit's own handling, which still holds the row and the job list.
  QMetaObject::invokeMethod(
      this, [this] { Guard("Fill", [this] { FillListBoxFromFile(false); }); },
      Qt::QueuedConnection);
}

void TfrmRODorozaStart::JobGridBoxEditingDone(int ACol, int ARow) {
  if (ARow < 0 || FInListBoxFill) return;
  if (ACol == SelectColumn) {
    std::string vmx = RowVmx(ARow);
    for (TJobItem& job : FJobList.Job) {
      if (job.fileName != vmx) continue;
      bool selected = IsSelectedText(Cell(ARow, SelectColumn));
      if (selected != job.IsSelected) {
        FbTimerEventEnabled = false;
        FlagRestore gate{FbTimerEventEnabled, true};
        const std::string id = CurrentJobID(job);
        if (id.empty()) {
          LogMessage("Job of " + vmx + " is no longer in the job list; its selection is not stored.");
          RefillAfterEdit();
          continue;
        }
        TRODorozaJobsReader::changeJobState(id, selected);
        job.IsSelected = selected;
      }
    }
  } else if (ACol == PopupColumn1 && JobGridBox->rowCount() > 0) {
    std::string vmx = RowVmx(ARow);
    for (TJobItem& job : FJobList.Job) {
      if (job.fileName != vmx) continue;
      bool foreground = Cell(ARow, PopupColumn1) == QLatin1String("foreground");
      if (foreground != job.RunForeground) {
        FbTimerEventEnabled = false;
        FlagRestore gate{FbTimerEventEnabled, true};
        const std::string id = CurrentJobID(job);
        if (id.empty()) {
          LogMessage("Job of " + vmx + " is no longer in the job list; its start mode is not stored.");
          RefillAfterEdit();
          continue;
        }
        TRODorozaJobsReader::changeForegroundState(id, foreground);
        job.RunForeground = foreground;
      }
    }
  }
}

bool TfrmRODorozaStart::VmxInRunningList(const std::string& list, const std::string& path) {
  if (list.empty()) return false;
  return Tvmrun::ListShowsMachine(list, path);
}

// One list run beside the UI thread, with the status of every .vmx that has a row (so the UI
// thread reads again only what changed). The run writes no log lines (the log writer is the UI
// thread's): the window writes them when the answer comes.
struct TfrmRODorozaStart::ListTask {
  TBesideWork work;
  Tvmrun::TQuietListRun run;
  std::shared_ptr<const std::vector<std::string>> paths;
  std::vector<platform::PathStatus> statuses;
  // Whether the list shows each path: telling another spelling of a path looks at files,
  // which may wait on a slow file system, so it is done here and not on the UI thread.
  std::vector<char> shown;
};

void TfrmRODorozaStart::PowerStatusTimerUpdate() {
  if (!FbTimerEventEnabled || !FJobList.FileExists || in_error_box_) return;
  // One list at a time: the answer of the one that runs serves this poll too.
  if (list_task_) return;
  auto task = std::make_shared<ListTask>();
  task->paths = poll_paths_;
  ListTask* t = task.get();
  std::string why;
  const bool started = task->work.Start(
      this,
      [t] {
        t->run = Tvmrun::TakeRunningListQuietly();
        if (t->paths && t->run.list.whole) {
          t->statuses.reserve(t->paths->size());
          t->shown.reserve(t->paths->size());
          const Tvmrun::TRunningLines lines(t->run.list.output);
          for (const std::string& path : *t->paths) {
            t->statuses.push_back(platform::StatPath(path));
            t->shown.push_back(lines.Shows(Tvmrun::NormalizedPath(path)));
          }
        }
      },
      [this, t](std::exception_ptr) { RunningListArrived(t); }, why);
  if (!started) {
    // Said once, not at every poll; the window goes on with the states it shows.
    if (list_start_failed_) return;
    list_start_failed_ = true;
    throw std::runtime_error("Unable to start the power state poll: " + why);
  }
  list_start_failed_ = false;
  list_task_ = std::move(task);
}

void TfrmRODorozaStart::RunningListArrived(ListTask* arrived) {
  // The answer of a run that was ended (EndRunningList) never comes here.
  if (!list_task_ || list_task_.get() != arrived) return;
  std::shared_ptr<ListTask> task = std::move(list_task_);
  Guard("Power state poll", [this, &task] {
    Tvmrun::LogListRun(task->run);
    if (!FbTimerEventEnabled) return;
    // A list that is not whole tells nothing: the rows stay as they were, and the menu offers
    // what the current row's state allows (all commands while it is unknown).
    if (!task->run.list.whole) {
      const std::string selected = SelectedVmx();
      if (!selected.empty())
        UpdateVMMenuItems(selected, S(Cell(JobGridBox->currentRow(), powerStateColumn)));
      return;
    }
    // Statuses of the rows a fill has replaced since are of no use.
    const bool same_rows =
        task->paths == poll_paths_ && task->statuses.size() == poll_paths_->size();
    ApplyList(task->run.list.output, same_rows ? &task->statuses : nullptr,
              same_rows ? &task->shown : nullptr);
  });
}

void TfrmRODorozaStart::EndRunningList() {
  if (!list_task_) return;
  std::shared_ptr<ListTask> task = std::move(list_task_);
  task->work.End();
}

// The commands run one after the other in the order they were given (as when each held the
// window), each on a thread of its own.
struct TfrmRODorozaStart::CommandTask {
  const char* what = "";
  std::string vmx;
  // The machine's name as the grid shows it (its path when it has no row).
  std::string name;
  // Gives why the command did not succeed; "" when it did.
  std::function<std::string()> work;
  std::string failure;
  TBesideWork worker;
};

void TfrmRODorozaStart::RunBeside(const char* what, const std::string& vmx,
                                  std::function<std::string()> work) {
  auto task = std::make_shared<CommandTask>();
  task->what = what;
  task->vmx = vmx;
  task->work = std::move(work);
  task->name = vmx;
  if (auto row = rows_by_path_.find(vmx); row != rows_by_path_.end() && !row->second.rows.empty()) {
    const QString name = Cell(row->second.rows.front(), NameColumn);
    if (!name.isEmpty()) task->name = S(name);
  }
  // The same command for the same machine already waits or runs: a second one would only
  // fail on a machine the first has changed.
  for (const auto& queued : commands_)
    if (queued->vmx == vmx && std::string_view(queued->what) == what) {
      LogMessage(std::string(what) + " of " + vmx + " is already under way.");
      return;
    }
  commands_.push_back(std::move(task));
  if (commands_.size() == 1) {
    StartCommands();
    FinishEndWhenIdle();
  }
}

void TfrmRODorozaStart::StartCommands() {
  while (!commands_.empty()) {
    const std::shared_ptr<CommandTask> held = commands_.front();
    CommandTask* task = held.get();
    std::string why;
    if (task->worker.Start(
            this, [task] { task->failure = task->work(); },
            [this, task](std::exception_ptr error) { CommandEnded(task, error); }, why)) {
      thread_failure_shown_ = false;
      return;
    }
    // A command that can't run is dropped with its own line; the next one is tried, and the
    // window goes on. The user hears of it once.
    LogMessage(std::string(task->what) + " of " + task->vmx +
               " not run: unable to start a thread (" + why + ").");
    if (ending_) end_failed_ = true;
    commands_.pop_front();
    if (!thread_failure_shown_) {
      thread_failure_shown_ = true;
      const std::string text =
          std::string(task->what) + " of " + task->vmx + " could not be started: " + why;
      QMetaObject::invokeMethod(
          this,
          [this, text] {
            Guard("Commands", [&text] { throw std::runtime_error(text); });
            FinishEndWhenIdle();
          },
          Qt::QueuedConnection);
    }
  }
}

void TfrmRODorozaStart::CommandEnded(CommandTask* ended, std::exception_ptr error) {
  if (commands_.empty() || commands_.front().get() != ended) return;
  std::shared_ptr<CommandTask> task = std::move(commands_.front());
  commands_.pop_front();
  // The next command runs while a box of this one is read; the wait's window shows it, or
  // goes, before that box opens.
  StartCommands();
  ShowEndWait();
  if (ending_ && (error || !task->failure.empty())) {
    // On the way out the program's code tells it too, and the user sees it before the end:
    // a machine believed saved may still run.
    end_failed_ = true;
    if (!task->failure.empty()) {
      const std::string line =
          std::string(task->what) + " of " + task->vmx + " did not succeed: " + task->failure + ".";
      LogMessage(line);
      TellEndFailure(line);
    }
  }
  if (error) Guard(task->what, [&error] { std::rethrow_exception(error); });
  ShowEndWait();
  FinishEndWhenIdle();
}

void TfrmRODorozaStart::EndCommands() {
  if (commands_.empty()) return;
  std::shared_ptr<CommandTask> running = commands_.front();
  // Commands still waiting never start.
  commands_.clear();
  running->worker.End();
}

void TfrmRODorozaStart::StopCommandsForSessionEnd() {
  if (commands_.empty()) return;
  end_failed_ = true;
  bool first = true;
  for (const auto& task : commands_) {
    const std::string line = std::string(task->what) + " of " + task->vmx +
                             (first ? " was stopped" : " not run") + ": the session ends.";
    LogMessage(line);
    std::fprintf(stderr, "Tolbrin: %s\n", line.c_str());
    first = false;
  }
  EndCommands();
}

namespace {
// "Suspending", ... for the small window that tells what the road out waits for.
std::string Doing(std::string_view what) {
  if (what == "Start") return "Starting";
  if (what == "Suspend") return "Suspending";
  if (what == "Shutdown") return "Shutting down";
  if (what == "Stop") return "Stopping";
  return std::string(what);
}
}  // namespace

void TfrmRODorozaStart::ShowEndWait() {
  if (!ending_ || ended_ || commands_.empty()) {
    if (end_wait_) end_wait_->hide();
    return;
  }
  if (!end_wait_) {
    // A window of its own, no box: nothing closes it but the end of the last command.
    end_wait_ = new QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    end_wait_->setAttribute(Qt::WA_DeleteOnClose, false);
    end_wait_->setObjectName(QStringLiteral("EndWait"));
    end_wait_->setWindowTitle(QStringLiteral("Tolbrin"));
    auto* layout = new QVBoxLayout(end_wait_);
    end_wait_label_ = new QLabel(end_wait_);
    end_wait_label_->setObjectName(QStringLiteral("EndWaitLabel"));
    auto* busy = new QProgressBar(end_wait_);
    busy->setRange(0, 0);  // no end known: a busy indicator
    busy->setTextVisible(false);
    layout->addWidget(end_wait_label_);
    layout->addWidget(busy);
    end_wait_->setFixedWidth(380);
    end_wait_->installEventFilter(this);
  }
  const CommandTask& task = *commands_.front();
  end_wait_label_->setText(Q(Doing(task.what) + " " + task.name + "..."));
  if (!end_wait_->isVisible()) {
    end_wait_->adjustSize();
    // Where the main window was, within the screen.
    QRect area = geometry();
    QRect box(QPoint(0, 0), end_wait_->sizeHint().expandedTo(end_wait_->size()));
    box.moveCenter(area.center());
    if (QScreen* screen = this->screen()) {
      const QRect avail = screen->availableGeometry();
      box.moveLeft(std::clamp(box.left(), avail.left(), std::max(avail.left(), avail.right() - box.width())));
      box.moveTop(std::clamp(box.top(), avail.top(), std::max(avail.top(), avail.bottom() - box.height())));
    }
    end_wait_->setGeometry(box);
    end_wait_->show();
  }
}

void TfrmRODorozaStart::ApplyRunningList(const std::string& list) {
  ApplyList(list, nullptr, nullptr);
}

void TfrmRODorozaStart::ApplyList(const std::string& list,
                                  const std::vector<platform::PathStatus>* statuses,
                                  const std::vector<char>* shown) {
  // Rows and jobs change only in a fill; an index that no longer fits them is made again.
  size_t indexed = 0;
  for (const auto& entry : rows_by_path_) indexed += entry.second.rows.size();
  if (indexed != static_cast<size_t>(JobGridBox->rowCount()) ||
      job_records_.size() != FJobList.Job.size()) {
    IndexRows();
    statuses = nullptr;
    shown = nullptr;
  }
  // Made only when the poll's thread could not tell the rows' states.
  std::optional<Tvmrun::TRunningLines> lines;
  if (!shown) lines.emplace(list);
  const std::string selected = SelectedVmx();
  // Nothing in this loop opens a box or runs the event loop, so the list can't change under it.
  const TJobList& jobs = FJobList.Job;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto* record = job_records_[i];
    if (!record) continue;
    const bool running = shown ? (*shown)[record->second.index] != 0
                               : lines->Shows(job_paths_trimmed_[i]);
    SetRowsPowerStatus(record->first, record->second, !list.empty() && running, selected,
                       statuses ? &(*statuses)[record->second.index] : nullptr);
  }
}

const QString& TfrmRODorozaStart::VmxPowerState(const std::string& sVmx, PathRecord& record,
                                                const platform::PathStatus* known) {
  static const QString kStates[] = {QStringLiteral("0"), QStringLiteral("1")};
  // The reading is kept while the file's status stays the same, which gives what a new reading
  // would; any change (a suspend writes the .vmx) reads it again.
  const platform::PathStatus status = known ? *known : platform::StatPath(sVmx);
  if (record.kept && status.error == 0 && record.status == status)
    return kStates[record.state == '1'];
  char state = '0';
  record.kept = false;
  // A .vmx that can no longer be read counts as a missing one: the poll goes on with the
  // other machines (the fill has told the user about it).
  try {
    TvmxHardwareData data = TvmxHardware::Read(sVmx);
    if (data.FileExists && !data.checkpointvmState.empty()) state = '1';
    if (data.FileExists && status.error == 0 && status.regular) {
      record.kept = true;
      record.status = status;
      record.state = state;
    }
  } catch (const std::exception&) {
  }
  return kStates[state == '1'];
}

void TfrmRODorozaStart::SetRowsPowerStatus(const std::string& sVmx, PathRecord& record,
                                           bool bIsRunning, const std::string& selected,
                                           const platform::PathStatus* status) {
  static const QString kRunning = QStringLiteral("2");
  const QString& state = bIsRunning ? kRunning : VmxPowerState(sVmx, record, status);
  const char shown = state.at(0).toLatin1();
  for (size_t i = 0; i < record.rows.size(); ++i) {
    // Only a change touches the grid: its items are spread over the memory.
    if (record.shown[i] != shown) {
      SetCell(record.rows[i], powerStateColumn, state);
      record.shown[i] = shown;
    }
    if (selected == sVmx) UpdateVMMenuItems(sVmx, S(state));
  }
}

std::optional<TfrmRODorozaStart::TOffer> TfrmRODorozaStart::OfferFor(const std::string& sPowerState) {
  if (sPowerState == "0" || sPowerState == "1") return TOffer{true, false};
  if (sPowerState == "2") return TOffer{false, true};
  // It may run or not: every command it may need is offered.
  if (sPowerState == kUnknownState) return TOffer{true, true};
  return std::nullopt;
}

void TfrmRODorozaStart::UpdateVMMenuItems(const std::string&, const std::string& sPowerState) {
  const std::optional<TOffer> offer = OfferFor(sPowerState);
  if (!offer) return;
  WinVMStartMenuItem->setEnabled(offer->start);
  WinVMStartBackgroundMenuItem->setEnabled(offer->start);
  WinVMKVMMenuItem->setEnabled(offer->start);
  WinVMStopMenuItem->setEnabled(offer->stop);
  WinVMSuspendMenuItem->setEnabled(offer->stop);
}

void TfrmRODorozaStart::CurrentRowChanged(int row) {
  // A known state is followed at each poll; an unknown one needs none to be offered what it
  // may need, and with the list hung none may come for a minute.
  if (row < 0 || row >= JobGridBox->rowCount()) return;
  const QString state = Cell(row, powerStateColumn);
  if (state == QLatin1String(kUnknownState)) UpdateVMMenuItems(RowVmx(row), S(state));
}

std::string TfrmRODorozaStart::SelectedVmx() const {
  if (JobGridBox->rowCount() < 1 || JobGridBox->currentRow() < 0) return "";
  return RowVmx(JobGridBox->currentRow());
}

// ---- Commands ------------------------------------------------------------------------------

void TfrmRODorozaStart::JobGridBoxMouseDown(Qt::MouseButton Button, float, float) {
  if (Button != Qt::RightButton) return;
  PowerStatusPopupMenuPopup();
  if (JobGridBox->currentColumn() != powerStateColumn) return;
  // The state the poll last showed: a list run here would hold the window while vmrun hangs.
  const QString state =
      SelectedVmx().empty() ? QString() : Cell(JobGridBox->currentRow(), powerStateColumn);
  // The same offer as the "Virtual Machine" menu's; a row of no state is offered a start.
  const TOffer offer = OfferFor(S(state)).value_or(TOffer{true, false});
  QPoint position = GetMousePosition().toPoint();
  StartMenuItem->setEnabled(offer.start);
  SuspendMenuItem->setEnabled(offer.stop);
  ShutdownMenuItem->setEnabled(offer.stop);
  if (popup_runner_)
    popup_runner_(PowerStatusPopupMenu, position);
  else
    PowerStatusPopupMenu->exec(position);
}

void TfrmRODorozaStart::PowerStatusPopupMenuPopup() {
  QPoint p = GetMousePosition().toPoint();
  if (!QApplication::widgetAt(p)) return;
  QPoint local = JobGridBox->viewport()->mapFromGlobal(p);
  int column = 0, row = 0;
  TCustomGridHelper::MouseToCell(*JobGridBox, column, row, static_cast<float>(local.x()), static_cast<float>(local.y()));
  const int count = JobGridBox->rowCount();
  int new_row = JobGridBox->currentRow();
  if (row < count) {
    if (row != new_row) new_row = row;
  } else if (new_row != count - 1) {
    new_row = count - 1;
  }
  int new_column = column != JobGridBox->currentColumn() ? column : JobGridBox->currentColumn();
  if (new_row < 0 || new_row >= count) return;
  if (new_row != JobGridBox->currentRow() || new_column != JobGridBox->currentColumn()) {
    JobGridBox->setCurrentCell(new_row, new_column);
    JobGridBox->scrollTo(JobGridBox->model()->index(new_row, std::max(new_column, 0)));
  }
}

void TfrmRODorozaStart::StartMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (vmx.empty()) return;
  if (TvmxHardware::Read(vmx).encrypted) {
    Dialogs().ShowMessage(kEncryptedMessage);
    return;
  }
  RunBeside("Start", vmx, [vmx] {
    Tvmrun::startVirtualMachine(vmx, false, true);
    return std::string();
  });
}

void TfrmRODorozaStart::SuspendMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (vmx.empty()) return;
  RunBeside("Suspend", vmx, [vmx] {
    const Tvmrun::TToolsState tools = Tvmrun::ToolsStateOf(vmx, false);
    Tvmrun::TCommandOutcome outcome;
    Tvmrun::suspendVirtualMachine(vmx, false, tools == Tvmrun::TToolsState::Absent, &outcome);
    // Tools of unknown state may well run: soft first, then hard, which keeps the state too.
    if (!outcome.ok && tools == Tvmrun::TToolsState::Unknown)
      Tvmrun::suspendVirtualMachine(vmx, false, true, &outcome);
    return outcome.failure;
  });
}

void TfrmRODorozaStart::ShutdownMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (vmx.empty()) return;
  RunBeside("Shutdown", vmx, [vmx] {
    Tvmrun::TCommandOutcome outcome;
    Tvmrun::shutdownVirtualMachine(vmx, false, false, &outcome);
    return outcome.failure;
  });
}

void TfrmRODorozaStart::StartVirtualMachineAsync(const std::string& sVmx, bool bUseGui) {
  if (TvmxHardware::Read(sVmx).encrypted) {
    Dialogs().ShowMessage(kEncryptedMessage);
    return;
  }
  Tvmrun::startVirtualMachineAsync(sVmx, bUseGui);
}

void TfrmRODorozaStart::WinVMStartMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (!vmx.empty()) StartVirtualMachineAsync(vmx, true);
}

void TfrmRODorozaStart::WinVMStartBackgroundMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (!vmx.empty()) StartVirtualMachineAsync(vmx, false);
}

void TfrmRODorozaStart::WinVMStopMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (vmx.empty()) return;
  // Waited for beside the window, so that a quit waits for it too and its failure is told.
  RunBeside("Stop", vmx, [vmx] {
    const Tvmrun::TToolsState tools = Tvmrun::ToolsStateOf(vmx, false);
    Tvmrun::TCommandOutcome outcome;
    Tvmrun::shutdownVirtualMachine(vmx, false, tools == Tvmrun::TToolsState::Absent, &outcome);
    if (tools != Tvmrun::TToolsState::Unknown) return outcome.failure;
    // Tools of unknown state may well run: never a hard power-off on a guess.
    if (!outcome.ok)
      throw std::runtime_error("The soft stop of " + vmx + " did not succeed (" + outcome.failure +
                               "). Its VMware Tools state is unknown, so it was not powered off "
                               "hard.");
    return std::string();
  });
}

void TfrmRODorozaStart::WinVMSuspendMenuItemClick() {
  // The same command as the popup's, waited for beside the window.
  SuspendMenuItemClick();
}

void TfrmRODorozaStart::WinVMKVMMenuItemClick() {
  std::string vmx = SelectedVmx();
  if (!vmx.empty()) StartKVMConsole(vmx);
}

void TfrmRODorozaStart::AddJobButtonClick() {
  auto* selection = qobject_cast<TfrmVMSelectionList*>(frmVMSelectionList);
  if (!selection) return;
  PushFocus(this, selection);
  selection->SetJobList(FJobList);
  ShowFocusNext();
}

void TfrmRODorozaStart::DeleteJobButtonClick() {
  std::string vmx = SelectedVmx();
  if (vmx.empty() || FJobList.Job.empty() || JobGridBox->rowCount() < 1) return;
  TRODorozaJobsReader::removeVMfromJobList(vmx);
  FillListBoxFromFile(true);
}

void TfrmRODorozaStart::AboutMenuItemClick() {
  auto* about = new TfrmAbout(this);
  about->exec();
  delete about;
}

// The update check's transfer beside the UI thread; its boxes come on the UI thread.
struct TfrmRODorozaStart::UpdateTask {
  explicit UpdateTask(const TUpdateCheckOptions& options) : check(options) {}
  TUpdateCheck check;
  std::string url;
  TUpdateFetch fetched;
  TBesideWork work;
};

void TfrmRODorozaStart::UpdateCheckMenuItemClick() {
  // One check at a time; the menu item says that one runs.
  if (update_task_) return;
  auto task = std::make_shared<UpdateTask>(update_options_);
  task->url = task->check.DocumentUrl();
  UpdateTask* t = task.get();
  std::string why;
  if (!task->work.Start(
          this, [t] { t->fetched = t->check.FetchDocument(t->url, &t->work.Interrupt()); },
          [this, t](std::exception_ptr error) { UpdateCheckArrived(t, error); }, why))
    throw std::runtime_error("Unable to check for updates: " + why);
  update_task_ = std::move(task);
  ShowUpdateCheckRunning(true);
}

void TfrmRODorozaStart::ShowUpdateCheckRunning(bool running) {
  // The window stays usable; its pointer and the menu item say that a check runs.
  WinUpdateCheckMenuItem->setEnabled(!running);
  WinUpdateCheckMenuItem->setText(running ? QStringLiteral("Checking for Updates...")
                                          : QStringLiteral("Check for Updates"));
  if (running)
    setCursor(Qt::BusyCursor);
  else
    unsetCursor();
}

void TfrmRODorozaStart::UpdateCheckArrived(UpdateTask* arrived, std::exception_ptr error) {
  if (!update_task_ || update_task_.get() != arrived) return;
  std::shared_ptr<UpdateTask> task = std::move(update_task_);
  ShowUpdateCheckRunning(false);
  // The program is on its way out: no box of the check is wanted any more.
  if (ending_) return;
  Guard("Update check", [&task, &error] {
    if (error) std::rethrow_exception(error);
    task->check.Conclude(std::move(task->fetched));
  });
}

void TfrmRODorozaStart::EndUpdateCheck() {
  if (!update_task_) return;
  std::shared_ptr<UpdateTask> task = std::move(update_task_);
  task->work.End();
  LogMessage("The update check was abandoned.");
  ShowUpdateCheckRunning(false);
}

void TfrmRODorozaStart::ExitMenuItemClick() {
  // The switch is stored as on hiding; the size is not stored on this road.
  std::string failure;
  try {
    FormHide();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  closing_ = true;
  if (!failure.empty()) ReportEndFailure("Quit", failure);
  EndAfterCommands();
}

void TfrmRODorozaStart::HelpBtnClick() { TShell::Open(kHelpStartPage); }
void TfrmRODorozaStart::QuastelHelpMenuItemClick() { TShell::Open(kDocumentationPage); }
void TfrmRODorozaStart::HomeMenuItemClick() { TShell::Open(kHomePage); }
void TfrmRODorozaStart::SupportForumMenuItemClick() { TShell::Open(kSupportForumPage); }

void TfrmRODorozaStart::SupportBundleMenuItemClick() {
  CreateSupportBundle(std::time(nullptr),
                      [this](const std::string& script, const std::vector<std::string>& args,
                             const std::string& folder) { return RunBundleScript(script, args, folder); });
}

TBundleScriptRun TfrmRODorozaStart::RunBundleScript(const std::string& script,
                                                    const std::vector<std::string>& args,
                                                    const std::string& folder) {
  TBundleScriptRun run;
  if (ending_) {
    run.stopped = true;
    return run;
  }
  struct Shared {
    platform::RunResult result;
  };
  auto shared = std::make_shared<Shared>();
  TBesideWork work;
  QEventLoop loop;
  bool ended = false;
  std::exception_ptr failure;
  std::string why;
  const bool started = work.Start(
      this,
      [shared, script, args, folder, &work] {
        platform::RunOptions options;
        options.current_directory = folder;
        // A pipe, so a stop ends the script's whole process group (7za with it); what it
        // prints is dropped, as before.
        options.capture = true;
        options.max_output = 1;
        options.on_chunk = [](std::string_view) {};
        options.interrupt = &work.Interrupt();
        shared->result = platform::RunAndWait(script, args, options);
      },
      [&ended, &failure, &loop](std::exception_ptr error) {
        ended = true;
        failure = error;
        loop.quit();
      },
      why);
  if (!started) {
    // No thread: the script runs here, as the bundle always could.
    run.started = TShell::ShellExecuteOpenAndWait(script, args, folder, run.exit_code);
    return run;
  }
  // The window waits as it did, but a session end (a signal, the session manager) is still
  // served: it ends this loop.
  bundle_loop_ = &loop;
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  bundle_loop_ = nullptr;
  if (!ended) {
    // Killed with its process group, and joined.
    work.End();
    run.stopped = true;
    return run;
  }
  if (failure) std::rethrow_exception(failure);
  if (!shared->result.started) {
    Dialogs().ShowMessage("ShellExecute Error: " + ShellNumber(shared->result.start_error));
    return run;
  }
  run.started = true;
  run.exit_code = shared->result.exit_code;
  return run;
}

void TfrmRODorozaStart::Button1Click() {
  errno = 0;
  // The process table is read without an error code here; the paths are read and dropped.
  for (const platform::ProcessEntry& p : platform::SnapshotProcesses()) (void)p.exe_file;
}

void TfrmRODorozaStart::Button2Click() {
  FbUserLoggedIn = false;
  // The desktop's text editor, through the handler of an empty text file.
  std::string file = TShell::GetTempFolder() + "Tolbrin-notes.txt";
  CreateIfNotExistsFile(file);
  TShell::Open(file);
}

void TfrmRODorozaStart::FullDiskAccessButtonClick() {
  auto* guide = new TfrmFullDiskAccessGuidance(this);
  guide->exec();
  delete guide;
}

}  // namespace tolbrin
