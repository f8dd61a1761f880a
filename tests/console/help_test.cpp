// Help: the topic of every page and dialog as the viewer receives it, F1 with and without
// modifiers, no viewer installed (whatever the store names), an engine file others could have
// placed, the real viewer showing topics of the built help file, its registration tool, and the
// link label's cursor.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTreeWidget>

#include "common/u_Registry.h"
#include "console/LinkLabel.h"
#include "console/f_main.h"
#include "console/hh.h"
#include "console/u_Help.h"
#include "platform/helpviewer/helpviewer.h"
#include "platform/helpviewer/registration.h"
#include "tests/console/console_test_support.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

// The recording viewer's own record, read through the library the program loaded.
struct TRecording {
  QString last;
  int calls = 0;
};

TRecording Recorded() {
  void* library = dlopen(KESTRIN_RECORDING_VIEWER, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return {};
  auto request = reinterpret_cast<const char* (*)()>(dlsym(library, "RecordedHelpRequest"));
  auto calls = reinterpret_cast<int (*)()>(dlsym(library, "RecordedHelpCalls"));
  TRecording recording{QString::fromUtf8(request()), calls()};
  dlclose(library);
  return recording;
}

QWidget* ViewerWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "HelpViewer" && widget->isVisible()) return widget;
  return nullptr;
}

// Receives the link label's address in place of a web browser, noting the cursor meanwhile.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  QString url;
  Qt::CursorShape cursor = Qt::ArrowCursor;
  bool overridden = false;
 public slots:
  void open(const QUrl& address) {
    url = address.toString();
    overridden = QApplication::overrideCursor() != nullptr;
    if (overridden) cursor = QApplication::overrideCursor()->shape();
  }
};

// Notes the name of every window a modal dialog blocks.
class TBlockWatcher : public QObject {
 public:
  explicit TBlockWatcher(QStringList& blocked) : blocked_(blocked) {
    qApp->installEventFilter(this);
  }
  ~TBlockWatcher() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowBlocked && watched->isWidgetType())
      blocked_ << watched->objectName();
    return false;
  }

 private:
  QStringList& blocked_;
};

}  // namespace

class THelpTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private:
  QString HelpCopy() const { return folder() + "/kestrinENU.chm"; }

 private slots:
  void init() { Begin(); }
  void cleanup() {
    UnloadHtmlHelp();
    End();
  }

  void topicNames() {
    const char* names[] = {"",
                           "configuration_destination",
                           "configuration_source",
                           "configuration_activity",
                           "configuration_service",
                           "configuration_about",
                           "smtp_account",
                           "pop3_account",
                           ""};
    for (int context = 0; context <= 8; ++context)
      QCOMPARE(HelpTopicName(context), QString(names[context]));
    QCOMPARE(HelpTopicName(-1), QString());
    QCOMPARE(HelpFileName("/opt/kestrin"), QString("/opt/kestrin/kestrinENU.chm"));
  }

  // The engine comes from where the program is installed or built, never from a path the store
  // names: a program folder without it has no help, whatever the store registers.
  void noViewerInstalled() {
    platform::RegisterHelpViewer(KESTRIN_RECORDING_VIEWER);
    QCOMPARE(HelpEngineBeside(folder().toStdString()), std::string());
    LoadHtmlHelp(HelpEngineBeside(folder().toStdString()));
    QVERIFY(!HtmlHelpLoaded());
    QVERIFY(HtmlHelpRefusal().empty());
    QVERIFY(QFile::copy(KESTRIN_HELP_FILE, HelpCopy()));
    TfMain window(folder());
    window.show();
    Control<QPushButton>(window, "btnHelp").click();
    QTest::keyClick(&window, Qt::Key_F1);
    WhenModal([](QDialog& dialog) {
      QTest::keyClick(&Control<QWidget>(dialog, "eName"), Qt::Key_F1);
      dialog.reject();
    });
    Control<QPushButton>(window, "btnAddPOP").click();
    // Each asks, and each says why nothing shows.
    QCOMPARE(messages_->shown.size(), 3);
    for (const TMessageRequest& shown : messages_->shown)
      QVERIFY2(shown.text.contains("the help viewer (libkestrin_helpviewer.so) is not installed"),
               qPrintable(shown.text));
    QVERIFY(!ViewerWindow());
    QVERIFY(!dlopen(KESTRIN_RECORDING_VIEWER, RTLD_NOW | RTLD_NOLOAD));
  }

  // Installed, the engine is beside the program; built, in the build's platform/helpviewer/.
  void engineWhereTheProgramIs() {
    const QString installed = folder() + "/installed";
    QVERIFY(QDir().mkpath(installed));
    QVERIFY(QFile::copy(KESTRIN_HELP_VIEWER, installed + "/libkestrin_helpviewer.so"));
    QCOMPARE(QString::fromStdString(HelpEngineBeside(installed.toStdString())),
             installed + "/libkestrin_helpviewer.so");
    const QString built = QFileInfo(KESTRIN_HELP_FILE).absolutePath();
    QCOMPARE(QFileInfo(QString::fromStdString(HelpEngineBeside(built.toStdString())))
                 .canonicalFilePath(),
             QFileInfo(KESTRIN_HELP_VIEWER).canonicalFilePath());
  }

  void topicOfEveryPageAndDialog() {
    LoadHtmlHelp(KESTRIN_RECORDING_VIEWER);
    QVERIFY(HtmlHelpLoaded());
    StoreSetup([](TSetup&) {});
    // No help file beside the program: the Help buttons are disabled, F1 still asks the viewer.
    TfMain window(folder());
    window.show();
    QVERIFY(!Control<QPushButton>(window, "btnHelp").isEnabled());
    const QString file = HelpCopy();
    const char* topics[] = {"configuration_destination", "configuration_source",
                            "configuration_service", "configuration_activity",
                            "configuration_about"};
    auto& pages = Control<QTabWidget>(window, "pgMain");
    for (int page = 0; page < pages.count(); ++page) {
      pages.setCurrentIndex(page);
      QTest::keyClick(window.focusWidget() ? window.focusWidget() : &window, Qt::Key_F1);
      QCOMPARE(Recorded().last, QString("0 %1::/%2.html").arg(file, topics[page]));
    }
    const int calls = Recorded().calls;
    for (Qt::KeyboardModifier held : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier})
      QTest::keyClick(&window, Qt::Key_F1, held);
    QCOMPARE(Recorded().calls, calls);

    // The Help buttons, with the help file in place.
    QVERIFY(QFile::copy(KESTRIN_HELP_FILE, file));
    TfMain helped(folder());
    helped.show();
    Control<QTabWidget>(helped, "pgMain").setCurrentIndex(1);
    Control<QPushButton>(helped, "btnHelp").click();
    QCOMPARE(Recorded().last, QString("0 %1::/configuration_source.html").arg(file));
    const std::pair<const char*, const char*> dialogs[] = {{"btnAddSMTP", "smtp_account"},
                                                           {"btnAddPOP", "pop3_account"}};
    for (const auto& [add, topic] : dialogs) {
      for (const bool f1 : {false, true}) {
        const int before = Recorded().calls;
        WhenModal([f1](QDialog& dialog) {
          if (f1)
            QTest::keyClick(&Control<QWidget>(dialog, "eName"), Qt::Key_F1);
          else
            Control<QPushButton>(dialog, "btnHelp").click();
          dialog.reject();
        });
        Control<QPushButton>(helped, add).click();
        QCOMPARE(Recorded().calls, before + 1);
        QCOMPARE(Recorded().last, QString("0 %1::/%2.html").arg(file, topic));
      }
    }
    QVERIFY(messages_->shown.isEmpty());
  }

  void viewerShowsTopicsOfTheHelpFile() {
    // The registration tool still writes where other programs look for the viewer; the window
    // itself loads the one beside it.
    QProcess tool;
    tool.start(KESTRIN_REGISTER_TOOL, {});
    QVERIFY(tool.waitForFinished(30000));
    QCOMPARE(tool.exitCode(), 0);
    {
      TSafeRegistry registry(platform::RegRoot::ClassesRoot);
      QVERIFY(registry.OpenKeyReadOnly(platform::kHtmlHelpControlKey));
      QCOMPARE(QString::fromStdString(registry.ReadStringDef("", "")),
               QString(KESTRIN_HELP_VIEWER));
    }
    LoadHtmlHelp(KESTRIN_HELP_VIEWER);
    QVERIFY(HtmlHelpLoaded());
    QVERIFY(QFile::copy(KESTRIN_HELP_FILE, HelpCopy()));
    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(2);
    QTest::keyClick(&window, Qt::Key_F1);
    QWidget* viewer = ViewerWindow();
    QVERIFY(viewer);
    auto& browser = Control<QTextBrowser>(*viewer, "browser");
    QCOMPARE(browser.documentTitle(), QString("Service"));
    QVERIFY(browser.toPlainText().contains("Perform mail transfer every"));
    QCOMPARE(viewer->windowTitle(), QString("Service"));

    // The same window shows the next topic; Back and Forward move through them.
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(1);
    QTest::keyClick(&window, Qt::Key_F1);
    QCOMPARE(ViewerWindow(), viewer);
    QCOMPARE(browser.documentTitle(), QString("Source mailboxes"));
    auto& back = Control<QAction>(*viewer, "actBack");
    auto& forward = Control<QAction>(*viewer, "actForward");
    QVERIFY(back.isEnabled());
    back.trigger();
    QCOMPARE(browser.documentTitle(), QString("Service"));
    QVERIFY(forward.isEnabled());
    forward.trigger();
    QCOMPARE(browser.documentTitle(), QString("Source mailboxes"));

    // A topic the file lacks, or a file that is not there, shows nothing.
    const QString missing_topic = HelpCopy() + "::/no_such_topic.html";
    QCOMPARE(HtmlHelp(nullptr, missing_topic.toStdString(), platform::HH_DISPLAY_TOPIC, 0),
             nullptr);
    QCOMPARE(browser.documentTitle(), QString("Source mailboxes"));
    const QString missing_file = folder() + "/none.chm::/configuration_about.html";
    QCOMPARE(HtmlHelp(nullptr, missing_file.toStdString(), platform::HH_DISPLAY_TOPIC, 0), nullptr);
    QVERIFY(messages_->shown.isEmpty());
  }

  // The engine is loaded only from a file nobody but root and the user running the window could
  // have placed: its owner and write bits and those of its folder, checked on the file the
  // registered name leads to. A refused engine is not loaded, and F1 and the Help button say why.
  // Rows that give a file to another user need root (CI runs the tests as root).
  void engineOnlyFromAFileNobodyElseCouldPlace_data() {
    QTest::addColumn<int>("fileOwner");  // -1: the user running the test
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderOwner");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("registered");  // the engine's name: the file or a link to it
    QTest::addColumn<QString>("refusal");     // empty: the engine loads
    constexpr int kOther = 4242;
    const QString file = "engine/libviewer.so";
    const QString link = "links/viewer.so";
    QTest::newRow("own file, private folder") << -1 << 0755 << -1 << 0755 << file << "";
    QTest::newRow("read-only file") << -1 << 0500 << -1 << 0700 << file << "";
    QTest::newRow("root's file") << 0 << 0755 << 0 << 0755 << file << "";
    QTest::newRow("file of another user")
        << kOther << 0755 << -1 << 0755 << file
        << "engine/libviewer.so belongs to user 4242, neither root nor you";
    QTest::newRow("group-writable file")
        << -1 << 0775 << -1 << 0755 << file << "engine/libviewer.so can be changed by its group";
    QTest::newRow("file writable by all")
        << -1 << 0757 << -1 << 0755 << file << "engine/libviewer.so can be changed by every user";
    QTest::newRow("group-writable folder")
        << -1 << 0755 << -1 << 0775 << file
        << "engine of the help engine can be changed by its group";
    QTest::newRow("folder writable by all")
        << -1 << 0755 << -1 << 0757 << file
        << "engine of the help engine can be changed by every user";
    QTest::newRow("sticky folder like /tmp")
        << -1 << 0755 << -1 << 01777 << file
        << "engine of the help engine can be changed by every user";
    QTest::newRow("folder of another user")
        << -1 << 0755 << kOther << 0755 << file
        << "engine of the help engine belongs to user 4242, neither root nor you";
    QTest::newRow("link to a good file") << -1 << 0755 << -1 << 0755 << link << "";
    QTest::newRow("link to a group-writable file")
        << -1 << 0775 << -1 << 0755 << link << "engine/libviewer.so can be changed by its group";
    QTest::newRow("link into a group-writable folder")
        << -1 << 0755 << -1 << 0775 << link
        << "engine of the help engine can be changed by its group";
  }
  void engineOnlyFromAFileNobodyElseCouldPlace() {
    QFETCH(int, fileOwner);
    QFETCH(int, fileMode);
    QFETCH(int, folderOwner);
    QFETCH(int, folderMode);
    QFETCH(QString, registered);
    QFETCH(QString, refusal);
    if ((fileOwner >= 0 || folderOwner >= 0) && geteuid() != 0)
      QSKIP("giving a file to another user needs root");
    const QString engine = folder() + "/engine";
    const QString library = engine + "/libviewer.so";
    QVERIFY(QDir().mkpath(engine));
    QVERIFY(QDir().mkpath(folder() + "/links"));
    QVERIFY(QFile::copy(KESTRIN_RECORDING_VIEWER, library));
    QVERIFY(QFile::link(library, folder() + "/links/viewer.so"));
    const QByteArray library_name = library.toLocal8Bit();
    const QByteArray engine_name = engine.toLocal8Bit();
    QCOMPARE(chmod(library_name.constData(), static_cast<mode_t>(fileMode)), 0);
    QCOMPARE(chmod(engine_name.constData(), static_cast<mode_t>(folderMode)), 0);
    if (fileOwner >= 0) QCOMPARE(chown(library_name.constData(), fileOwner, -1), 0);
    if (folderOwner >= 0) QCOMPARE(chown(engine_name.constData(), folderOwner, -1), 0);
    LoadHtmlHelp((folder() + "/" + registered).toStdString());
    QCOMPARE(HtmlHelpLoaded(), refusal.isEmpty());
    const QString reason = QString::fromStdString(HtmlHelpRefusal());
    QVERIFY2(refusal.isEmpty() ? reason.isEmpty() : reason.endsWith(refusal), qPrintable(reason));
    // Loaded means this very file was loaded: it is the library in the process now.
    void* loaded = dlopen(library_name.constData(), RTLD_NOW | RTLD_NOLOAD);
    QCOMPARE(loaded != nullptr, refusal.isEmpty());
    if (loaded) dlclose(loaded);

    TfMain window(folder());
    window.show();
    QTest::keyClick(&window, Qt::Key_F1);
    if (refusal.isEmpty()) {
      QVERIFY(messages_->shown.isEmpty());
      return;
    }
    QCOMPARE(messages_->shown.size(), 1);
    const TMessageRequest& box = messages_->shown.front();
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY2(box.text.startsWith("Help is unavailable: the "), qPrintable(box.text));
    QVERIFY2(box.text.contains(refusal + ".\n\n"), qPrintable(box.text));
    QVERIFY(box.text.contains("owned by root or by you"));
    QVERIFY(!ViewerWindow());
  }

  // The box that says help is unavailable names the engine's path: like every box of the
  // window it shows its text as text, whatever markup the path holds.
  void unavailableBoxShowsThePathAsText() {
    const QString engine = folder() + "/<img src=x><b>engine</b>";
    QVERIFY(QDir().mkpath(engine));
    QVERIFY(QFile::copy(KESTRIN_RECORDING_VIEWER, engine + "/viewer.so"));
    QCOMPARE(chmod(engine.toLocal8Bit().constData(), 0777), 0);
    LoadHtmlHelp((engine + "/viewer.so").toStdString());
    QVERIFY(!HtmlHelpLoaded());
    messages_.reset();  // the real box
    QString format_shown;
    QString text_shown;
    WhenModal([&](QDialog& box) {
      auto& label = Control<QLabel>(box, "qt_msgbox_label");
      format_shown = label.textFormat() == Qt::PlainText ? "plain" : "markup";
      text_shown = label.text();
      box.reject();
    });
    ShowHelpTopic(kHelpActivity);
    QCOMPARE(format_shown, QString("plain"));
    QVERIFY2(text_shown.contains(engine + " of the help engine can be changed by every user"),
             qPrintable(text_shown));
  }

  // Where a viewer opened for the first time goes: beside the window that asked, narrowed to the
  // room there is, or over the window but never over its OK, Cancel and Apply; whole on screen.
  // The windows at 1600x1000 and 1024x768 are the main window centred at its opening size.
  void viewerPlace_data() {
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("caller");
    QTest::addColumn<QRect>("buttons");
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<QRect>("place");
    const QRect screen(0, 0, 1280, 1024);
    const QSize viewer(640, 480);
    QTest::newRow("right of the window")
        << screen << QRect(20, 100, 564, 359) << QRect(350, 420, 230, 25) << viewer
        << QRect(592, 100, 640, 480);
    QTest::newRow("left when the right is full")
        << screen << QRect(700, 100, 564, 359) << QRect(1030, 420, 230, 25) << viewer
        << QRect(52, 100, 640, 480);
    QTest::newRow("narrowed beside the window at 1600x1000")
        << QRect(0, 0, 1600, 1000) << QRect(518, 320, 564, 359) << QRect(847, 650, 230, 25)
        << viewer << QRect(1090, 320, 510, 480);
    QTest::newRow("over the window, left of its buttons, at 1024x768")
        << QRect(0, 0, 1024, 768) << QRect(230, 204, 564, 359) << QRect(552, 530, 235, 25) << viewer
        << QRect(0, 204, 544, 480);
    QTest::newRow("over the window, right of buttons on its left")
        << QRect(0, 0, 1000, 800) << QRect(300, 100, 564, 359) << QRect(310, 420, 200, 25) << viewer
        << QRect(518, 100, 482, 480);
    QTest::newRow("moved up to fit")
        << screen << QRect(20, 600, 564, 359) << QRect(350, 920, 230, 25) << viewer
        << QRect(592, 544, 640, 480);
    QTest::newRow("taller than the screen")
        << screen << QRect(20, 100, 564, 359) << QRect(350, 420, 230, 25) << QSize(640, 2048)
        << QRect(592, 0, 640, 1024);
  }
  void viewerPlace() {
    QFETCH(QRect, screen);
    QFETCH(QRect, caller);
    QFETCH(QRect, buttons);
    QFETCH(QSize, wanted);
    QFETCH(QRect, place);
    const QRect placed = HelpViewerGeometry(caller, buttons, wanted, screen);
    QCOMPARE(placed, place);
    QVERIFY(screen.contains(placed));
    QVERIFY(!placed.intersects(buttons));
  }

  // Help from an account dialog, on a 1024x768 screen: the dialog blocks the main window, never
  // the viewer, which is placed again, beside the dialog (never over its OK, Cancel and Test,
  // though it was opened beside the main window first), and takes input while the dialog is
  // still open.
  void viewerUsableBesideADialog() {
    LoadHtmlHelp(KESTRIN_HELP_VIEWER);
    QVERIFY(HtmlHelpLoaded());
    QVERIFY(QFile::copy(KESTRIN_HELP_FILE, HelpCopy()));
    TfMain window(folder());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QStringList blocked;
    TBlockWatcher watcher(blocked);
    // First opened for the main window: placed beside it.
    Control<QPushButton>(window, "btnHelp").click();
    QWidget* opened = ViewerWindow();
    QVERIFY(opened);
    const QRect beside_window = opened->geometry();
    QRect viewer_place;
    QRect viewer_screen;
    QRect dialog_buttons;
    bool typed = false;
    WhenModal([&](QDialog& dialog) {
      Control<QPushButton>(dialog, "btnHelp").click();
      QWidget* viewer = ViewerWindow();
      for (const char* name : {"btnOK", "btnCancel", "btnTest"}) {
        const auto& button = Control<QPushButton>(dialog, name);
        dialog_buttons |= QRect(button.mapToGlobal(QPoint(0, 0)), button.size());
      }
      if (viewer) {
        auto& browser = Control<QTextBrowser>(*viewer, "browser");
        browser.setReadOnly(false);
        browser.activateWindow();
        browser.setFocus();
        for (const char key : std::string("typed")) QTest::keyClick(viewer->windowHandle(), key);
        typed = browser.toPlainText().contains("typed");
        viewer_place = viewer->geometry();
        viewer_screen = viewer->screen()->availableGeometry();
        viewer->close();
      }
      dialog.reject();
    });
    Control<QPushButton>(window, "btnAddPOP").click();
    QVERIFY(viewer_place.isValid());
    QVERIFY(blocked.contains("fMain"));
    QVERIFY2(!blocked.contains("HelpViewer"), qPrintable(blocked.join(' ')));
    QVERIFY(typed);
    QVERIFY(viewer_screen.contains(viewer_place));
    QCOMPARE(window.screen()->geometry().size(), QSize(1024, 768));
    // Placed again for the dialog: never over its OK, Cancel and Test.
    QVERIFY2(!viewer_place.intersects(dialog_buttons),
             qPrintable(QStringLiteral("viewer %1,%2 %3x%4 (beside the window %5,%6)")
                            .arg(viewer_place.x())
                            .arg(viewer_place.y())
                            .arg(viewer_place.width())
                            .arg(viewer_place.height())
                            .arg(beside_window.x())
                            .arg(beside_window.y())));
  }

  // The link opens by a click, or by Enter or Space once Tab reached it.
  void linkShowsBusyCursorWhileOpening_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("click") << 0;
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("Space") << int(Qt::Key_Space);
  }
  void linkShowsBusyCursorWhileOpening() {
    QFETCH(int, key);
    TUrlCatcher catcher;
    QDesktopServices::setUrlHandler("kestrin-test", &catcher, "open");
    TLinkLabel link;
    link.SetURL("kestrin-test://product/page");
    link.setText(link.URL());
    link.resize(200, 20);
    link.show();
    QCOMPARE(link.cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(link.font().underline());
    if (key == 0) {
      QTest::mouseClick(&link, Qt::LeftButton);
    } else {
      QCOMPARE(link.focusPolicy() & Qt::TabFocus, Qt::TabFocus);
      link.setFocus(Qt::TabFocusReason);
      QTest::keyClick(&link, static_cast<Qt::Key>(key));
    }
    QDesktopServices::unsetUrlHandler("kestrin-test");
    QCOMPARE(catcher.url, QString("kestrin-test://product/page"));
    QVERIFY(catcher.overridden);
    QCOMPARE(catcher.cursor, Qt::BusyCursor);
    QVERIFY(QApplication::overrideCursor() == nullptr);
  }
};

QTEST_MAIN(THelpTest)
#include "help_test.moc"
