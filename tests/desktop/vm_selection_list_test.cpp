// The selection window: list filling, details, "Add", "Browse...", close box and navigation.
#include "desktop/vm_selection_list.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "core/app_db.h"
#include "core/jobs_reader.h"
#include "core/startup_globals.h"
#include "desktop/form_helper.h"
#include "desktop/main_window.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;

// Drives the window for choosing a machine through its widgets, found by object name. Inventory
// and `.vmx` files are written into a sandbox, and a copy of the shipped database is used for each
// test.
class VMSelectionListTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::SandboxEnv> env_;

  // Writes `vms/<name>/<name>.vmx` with a display name and a BIOS UUID of "uuid-<name>", followed
  // by `extra`. Returns the full path.
  std::string Vmx(const std::string& name, const std::string& extra = "") {
    return env_->WriteFile("vms/" + name + "/" + name + ".vmx",
                           "displayName = \"" + name + "\"\nuuid.bios = \"uuid-" + name + "\"\n" +
                               extra);
  }
  // Writes the user inventory with entries numbered from 1. An empty display name is written as it
  // is.
  void UserInventory(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = ".encoding = \"UTF-8\"\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string k = "vmlist" + std::to_string(i + 1);
      text += k + ".config = \"" + entries[i].first + "\"\n" + k + ".DisplayName = \"" +
              entries[i].second + "\"\n";
    }
    env_->WriteFile("home/.vmware/inventory.vmls", text);
  }
  // Writes the shared inventory under the sandbox's system root. Entry ids count from 0 and object
  // ids from 1.
  void SharedInventory(const std::vector<std::string>& configs) {
    std::string text = "<ConfigRoot>\n";
    for (size_t i = 0; i < configs.size(); ++i)
      text += "<ConfigEntry id=\"" + std::to_string(i) + "\"><objID>" + std::to_string(i + 1) +
              "</objID><vmxCfgPath>" + configs[i] + "</vmxCfgPath></ConfigEntry>\n";
    env_->WriteFile("sysroot/etc/vmware/hostd/vmInventory.xml", text + "</ConfigRoot>\n");
  }
  // A job list marked as read from an existing file, with only the file names set.
  static TRODorozaJobList Jobs(const std::vector<std::string>& paths) {
    TRODorozaJobList list;
    list.FileExists = true;
    for (const auto& p : paths) {
      TJobItem job;
      job.fileName = p;
      list.Job.push_back(job);
    }
    return list;
  }
  // Returns null if the list's object name changes, and every test that uses it then crashes
  // instead of failing.
  static QListWidget* List(QWidget& w) { return w.findChild<QListWidget*>("VMListBox"); }
  static QString Label(QWidget& w, const char* name) { return w.findChild<QLabel*>(name)->text(); }
  static QStringList Rows(QWidget& w) {
    QStringList rows;
    for (int i = 0; i < List(w)->count(); ++i) rows << List(w)->item(i)->text();
    return rows;
  }
  // -1 when nothing is selected, otherwise the first selected item's row.
  static int SelectedRow(QWidget& w) {
    auto sel = List(w)->selectedItems();
    return sel.isEmpty() ? -1 : List(w)->row(sel.first());
  }
  // Compares the picture by its file name, stored as a property, rather than by pixels.
  static QString Picture(QWidget& w) {
    return w.findChild<QLabel*>("VMTypeImage")->property("PictureFile").toString();
  }
  std::vector<std::string>& Messages() { return env_->dialogs().messages; }

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    // HomePath gets its trailing separator, as `LocationText` expects.
    HomePath = env_->Path("home/");
    ResourcesPath = std::string(TOLBRIN_BIN_DIR) + "/Resources/";
    UserAppSupportPath = env_->Path("data/");
    fs::create_directories(UserAppSupportPath);
    // A fresh copy of the shipped database for each test, so rows written by one test never reach
    // the next.
    fs::copy_file(TOLBRIN_BIN_DIR "/Library/tolbrin.db", UserAppSupportPath + "tolbrin.db");
    TAppDB::connectToSQLDatabase();
    // The focus stack is global and shared by `PushFocus` and `ShowFocusNext`, so it is emptied
    // for each test.
    FocusStack.clear();
    FocusIndex = -1;
  }
  void cleanup() {
    // The database is closed before the sandbox holding its file is removed.
    TAppDB::disconnectSQLDatabase();
    env_.reset();
  }

  void emptyInventoryAndNoJobs() {
    TfrmVMSelectionList w;
    QCOMPARE(w.objectName(), QString("frmVMSelectionList"));
    w.show();
    // With no inventory files and no job list, nothing is listed and no message is shown.
    QCOMPARE(List(w)->count(), 0);
    QCOMPARE(SelectedRow(w), -1);
    QCOMPARE(Label(w, "MachineLbl"), QString("Machine:"));
    QCOMPARE(Label(w, "LocationLbl"), QString("Location:"));
    QVERIFY(Messages().empty());
    // These two buttons stay hidden in this window.
    QVERIFY(!w.findChild<QWidget*>("NavBtn")->isVisible());
    QVERIFY(!w.findChild<QWidget*>("ShowAllBtn")->isVisible());
  }

  void inventoriesAndJobsAreListed() {
    const std::string a = Vmx("alpha"), b = Vmx("beta"), c = Vmx("gamma");
    // A second, real file whose path differs only in letter case. Its display name is still
    // "alpha".
    const std::string upper = env_->Path("vms/ALPHA/alpha.vmx");
    fs::create_directories(env_->Path("vms/ALPHA"));
    fs::copy_file(a, upper);
    // beta's entry has an empty display name and "gone" has no file.
    UserInventory({{a, "alpha"}, {b, ""}, {env_->Path("vms/gone/gone.vmx"), "gone"}});
    SharedInventory({a});
    TfrmVMSelectionList w;
    // A job of an inventory machine is not listed again; one whose path differs only in letter
    // case is; one whose .vmx is missing gives the message.
    w.SetJobList(Jobs({a, upper, c, env_->Path("vms/lost/lost.vmx")}));
    w.show();
    // Row 0 is alpha from the user inventory and row 1 alpha from the shared one. Row 2 is the
    // upper-case copy and row 3 gamma, both from the jobs. beta and "gone" are not listed.
    QCOMPARE(Rows(w), (QStringList{"alpha", "alpha", "alpha", "gamma"}));
    QCOMPARE(w.EntryPath(1), a);
    QCOMPARE(w.EntryPath(2), upper);
    QVERIFY(w.isSharedVM(a));
    QVERIFY(!w.isSharedVM(c));
    // Only the missing job file gives a message. The missing inventory entry is left out silently.
    QCOMPARE(Messages().size(), size_t{1});
    QCOMPARE(QString::fromStdString(Messages()[0]),
             QString::fromStdString("Unable to open vmx file " + env_->Path("vms/lost/lost.vmx") +
                                    "\r\nThe Virtual Machine might have been moved or deleted."
                                    "\r\nRemove it from the autostart jobs to eliminate this error."));
    // The first row is selected when the window shows.
    QCOMPARE(SelectedRow(w), 0);
  }

  void damagedSharedInventoryKeepsTheUserList() {
    const std::string a = Vmx("alpha");
    UserInventory({{a, "alpha"}});
    // A shared inventory cut off in the middle of an element.
    env_->WriteFile("sysroot/etc/vmware/hostd/vmInventory.xml", "<ConfigRoot><ConfigEntry>");
    TfrmVMSelectionList w;
    w.show();
    QCOMPARE(Rows(w), QStringList{"alpha"});
    QCOMPARE(Messages().size(), size_t{1});
    QVERIFY(QString::fromStdString(Messages()[0]).startsWith("Unable to read the shared inventory"));
  }

  void unreadableInventoryEntriesAreLeftOutWithALogLine() {
    UserAppLogPath = env_->Path("logs/");
    LogFileName = "TolbrinGUI.log";
    const std::string a = Vmx("alpha"), b = Vmx("beta");
    fs::create_directories(env_->Path("vms/p"));
    // A named pipe in place of a `.vmx`.
    QCOMPARE(mkfifo(env_->Path("vms/p/p.vmx").c_str(), 0600), 0);
    fs::create_directories(env_->Path("vms/loop"));
    // A link that points at itself, so opening it fails.
    fs::create_symlink("loop.vmx", env_->Path("vms/loop/loop.vmx"));
    UserInventory({{env_->Path("vms/p/p.vmx"), "pipe"},
                   {env_->Path("vms/loop/loop.vmx"), "loop"},
                   {env_->Path("vms/gone/gone.vmx"), "gone"},
                   {a, "alpha"}});
    SharedInventory({env_->Path("vms/p/p.vmx"), b});
    TfrmVMSelectionList w;
    w.show();
    // Both unreadable files are left out of the list and give no message box, only a log line.
    QCOMPARE(Rows(w), (QStringList{"alpha", "beta"}));
    QVERIFY(Messages().empty());
    const auto log = test::LogLines(env_->Path("logs/TolbrinGUI.log"));
    auto logged = [&](const std::string& path) {
      for (const auto& line : log)
        if (line.find("Unable to read " + path) != std::string::npos) return true;
      return false;
    };
    QVERIFY(logged(env_->Path("vms/p/p.vmx")));
    QVERIFY(logged(env_->Path("vms/loop/loop.vmx")));
    QVERIFY(!logged(env_->Path("vms/gone/gone.vmx")));  // missing: left out without a word
  }

  void details() {
    // `|0A` in the annotation stands for a line break. The expected memo drops the trailing one
    // and keeps leading ones, as beta's "\n\nx" shows.
    const std::string a = Vmx("alpha",
                              "guestOS = \"ubuntu-64\"\nmemsize = \"2048\"\n"
                              "annotation = \"first|0Asecond|0A\"\n");
    // 3 MiB of disk file in the machine's folder, shown as "3 MB".
    env_->WriteFile("vms/alpha/alpha.vmdk", std::string(3 * 1024 * 1024, 'x'));  // 3 MB folder
    const std::string b = Vmx("beta", "guestOS = \"other\"\nnumvcpus = \"4\"\nannotation = \"|0A|0Ax\"\n");
    UserInventory({{a, "alpha"}, {b, "beta"}});
    TfrmVMSelectionList w;
    w.show();
    QCOMPARE(Label(w, "MachineLbl"), QString("Machine: alpha"));
    QCOMPARE(Label(w, "OperatingSystemLbl"), QString("Guest OS: Ubuntu 64-bit"));
    // With no `numvcpus` line, the CPU count shown is 1.
    QCOMPARE(Label(w, "CPULbl"), QString("CPU: 1"));
    QCOMPARE(Label(w, "MemoryLbl"), QString("Memory: 2048 MB"));
    QCOMPARE(Label(w, "LocationLbl"), QString::fromStdString("Location: " + a));
    QCOMPARE(Label(w, "DisksizeLbl"), QString("Disk size: 3 MB"));
    QCOMPARE(w.findChild<QPlainTextEdit*>("notesMemo")->toPlainText(), QString("first\nsecond"));
    QCOMPARE(Picture(w), QString("distributions-ubuntu.png"));
    QVERIFY(!w.findChild<QLabel*>("VMTypeImage")->pixmap().isNull());

    // Changing the row refreshes every detail. beta's "other" guest gets the general picture.
    List(w)->setCurrentRow(1);
    QCOMPARE(Label(w, "CPULbl"), QString("CPU: 4"));
    QCOMPARE(w.findChild<QPlainTextEdit*>("notesMemo")->toPlainText(), QString("\n\nx"));
    QCOMPARE(Picture(w), QString("vmware.png"));
    QVERIFY(Messages().empty());
  }

  // The memo as it is on the screen (the window's backing store, what the window system shows)
  // equals a memo drawn afresh with the same text: choosing a machine without an annotation
  // after one with leaves nothing of the earlier text, in both themes.
  void memoShowsExactlyTheChosenAnnotation_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void memoShowsExactlyTheChosenAnnotation() {
    QFETCH(bool, dark);
    DarkTheme = dark;
    // The style sheet is cleared when the test leaves, even on a failed comparison, so the dark
    // theme can't reach later tests.
    const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
    if (dark)
      qApp->setStyleSheet(
          QString::fromStdString(test::Sandbox::ReadFile(ResourcesPath + "Jet.qss")));
    const std::string a =
        Vmx("a", "annotation = \"A long first line of notes|0Aa second line|0Aand a third\"\n");
    const std::string b = Vmx("b");
    const std::string c = Vmx("c", "annotation = \"other text\"\n");
    UserInventory({{a, "a"}, {b, "b"}, {c, "c"}});
    // Flushes pending paints, grabs the window from the screen and cuts out the memo's rectangle,
    // mapped into window coordinates.
    auto memoOnScreen = [](TfrmVMSelectionList& w) {
      QCoreApplication::processEvents();
      auto* memo = w.findChild<QPlainTextEdit*>("notesMemo");
      const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
      return shot.copy(QRect(memo->mapTo(&w, QPoint(0, 0)), memo->size()));
    };
    // A window that has shown no other machine: its list holds only this one.
    const std::vector<std::pair<std::string, std::string>> machines{{a, "a"}, {b, "b"}, {c, "c"}};
    // A second window, in the same place, over an inventory of only this machine, so it has never
    // shown any other annotation. The full inventory is written back at once. An unexposed window
    // gives an empty image, which then fails the comparison.
    auto fresh = [&](int row) {
      UserInventory({machines[static_cast<size_t>(row)]});
      TfrmVMSelectionList f;
      f.move(0, 0);
      f.show();
      const bool exposed = QTest::qWaitForWindowExposed(&f);
      UserInventory(machines);
      return exposed ? memoOnScreen(f) : QImage();
    };
    // This window reads the three-machine inventory at its show. Later rewrites of the file don't
    // change its list.
    TfrmVMSelectionList w;
    w.move(0, 0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(memoOnScreen(w), fresh(0));
    // 1, 2, 1, 0 goes from a's three lines to none, to other text and back, so each change of
    // annotation is checked in both directions.
    for (int row : {1, 2, 1, 0}) {
      List(w)->setCurrentRow(row);
      QCOMPARE(memoOnScreen(w), fresh(row));
    }
  }

  void locationUnderTheHomeFolder() {
    // HomePath as the program sets it: the data folder, with its separator. A machine below it
    // is not in the home folder, so "~/" would name the wrong place: the full path is shown.
    HomePath = env_->Path("home/.local/share/");
    const std::string a =
        env_->WriteFile("home/.local/share/My VMs/a/a.vmx", "displayName = \"a\"\n");
    UserInventory({{a, "a"}});
    TfrmVMSelectionList w;
    w.show();
    QCOMPARE(Label(w, "LocationLbl"), QString::fromStdString("Location: " + a));
    // Only HomePath followed by "/" is shortened, at the start and once.
    HomePath = "/srv/u";
    // Only the first occurrence is replaced; the later "/srv/u/" stays.
    QCOMPARE(TfrmVMSelectionList::LocationText("/srv/u/My VMs/x/srv/u/x.vmx"),
             std::string("~/My VMs/x/srv/u/x.vmx"));
    // "/srv/user" starts with "/srv/u" but not with "/srv/u/", so it is kept.
    QCOMPARE(TfrmVMSelectionList::LocationText("/srv/user/x.vmx"), std::string("/srv/user/x.vmx"));
    QCOMPARE(TfrmVMSelectionList::LocationText("/data/srv/u/x.vmx"),
             std::string("/data/srv/u/x.vmx"));
    // HomePath plus "/" is now "/srv/u//", which "/srv/u/x.vmx" does not start with.
    HomePath = "/srv/u/";
    QCOMPARE(TfrmVMSelectionList::LocationText("/srv/u/x.vmx"), std::string("/srv/u/x.vmx"));
  }

  void encryptedAndUnreadableMachines() {
    // The key safe wins over the guest code: the guest is shown as encrypted.
    const std::string e = Vmx("enc", "encryption.keySafe = \"vmware:key\"\nguestOS = \"windows9-64\"\n");
    UserInventory({{e, "enc"}});
    TfrmVMSelectionList w;
    w.show();
    QCOMPARE(Label(w, "OperatingSystemLbl"), QString("Guest OS: encrypted"));

    // The .vmx vanishes after the list was filled: bare captions and the unreadable picture.
    const std::string b = Vmx("beta");
    // The list is filled when the window shows, so hide and show again to take up the new job.
    w.SetJobList(Jobs({b}));
    w.hide();
    w.show();
    QCOMPARE(Rows(w), (QStringList{"enc", "beta"}));
    // Removed after filling, so the next selection reads a file that is gone.
    fs::remove(b);
    List(w)->setCurrentRow(1);
    QCOMPARE(Label(w, "MachineLbl"), QString("Machine:"));
    QCOMPARE(Label(w, "OperatingSystemLbl"), QString("Guest OS:"));
    QCOMPARE(Label(w, "LocationLbl"), QString::fromStdString("Location: " + b));
    QCOMPARE(Picture(w), QString("emblem-unreadable.png"));
  }

  // A Windows 11 guest of Workstation 17 has a key safe for its virtual TPM and
  // "vmx.encryptionType" partial: it is shown and added as a readable machine.
  void partlyEncryptedWindows11Guest() {
    const std::string vmx = env_->Path("vms/Windows 11 x64/Windows 11 x64.vmx");
    fs::create_directories(fs::path(vmx).parent_path());
    // The fixture's contents decide the expected name, memory, CPU count, notes and UUID below.
    fs::copy_file(TOLBRIN_TEST_SOURCE_DIR "/core/fixtures/vmx/windows11-vtpm.vmx", vmx);
    UserInventory({{vmx, "Windows 11 x64"}});
    QWidget main;
    TfrmVMSelectionList w;
    // `PushFocus` stacks the main window under this one, and `ShowFocusNext` shows this window in
    // its place.
    PushFocus(&main, &w);
    w.SetJobList(Jobs({}));
    ShowFocusNext();
    QCOMPARE(Label(w, "MachineLbl"), QString("Machine: Windows 11 x64"));
    QCOMPARE(Label(w, "OperatingSystemLbl"), QString("Guest OS: Windows 11 x64"));
    QCOMPARE(Label(w, "MemoryLbl"), QString("Memory: 8192 MB"));
    QCOMPARE(Label(w, "CPULbl"), QString("CPU: 4"));
    QCOMPARE(w.findChild<QPlainTextEdit*>("notesMemo")->toPlainText(),
             QString("Windows 11 with a virtual TPM\npartly encrypted"));
    QCOMPARE(Picture(w), QString("distributions-windows.png"));
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QVERIFY(Messages().empty());
    // Reads the job file written by "Add".
    const auto jobs = TRODorozaJobsReader::ReadJobs();
    QCOMPARE(jobs.Job.size(), size_t{1});
    QCOMPARE(jobs.Job[0].fileName, vmx);
    // The row holds what only a readable machine gives: its BIOS UUID.
    const int id = TAppDB::VMIDforVirtualMachineVmx(vmx);
    QVERIFY(id > 0);
    const TVMRecord row = TAppDB::VMRecordforID(id);
    // The UUID text as it stands in the fixture.
    QCOMPARE(row.UUIDBios, std::string("56 4d 1c 2e 7a 90 4b 33-8f 02 11 6a c4 5e 20 d9"));
    QCOMPARE(row.Name, std::string("Windows 11 x64"));
  }

  void guestPictures_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("picture");
    QTest::newRow("windows") << "windows9-64" << "distributions-windows.png";
    QTest::newRow("mint") << "linuxmint-64" << "os-linux.png";
    QTest::newRow("netware") << "netware6" << "vmware.png";
    QTest::newRow("rhel") << "rhel9-64" << "distributions-redhat.png";
    QTest::newRow("freebsd") << "freebsd-64" << "distributions-freebsd-2.png";
    QTest::newRow("dos") << "dos" << "distributions-ms_dos.png";
    QTest::newRow("unknown code") << "no-such-guest" << "vmware.png";
  }
  void guestPictures() {
    QFETCH(QString, code);
    QFETCH(QString, picture);
    const std::string a = Vmx("a", "guestOS = \"" + code.toStdString() + "\"\n");
    UserInventory({{a, "a"}});
    TfrmVMSelectionList w;
    w.show();
    QCOMPARE(Picture(w), picture);
    // The expected picture must also exist in the resources, or the window would show nothing.
    QVERIFY(fs::exists(ResourcesPath + picture.toStdString()));
    QVERIFY(Messages().empty());
  }

  void pictureTable() {
    using F = TGuestOSFamily;
    using T = TGuestOSType;
    // Family decides first: a Windows family gets its picture whatever the type. FreeBSD gets the
    // FreeBSD picture only in the "other" family, and the general Linux picture in the Linux
    // family.
    const struct {
      F family;
      T type;
      const char* picture;
    } rows[] = {
        {F::osfWindows, T::ostLinuxDebian, "distributions-windows.png"},
        {F::osfMacOS, T::ostOther, "distributions-mac-2.png"},
        {F::osfMacOSX, T::ostmacOSVentura, "distributions-mac-2.png"},
        {F::osfLinux, T::ostLinuxCentOS, "centOS.png"},
        {F::osfLinux, T::ostLinuxDebian, "distributions-debian.png"},
        {F::osfLinux, T::ostLinuxFedora, "distributions-fedora.png"},
        {F::osfLinux, T::ostLinuxMandriva, "distributions-mandriva_linux.png"},
        {F::osfLinux, T::ostLinuxOpenSUSE, "distributions-opensuse_linux.png"},
        {F::osfLinux, T::ostLinuxRHEL, "distributions-redhat.png"},
        {F::osfLinux, T::ostLinuxRedHat, "distributions-redhat.png"},
        {F::osfLinux, T::ostLinuxSLES, "distributions-suse-2.png"},
        {F::osfLinux, T::ostLinuxSUSE, "distributions-suse-2.png"},
        {F::osfLinux, T::ostLinuxUbuntu, "distributions-ubuntu.png"},
        {F::osfLinux, T::ostLinuxVMwarePhoton, "PhotonOS.png"},
        {F::osfLinux, T::ostLinuxMint, "os-linux.png"},
        {F::osfLinux, T::ostFreeBSD, "os-linux.png"},
        {F::osfSolaris, T::ostSolaris, "distributions-solaris.png"},
        {F::osfOther, T::ostFreeBSD, "distributions-freebsd-2.png"},
        {F::osfOther, T::ostMSDOS, "distributions-ms_dos.png"},
        {F::osfOther, T::ostUnknown, "vmware.png"},
        {F::osfNetware, T::ostNovellNetWare, "vmware.png"},
        {F::osfESX, T::ostESX, "vmware.png"},
    };
    // `QCOMPARE` returns at the first mismatch, so the failure shows that row's picture name but
    // not the rows after it.
    for (const auto& row : rows) {
      TGuestOS guest;
      guest.Family = row.family;
      guest.OSType = row.type;
      QCOMPARE(TfrmVMSelectionList::GuestPictureFile(guest), QString(row.picture));
    }
    QCOMPARE(TfrmVMSelectionList::UnreadablePictureFile(), QString("emblem-unreadable.png"));
  }

  void everyPictureIsShipped() {
    // The same names as the table plus the unreadable emblem. A name added to the table must be
    // added here too.
    for (const char* name :
         {"distributions-windows.png", "distributions-mac-2.png", "centOS.png",
          "distributions-debian.png", "distributions-fedora.png", "distributions-mandriva_linux.png",
          "distributions-opensuse_linux.png", "distributions-redhat.png", "distributions-suse-2.png",
          "distributions-ubuntu.png", "PhotonOS.png", "os-linux.png", "distributions-solaris.png",
          "distributions-freebsd-2.png", "distributions-ms_dos.png", "vmware.png",
          "emblem-unreadable.png"}) {
      QPixmap p;
      // Loading decodes the file, so a damaged picture fails as well as a missing one.
      QVERIFY2(p.load(QString::fromStdString(ResourcesPath) + name), name);
    }
  }

  void missingPictureIsReportedOnce() {
    // An empty resources folder, so every picture is missing.
    ResourcesPath = env_->Path("empty/");
    const std::string a = Vmx("a"), b = Vmx("b");
    UserInventory({{a, "a"}, {b, "b"}});
    TfrmVMSelectionList w;
    w.show();
    // The missing picture is needed three times (at show, on row 1, on row 0) and reported once.
    List(w)->setCurrentRow(1);
    List(w)->setCurrentRow(0);
    QCOMPARE(Messages().size(), size_t{1});
    QVERIFY(QString::fromStdString(Messages()[0]).contains("vmware.png"));
    // The details are still shown.
    QCOMPARE(Label(w, "MachineLbl"), QString("Machine: a"));
  }

  void rememberedSelectionFallsBackToTheFirst() {
    const std::string a = Vmx("a"), b = Vmx("b"), c = Vmx("c");
    UserInventory({{a, "a"}, {b, "b"}, {c, "c"}});
    TfrmVMSelectionList w;
    w.show();
    // The chosen row survives a hide and show.
    List(w)->setCurrentRow(2);
    w.hide();
    w.show();
    QCOMPARE(SelectedRow(w), 2);
    w.hide();
    // The inventory shrinks to two, so row 2 no longer exists and the selection falls back to the
    // first row.
    UserInventory({{a, "a"}, {b, "b"}});
    w.show();
    QCOMPARE(SelectedRow(w), 0);
    QCOMPARE(Label(w, "MachineLbl"), QString("Machine: a"));
  }

  void addWithoutSelectionStays() {
    QWidget main;
    TfrmVMSelectionList w;
    // With no inventory the list is empty, so "Add" has nothing selected.
    PushFocus(&main, &w);
    ShowFocusNext();
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QCOMPARE(Messages(), std::vector<std::string>{
                             "No virtual machine was selected, please select a VM from the list first."});
    QVERIFY(w.isVisible());
    // The job file is not even created.
    QVERIFY(!TRODorozaJobsReader::JobFileExists());
  }

  void addLinkedClone() {
    const std::string a = Vmx("clone");
    // The snapshot file names one parent, which makes the machine a linked clone.
    env_->WriteFile("vms/clone/clone.vmsd", "numCloneOf = \"1\"\ncloneOf0 = \"/vms/base/base.vmx\"\n");
    UserInventory({{a, "clone"}});
    SharedInventory({a});
    QWidget main;
    main.show();
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    w.SetJobList(Jobs({}));
    ShowFocusNext();
    // The clone is added all the same. The message is a warning, and the window then hands back to
    // the main window.
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QCOMPARE(Messages(), std::vector<std::string>{
                             "The selected VM \"clone\" is a Linked Clone.\r\n"
                             "This means that you must also backup the parent VM separately!"});
    const auto jobs = TRODorozaJobsReader::ReadJobs();
    QCOMPARE(jobs.Job.size(), size_t{1});
    QCOMPARE(jobs.Job[0].fileName, a);
    const int id = TAppDB::VMIDforVirtualMachineVmx(a);
    QVERIFY(id > 0);
    const TVMRecord row = TAppDB::VMRecordforID(id);
    QCOMPARE(row.UUIDBios, std::string("uuid-clone"));
    QCOMPARE(row.Name, std::string("clone"));
    QVERIFY(row.IsShared);  // the last inventory entry of that path is the shared one
    // After a successful "Add" the window hides and the main window shows again.
    QVERIFY(!w.isVisible());
    QVERIFY(main.isVisible());
  }

  void addKeepsThePathsBytes() {
    // Blanks, quotes, a UTF-8 letter and a byte that is no UTF-8 at all: the job and the row
    // name the file as the file system spells it.
    const std::string a = env_->WriteFile("vms/my b\xc3\xa4\xe9/a b.vmx",
                                          "displayName = \"a\"\nuuid.bios = \"u\"\n");
    const std::string q = env_->WriteFile("vms/it's \"q\"/q.vmx", "displayName = \"q\"\n");
    UserInventory({{a, "a"}});
    QWidget main;
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    // `q` comes in as a job, so it is listed after the inventory entry.
    w.SetJobList(Jobs({q}));
    ShowFocusNext();
    QCOMPARE(Rows(w), (QStringList{"a", "q"}));
    QCOMPARE(w.EntryPath(0), a);
    QCOMPARE(w.EntryPath(1), q);
    // The first "Add" takes the selected row 0 and closes the window. Pushing the focus again
    // reopens it for the second "Add".
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    PushFocus(&main, &w);
    ShowFocusNext();
    List(w)->setCurrentRow(1);
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QVERIFY(Messages().empty());
    const auto jobs = TRODorozaJobsReader::ReadJobs();
    QCOMPARE(jobs.Job.size(), size_t{2});
    // The jobs are stored in the order they were added.
    QCOMPARE(jobs.Job[0].fileName, a);
    QCOMPARE(jobs.Job[1].fileName, q);
    QVERIFY(TAppDB::VMIDforVirtualMachineVmx(a) > 0);
    QVERIFY(TAppDB::VMIDforVirtualMachineVmx(q) > 0);
  }

  void addUnreadableVmx() {
    const std::string a = Vmx("a");
    UserInventory({{a, "a"}});
    QWidget main;
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    ShowFocusNext();
    // The file is removed after the list was filled, so "Add" finds it gone.
    fs::remove(a);
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QCOMPARE(Messages(), std::vector<std::string>{"Unable to open the selected VM."});
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.size(), size_t{1});
    QVERIFY(TAppDB::VMIDforVirtualMachineVmx(a) <= 0);
    // The window hands back to the main window even though the machine was not added.
    QVERIFY(main.isVisible());
  }

  // A file of the machine that the readers refuse (a disk that is a pipe) is shown with the
  // machine and the reason, on selection and on "Add"; the other details are still shown, and
  // "Add" then writes neither the job nor the row.
  void refusedMachineFilesAreShownAndAddNothing() {
    // The machine has one disk, `d.vmdk`, beside its `.vmx`.
    const std::string a = Vmx("clone",
                              "numvcpus = \"2\"\nscsi0.present = \"TRUE\"\n"
                              "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d.vmdk\"\n");
    env_->WriteFile("vms/clone/clone.vmsd",
                    "numCloneOf = \"1\"\ncloneOf0 = \"/vms/base/base.vmx\"\n");
    // The disk is a named pipe, which the readers refuse.
    QCOMPARE(mkfifo(env_->Path("vms/clone/d.vmdk").c_str(), 0600), 0);
    UserInventory({{a, "clone"}});
    QWidget main;
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    w.SetJobList(Jobs({}));
    ShowFocusNext();
    // The operating system's reason follows the last ": ", so only the part before it is compared.
    const std::string head = "Unable to read the files of the virtual machine \"clone\" (" + a +
                             "): Unable to read " + env_->Path("vms/clone/d.vmdk") + ": ";
    // The message comes at show, when the first row is selected.
    QCOMPARE(Messages().size(), size_t{1});
    QVERIFY2(Messages()[0].rfind(head, 0) == 0, Messages()[0].c_str());
    QCOMPARE(Label(w, "CPULbl"), QString("CPU: 2"));
    // The disk size still shows a value.
    QVERIFY(Label(w, "DisksizeLbl") != QString("Disk size:"));

    Messages().clear();
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QCOMPARE(Messages().size(), size_t{1});
    QVERIFY2(Messages()[0].rfind(head, 0) == 0, Messages()[0].c_str());
    // Neither the job file nor the machine row is written.
    QVERIFY(!TRODorozaJobsReader::JobFileExists());
    QVERIFY(TAppDB::VMIDforVirtualMachineVmx(a) <= 0);
    QVERIFY(w.isVisible());
  }

  // "Add" when the database can't store the job number or the machine's row (as on a full
  // disk): neither the job nor the row, the error shown with the machine, the window stays.
  void addThatCantStoreItsRowAddsNothing_data() {
    QTest::addColumn<QString>("refused");
    QTest::newRow("machine row") << "before insert on \"VirtualMachines\"";
    QTest::newRow("job number") << "before update on \"System\"";
  }
  void addThatCantStoreItsRowAddsNothing() {
    QFETCH(QString, refused);
    // A second connection to the database file adds a trigger that makes either the machine insert
    // or the update of the job number abort with a disk-full message.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(TAppDB::DatabasePath().c_str(), &db), SQLITE_OK);
    const std::string sql = "create trigger refuse " + refused.toStdString() +
                            " begin select raise(abort, 'database or disk is full'); end;";
    QCOMPARE(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the window writes through its own connection.
    sqlite3_close(db);
    const std::string a = Vmx("a");
    UserInventory({{a, "a"}});
    // An existing job file. After the failed "Add" it must be unchanged, byte for byte.
    const std::string jobs = env_->WriteFile("data/vmautorun.ini", "[jobs]\njob4=/other.vmx\n");
    QWidget main;
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    ShowFocusNext();
    QTest::mouseClick(w.findChild<QPushButton*>("AddBtn"), Qt::LeftButton);
    QCOMPARE(Messages().size(), size_t{1});
    const std::string head = "Unable to add the virtual machine \"a\" (" + a + "): ";
    QVERIFY2(Messages()[0].rfind(head, 0) == 0, Messages()[0].c_str());
    QVERIFY(Messages()[0].find("database or disk is full") != std::string::npos);
    QCOMPARE(test::Sandbox::ReadFile(jobs), std::string("[jobs]\njob4=/other.vmx\n"));
    QVERIFY(TAppDB::VMIDforVirtualMachineVmx(a) <= 0);
    // The stored job number is still 0.
    QCOMPARE(TAppDB::readLastJobID(), 0);
    QVERIFY(w.isVisible());
    // The main window was never shown, and it stays hidden because the window did not hand back.
    QVERIFY(!main.isVisible());
  }

  void browseAppendsWithoutSelecting() {
    const std::string a = Vmx("a"), b = Vmx("b d");
    UserInventory({{a, "a"}});
    TfrmVMSelectionList w;
    QString filter_seen;
    QString answer = QString::fromStdString(b);
    // Replaces the file dialog, recording the filter it gets and returning `answer`. An empty
    // answer stands for Cancel.
    w.SetOpenVmxDialog([&](QWidget*, const QString& filter) {
      filter_seen = filter;
      return answer;
    });
    w.show();
    QTest::mouseClick(w.findChild<QPushButton*>("BrowseVmxBtn"), Qt::LeftButton);
    QCOMPARE(filter_seen, QString("Virtual Machines (*.vmx)"));
    // The browsed file is appended as the last row, and the selection stays on row 0.
    QCOMPARE(Rows(w), (QStringList{"a", "b d"}));
    QCOMPARE(SelectedRow(w), 0);
    QVERIFY(!w.isSharedVM(b));
    answer.clear();  // cancelled
    QTest::mouseClick(w.findChild<QPushButton*>("BrowseVmxBtn"), Qt::LeftButton);
    // A cancelled dialog adds no row.
    QCOMPARE(List(w)->count(), 2);
    // Gone again at the next show.
    w.hide();
    // Browsed entries are not kept: the list is refilled from the inventory at each show.
    w.show();
    QCOMPARE(Rows(w), QStringList{"a"});
  }

  // With dialogs whose request to end ends the loop, as the program's do, Qt then closes every
  // window, the main window behind this one too: none of them may show a box or store again.
  void closeBoxStoresSizeAndEndsProgram() {
    // Records the request to end as the base class does, then quits the event loop, as the
    // program's own dialogs do.
    struct QuittingDialogs : test::RecordingDialogs {
      void RequestTerminate() override {
        RecordingDialogs::RequestTerminate();
        QCoreApplication::quit();
      }
    } dialogs;
    // A global setting, restored before the first check after the loop so that a failed comparison
    // can't leave it pointing at this local object.
    SetDialogs(&dialogs);
    UserAppLogPath = env_->Path("logs/");
    LogFileName = "TolbrinGUI.log";
    TfrmRODorozaStart main;
    TfrmVMSelectionList w;
    // The main window opens this window through its add button.
    main.SetSelectionWindow(&w);
    main.show();
    main.AddJobButton->click();
    QVERIFY(w.isVisible());
    // The size the close box must store.
    w.resize(700, 560);
    bool closed = true;
    // `close` runs inside the loop started below. `closed` receives its result, and false means
    // the close event was refused because the program ends instead.
    QTimer::singleShot(0, &w, [&w, &closed] { closed = w.close(); });
    QTimer stuck;
    stuck.setSingleShot(true);
    // A watchdog: exit code 2 after 20 s if nothing ends the loop.
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    stuck.start(20000);
    const int code = QCoreApplication::exec();
    SetDialogs(&env_->dialogs());
    // 0 means the loop was ended by the quit, not by the watchdog.
    QCOMPARE(code, 0);
    QVERIFY(!closed);
    QCOMPARE(dialogs.messages, std::vector<std::string>{});
    // Exactly one request to end, even though Qt then closes the main window as well.
    QCOMPARE(dialogs.terminate_requests, 1);
    QVERIFY(!main.EndFailed());
    // Reconnected here to read the stored size back.
    TAppDB::connectToSQLDatabase();
    const TFormSizeRecord size = TAppDB::SystemGetFormSize();
    QCOMPARE(size.Width, 700);
    QCOMPARE(size.Height, 560);
  }

  void plusAndCancelKeepPlaceAndSize() {
    QWidget main;
    // The selection window takes the main window's place and size when it opens.
    main.move(100, 80);
    main.resize(800, 600);
    main.show();
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    w.SetJobList(Jobs({}));
    ShowFocusNext();
    QVERIFY(w.isVisible());
    QVERIFY(!main.isVisible());
    QCOMPARE(w.pos(), QPoint(100, 80));
    QCOMPARE(w.size(), QSize(800, 600));
    // Moved and resized in the selection window, Cancel hands this place and size back to the main
    // window.
    w.move(300, 200);
    w.resize(900, 650);
    QTest::mouseClick(w.findChild<QPushButton*>("CancelBtn"), Qt::LeftButton);
    QVERIFY(!w.isVisible());
    QVERIFY(main.isVisible());
    QCOMPARE(main.pos(), QPoint(300, 200));
    QCOMPARE(main.size(), QSize(900, 650));
    // Cancel with nowhere to go back keeps the window.
    w.show();
    QTest::mouseClick(w.findChild<QPushButton*>("CancelBtn"), Qt::LeftButton);
    QVERIFY(w.isVisible());
  }

  // The keys of a dialog: Escape is Cancel (back to the main window), Return takes the
  // button with the focus, else "Add".
  void escapeCancelsAndReturnAdds_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("focus");  // the button with the focus, or none
    QTest::addColumn<bool>("added");
    QTest::addColumn<bool>("back");  // the main window shows again
    QTest::newRow("Escape") << int(Qt::Key_Escape) << "" << false << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << "" << true << true;
    QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << "" << true << true;
    QTest::newRow("Return on Cancel") << int(Qt::Key_Return) << "CancelBtn" << false << true;
  }
  void escapeCancelsAndReturnAdds() {
    QFETCH(int, key);
    QFETCH(QString, focus);
    QFETCH(bool, added);
    QFETCH(bool, back);
    const std::string a = Vmx("alpha");
    UserInventory({{a, "alpha"}});
    QWidget main;
    main.show();
    TfrmVMSelectionList w;
    PushFocus(&main, &w);
    w.SetJobList(Jobs({}));
    ShowFocusNext();
    // Waits until the window is on screen so the key reaches it.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(List(w)->count(), 1);
    List(w)->setCurrentRow(0);
    // With no button focused, Return falls to the default button, "Add".
    if (!focus.isEmpty()) w.findChild<QPushButton*>(focus)->setFocus();
    QTest::keyClick(&w, static_cast<Qt::Key>(key));
    QCOMPARE(main.isVisible(), back);
    QCOMPARE(w.isVisible(), !back);
    // Returns that add write exactly one job.
    QCOMPARE(TRODorozaJobsReader::ReadJobs().Job.size(), size_t{added ? 1u : 0u});
  }

  void themeAndMinimumSize() {
    // What the theme does to the window: the six detail labels' text colour and the tool bar
    // picture's opacity.
    auto textColors = [](QWidget& w) {
      QSet<QRgb> colors;
      for (const char* name : {"MachineLbl", "OperatingSystemLbl", "CPULbl", "MemoryLbl",
                               "LocationLbl", "DisksizeLbl"}) {
        auto* l = w.findChild<QLabel*>(name);
        l->ensurePolished();
        colors.insert(l->palette().color(l->foregroundRole()).rgb());
      }
      return colors;
    };
    // -1 when the picture has no opacity effect at all.
    auto toolbarOpacity = [](QWidget& w) {
      auto* effect = qobject_cast<QGraphicsOpacityEffect*>(
          w.findChild<QLabel*>("ToolbarBackgroundImg")->graphicsEffect());
      return effect ? effect->opacity() : -1.0;
    };
    DarkTheme = true;
    TfrmVMSelectionList w;
    w.show();
    QCOMPARE(w.findChild<QLabel*>("CPULbl")->property("StyleLookup").toString(),
             QString("VMLookupTextStyleDark"));
    QCOMPARE(textColors(w), QSet<QRgb>{QColor(Qt::white).rgb()});
    // In the dark theme the tool bar picture is faded to 0.1.
    QCOMPARE(toolbarOpacity(w), 0.1);
    DarkTheme = false;
    // The theme is read when the window shows, so hide and show again after switching it.
    w.hide();
    w.show();
    QCOMPARE(w.findChild<QLabel*>("CPULbl")->property("StyleLookup").toString(),
             QString("VMLookupTextStyle"));
    // In the light theme the labels use a plain widget's window text colour.
    QCOMPARE(textColors(w), QSet<QRgb>{QWidget().palette().color(QPalette::WindowText).rgb()});
    QCOMPARE(toolbarOpacity(w), 1.0);
    // A size below the minimum is raised to 640 by 501.
    w.resize(500, 300);
    QCOMPARE(w.size(), QSize(640, 501));
    // At 800 by 600, "Add" ends 800 - 696 - 80 = 24 pixels from the right and 600 - 547 - 22 = 31
    // from the bottom.
    w.resize(800, 600);
    // Anchored right and bottom: "Add" keeps its distance to the corner.
    QCOMPARE(w.findChild<QPushButton*>("AddBtn")->geometry(), QRect(696, 547, 80, 22));
  }
};

QTEST_MAIN(VMSelectionListTest)
#include "vm_selection_list_test.moc"
