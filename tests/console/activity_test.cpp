// The activity page: the row texts and pictures worked out from activity records, and the page
// fed by real records while the real service runs: hidden list, rows filled, rows reused,
// removed with their mailbox, added for a new one, and the refresh timer; the last failures in
// the rows' tooltips, and the service's own entries of the event log beside the window.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <stdexcept>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "console/f_EventLog.h"
#include "console/f_main.h"
#include "console/u_ActivityView.h"
#include "console/u_FailureRecord.h"
#include "console/u_Pictures.h"
#include "console/u_WindowSize.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sqlite_db.h"
#include "tests/console/console_test_support.h"
#include "tests/console/installed_service.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

constexpr double kSecond = 1.0 / 86400;
constexpr int kActivityPage = 3;
const QLocale kUsEnglish(QLocale::English, QLocale::UnitedStates);

double Days(const QDate& date, const QTime& time) {
  return QDate(1899, 12, 30).daysTo(date) + time.msecsSinceStartOfDay() / 86400000.0;
}

QImage RowPicture(QTreeWidgetItem& row) { return row.icon(0).pixmap(16, 16).toImage(); }
QImage StatePicture(int index) { return StateIcons()[index].pixmap(16, 16).toImage(); }

QTreeWidgetItem* RowNamed(QTreeWidget& list, const QString& name) {
  for (int i = 0; i < list.topLevelItemCount(); ++i)
    if (list.topLevelItem(i)->text(0) == name) return list.topLevelItem(i);
  return nullptr;
}

QStringList Names(QTreeWidget& list) {
  QStringList names;
  for (int i = 0; i < list.topLevelItemCount(); ++i) names << list.topLevelItem(i)->text(0);
  return names;
}

QStringList Texts(QTreeWidgetItem& row) {
  QStringList texts;
  for (int column = 1; column < 8; ++column) texts << row.text(column);
  return texts;
}

// A loopback port nothing listens on: taken from the system, then let go.
int RefusedPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    qFatal("no loopback port");
  close(socket);
  return ntohs(address.sin_port);
}

void Refresh(TfMain& window) { QVERIFY(QMetaObject::invokeMethod(&window, "RefreshActivity")); }

}  // namespace

class TActivityTest : public QObject, private TWindowTestState {
  Q_OBJECT

 private slots:
  void initTestCase() { QLocale::setDefault(kUsEnglish); }
  void init() { Begin(); }
  void cleanup() { End(); }

  void formats() {
    const double now = Days(QDate(2024, 3, 5), QTime(13, 2, 3));
    QCOMPARE(FormatElapsed(now, now - 90 * kSecond, "h:mm:ss"), QString("0:01:30"));
    QCOMPARE(FormatElapsed(now, now - 25 * 3600 * kSecond, "h:mm:ss"), QString("1:00:00"));
    QCOMPARE(FormatElapsed(now, 0, "h:mm:ss"), QString());
    QCOMPARE(FormatElapsed(now, now + 5 * kSecond, "h:mm:ss"), QString("0:00:00"));
    QCOMPARE(FormatKilobytes(5242880, kUsEnglish), QString("5,120 KB"));
    QCOMPARE(FormatKilobytes(0, kUsEnglish), QString("0 KB"));
    QCOMPARE(FormatKilobytes(1023 * 1024 + 1000, kUsEnglish), QString("1,024 KB"));
    QCOMPARE(FormatKilobytes(5242880, QLocale(QLocale::German, QLocale::Germany)),
             QString("5.120 KB"));
    QCOMPARE(LongTimeFormat(kUsEnglish).contains('t'), false);
    QCOMPARE(FormatDateTime(now, kUsEnglish), QString("3/5/24 1:02:03 PM"));
    QCOMPARE(FormatDateTime(Days(QDate(2024, 3, 5), QTime(0, 0)), kUsEnglish), QString("3/5/24"));
    QCOMPARE(FormatDateTime(0, kUsEnglish), QString());
  }

  // Records without a last outcome (written before it was kept) compare the times; with one,
  // the outcome decides whatever the times say (a clock set back).
  void pictureRule_data() {
    QTest::addColumn<bool>("active");
    QTest::addColumn<double>("success");
    QTest::addColumn<double>("failure");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("picture");
    constexpr int kNone = static_cast<int>(TOutcome::None);
    constexpr int kSucceeded = static_cast<int>(TOutcome::Success);
    constexpr int kFailed = static_cast<int>(TOutcome::Failure);
    QTest::newRow("active, failed later") << true << 1.0 << 2.0 << kFailed << kStateRunning;
    QTest::newRow("active, never ran") << true << 0.0 << 0.0 << kNone << kStateRunning;
    QTest::newRow("idle, never ran") << false << 0.0 << 0.0 << kNone << kStatePending;
    QTest::newRow("failed, never succeeded") << false << 0.0 << 2.0 << kNone << kStateStopped;
    QTest::newRow("succeeded only") << false << 1.0 << 0.0 << kNone << kStatePending;
    QTest::newRow("failure later") << false << 1.0 << 2.0 << kNone << kStateStopped;
    QTest::newRow("success later") << false << 2.0 << 1.0 << kNone << kStatePending;
    QTest::newRow("same moment") << false << 2.0 << 2.0 << kNone << kStatePending;
    QTest::newRow("recovered, clock set back")
        << false << 1.9 << 2.0 << kSucceeded << kStatePending;
    QTest::newRow("failed, clock set back") << false << 2.0 << 1.9 << kFailed << kStateStopped;
  }
  void pictureRule() {
    QFETCH(bool, active);
    QFETCH(double, success);
    QFETCH(double, failure);
    QFETCH(int, outcome);
    QFETCH(int, picture);
    TActivityCounters counters;
    counters.SuccessLast = success;
    counters.FailureLast = failure;
    counters.LastOutcome = static_cast<TOutcome>(outcome);
    QCOMPARE(ActivityPicture(active, counters), picture);
    // Status says what failed exactly when the row shows the failed picture.
    const QString failed = "Could not connect to pop.example.net:995: Connection refused";
    const TActivityRow row =
        ActivityRowTexts({active, "inactivity", 0}, counters, failed, 3.0, kUsEnglish);
    QCOMPARE(row.texts[0], picture == kStateStopped ? failed : QString("inactivity"));
    QCOMPARE(row.picture, picture);
  }

  // A reply of several lines, or a text with a tab, is one line in the Status cell, so that a
  // copied row stays one line of tab-separated columns.
  void statusIsOneLine_data() {
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("status");
    QTest::newRow("failure") << true << "The server answered: 550-5.1.1 one 550 5.1.1 word";
    QTest::newRow("state") << false << "Logging in a b";
  }
  void statusIsOneLine() {
    QFETCH(bool, failed);
    QFETCH(QString, status);
    TActivityCounters counters;
    counters.SuccessLast = failed ? 1.0 : 2.0;
    counters.FailureLast = failed ? 2.0 : 1.0;
    const TActivityRow row =
        ActivityRowTexts({false, "Logging in\na\tb", 0}, counters,
                         "The server answered: 550-5.1.1 one\n550 5.1.1\tword", 3.0, kUsEnglish);
    QCOMPARE(row.texts[0], status);
  }

  void hiddenWhileServiceStopped() {
    TInstalledService service;
    StoreSetup([](TSetup& setup) { AddMailbox(setup, "{M1}", "Inbox", "pop.example.org", ""); });
    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    QVERIFY(!Control<QTreeWidget>(window, "lvActivity").isVisible());
    QVERIFY(Control<QLabel>(window, "lActivityHint").isVisible());
    QCOMPARE(Control<QLabel>(window, "lActivityHint").text(),
             QString("Kestrin service is not running. Please start it first..."));
    QCOMPARE(Control<QTreeWidget>(window, "lvActivity").topLevelItemCount(), 0);
    // Once the service runs, the next tick shows the rows.
    QVERIFY(service.Start());
    QTRY_VERIFY_WITH_TIMEOUT(Control<QTreeWidget>(window, "lvActivity").isVisible(), 5000);
    QCOMPARE(Control<QTreeWidget>(window, "lvActivity").topLevelItemCount(), 1);
  }

  void rowsFollowRecordsAndMailboxes() {
    TInstalledService service;
    // The service reads its configuration when it starts, so it starts with none and never
    // touches the records below.
    QVERIFY(service.Start());
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Active", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", "Forwarded", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M3}", "Failing", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M4}", "Untouched", "pop.example.org", "{D1}");
    });
    TActivity("{M1}").SetState(true, "Receiving message 1 of 3");
    TActivity("{M2}").RecordSuccess(5242880);
    TActivity("{M3}").RecordSuccess(100);
    // Times are kept to the millisecond: the failure must come after the success.
    const double succeeded = TActivity("{M3}").ReadCounters().SuccessLast;
    while (Now() <= succeeded) QThread::msleep(1);
    TActivity("{M3}").RecordFailure(std::runtime_error("connection refused"));

    TfMain window(folder());
    window.show();
    auto& list = Control<QTreeWidget>(window, "lvActivity");
    QVERIFY(!Control<QTimer>(window, "timeUpdate").isActive());
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    QVERIFY(Control<QTimer>(window, "timeUpdate").isActive());
    QVERIFY(list.isVisible());
    QCOMPARE(list.topLevelItemCount(), 4);

    QTreeWidgetItem* active = RowNamed(list, "Active");
    QVERIFY(active);
    QCOMPARE(active->text(1), QString("Receiving message 1 of 3"));
    QVERIFY(!active->text(2).isEmpty());
    QCOMPARE(RowPicture(*active), StatePicture(kStateRunning));
    QTreeWidgetItem* forwarded = RowNamed(list, "Forwarded");
    QCOMPARE(forwarded->text(3), QString("1"));
    QCOMPARE(forwarded->text(4), QString("5,120 KB"));
    QVERIFY(!forwarded->text(5).isEmpty());
    QCOMPARE(forwarded->text(6), QString("0"));
    QCOMPARE(forwarded->text(7), QString());
    QCOMPARE(RowPicture(*forwarded), StatePicture(kStatePending));
    QTreeWidgetItem* failing = RowNamed(list, "Failing");
    QCOMPARE(failing->text(6), QString("1"));
    QCOMPARE(RowPicture(*failing), StatePicture(kStateStopped));
    QTreeWidgetItem* untouched = RowNamed(list, "Untouched");
    QCOMPARE(Texts(*untouched), (QStringList{"", "", "0", "0 KB", "", "0", ""}));
    QCOMPARE(RowPicture(*untouched), StatePicture(kStatePending));
    QCOMPARE(list.headerItem()->textAlignment(4) & Qt::AlignRight, Qt::AlignRight);
    QCOMPARE(forwarded->textAlignment(4) & Qt::AlignRight, Qt::AlignRight);

    // A refresh updates the same rows in place.
    TActivity("{M2}").RecordSuccess(1024);
    Refresh(window);
    QCOMPARE(RowNamed(list, "Forwarded"), forwarded);
    QCOMPARE(RowNamed(list, "Active"), active);
    QCOMPARE(forwarded->text(3), QString("2"));
    QCOMPARE(forwarded->text(4), QString("5,121 KB"));
    QCOMPARE(Names(list), (QStringList{"Active", "Failing", "Forwarded", "Untouched"}));
    QVERIFY(!list.header()->sectionsClickable());

    // A mailbox deleted in the window loses its row for good.
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(1);
    QVERIFY(!Control<QTimer>(window, "timeUpdate").isActive());
    auto& mailboxes = Control<QTreeWidget>(window, "lvPOP3");
    mailboxes.setCurrentItem(RowNamed(mailboxes, "Failing"));
    messages_->Answer(QMessageBox::Yes);
    Control<QPushButton>(window, "btnDeletePOP").click();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    QCOMPARE(list.topLevelItemCount(), 3);
    QVERIFY(!RowNamed(list, "Failing"));
    Refresh(window);
    QVERIFY(!RowNamed(list, "Failing"));

    // A mailbox added and not saved gets an empty row.
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(1);
    WhenModal([](QDialog& dialog) {
      Control<QLineEdit>(dialog, "eName").setText("Added");
      Control<QComboBox>(dialog, "cServer").setEditText("pop.example.org");
      Control<QLineEdit>(dialog, "eLogin").setText("someone");
      Control<QComboBox>(dialog, "cSMTP").setCurrentIndex(0);
      Control<QPushButton>(dialog, "btnOK").click();
    });
    Control<QPushButton>(window, "btnAddPOP").click();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    QTreeWidgetItem* added = RowNamed(list, "Added");
    QVERIFY(added);
    QCOMPARE(Texts(*added), (QStringList{"", "", "0", "0 KB", "", "0", ""}));
    QCOMPARE(RowPicture(*added), StatePicture(kStatePending));
    QCOMPARE(RowNamed(list, "Forwarded"), forwarded);
  }

  // The messages a mailbox holds because they can never go show beside its forwarded count, as
  // its Held record has them, and leave once the record forgets them.
  void heldMessagesBesideTheCount() {
    TInstalledService service;
    QVERIFY(service.Start());
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Holding", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", "Clear", "pop.example.org", "{D1}");
    });
    TActivity("{M1}").RecordSuccess(100);
    TActivity("{M1}").RecordHeld("uid-1", "554 5.7.1 refused");
    TActivity("{M1}").RecordHeld("uid-2", "554 5.7.1 refused");
    TActivity("{M2}").RecordSuccess(100);

    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    auto& list = Control<QTreeWidget>(window, "lvActivity");
    QCOMPARE(RowNamed(list, "Holding")->text(3), QString("1, 2 held"));
    QCOMPARE(RowNamed(list, "Clear")->text(3), QString("1"));
    TActivity("{M1}").ForgetHeld({"uid-1"});
    Refresh(window);
    QCOMPARE(RowNamed(list, "Holding")->text(3), QString("1, 1 held"));
    TActivity("{M1}").ForgetHeld({"uid-2"});
    Refresh(window);
    QCOMPARE(RowNamed(list, "Holding")->text(3), QString("1"));
  }

  // At the window's opening size a failing mailbox is seen at a glance: the failing picture also
  // for one that never succeeded, and the Failures and Last Failure columns within the list's
  // width even beside a long status.
  void failuresInViewAtOpeningSize() {
    TInstalledService service;
    QVERIFY(service.Start());
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", "Busy mailbox with a long name", "pop.example.org", "{D1}");
      AddMailbox(setup, "{M2}", "Never reached", "pop.example.org", "{D1}");
    });
    TActivity("{M1}").SetState(
        true, "Connecting to a-server-with-a-rather-long-name.mail.example.org, port 995...");
    TActivity("{M2}").RecordFailure(std::runtime_error("connection refused"));

    TfMain window(folder());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    auto& list = Control<QTreeWidget>(window, "lvActivity");
    QVERIFY(list.isVisible());
    QCOMPARE(RowPicture(*RowNamed(list, "Never reached")), StatePicture(kStateStopped));
    const QHeaderView& header = *list.header();
    QCOMPARE(header.visualIndex(6), 2);
    QCOMPARE(header.visualIndex(7), 3);
    for (int column = 0; column < header.count(); ++column) {
      const int right = header.sectionViewportPosition(column) + header.sectionSize(column);
      QVERIFY2(right <= list.viewport()->width(), qPrintable(QString("column %1 ends at %2 of %3")
                                                                 .arg(column)
                                                                 .arg(right)
                                                                 .arg(list.viewport()->width())));
      QVERIFY(header.sectionSize(column) >=
              QFontMetrics(list.font()).horizontalAdvance(list.headerItem()->text(column)));
    }
    // The status cut to make room shows whole in its tooltip.
    QTreeWidgetItem* busy = RowNamed(list, "Busy mailbox with a long name");
    QVERIFY2(busy->toolTip(1).contains("a-server-with-a-rather-long-name"),
             qPrintable(busy->toolTip(1)));
    // A larger window gives Status the room; the columns still end at the list's edge.
    const int status = header.sectionSize(1);
    window.resize(window.width() + 300, window.height());
    QTRY_COMPARE(header.sectionSize(1), status + 300);
    QCOMPARE(header.length(), list.viewport()->width());
  }

  // A mailbox name too long for its column is cut, whole in its tooltip, and pushes nothing away.
  void longNameCut() {
    TInstalledService service;
    QVERIFY(service.Start());
    const QString name(120, 'n');
    StoreSetup([&](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "smtp.example.org");
      AddMailbox(setup, "{M1}", name.toStdString(), "pop.example.org", "{D1}");
    });
    TfMain window(folder());
    window.resize(kOpeningSize);  // where it opens on a 1024x768 screen
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    auto& list = Control<QTreeWidget>(window, "lvActivity");
    QCOMPARE(list.columnWidth(0), 200);
    QVERIFY2(list.topLevelItem(0)->toolTip(0).startsWith(name),
             qPrintable(list.topLevelItem(0)->toolTip(0)));
    QCOMPARE(list.header()->length(), list.viewport()->width());
  }

  void failureTexts() {
    const double when = Days(QDate(2024, 3, 5), QTime(13, 2, 3));
    QCOMPARE(FailureToolTip({}, kUsEnglish), QString());
    QCOMPARE(FailureToolTip({when, {{"ESocketError", "Connection refused", 1}}}, kUsEnglish),
             QString("Last failure: 3/5/24 1:02:03 PM\nConnection refused"));
    QCOMPARE(
        FailureToolTip({when, {{"ETcpIpError", "timed out", 3}, {"EProtocolError", "-ERR", 1}}},
                       kUsEnglish),
        QString("Last failure: 3/5/24 1:02:03 PM\ntimed out (3 times)\n"
                "The server answered: -ERR"));
    // What failed in words: the message, a server's own answer said to be one, no class name.
    const std::pair<TRecordedFailure, const char*> words[] = {
        {{"ESocketError", "Could not connect to pop.example.net:995: refused", 1},
         "Could not connect to pop.example.net:995: refused"},
        {{"EProtocolError", "-ERR [AUTH] Invalid login", 1},
         "The server answered: -ERR [AUTH] Invalid login"},
        {{"EProtocolError", "550 5.7.1 Relaying denied", 1},
         "The server answered: 550 5.7.1 Relaying denied"},
        {{"ETimeoutError", "timed out while reading the reply to RETR", 1},
         "timed out while reading the reply to RETR"},
        {{"EProtocolError", "-ERR \x1b[2J", 1}, "The server answered: -ERR \\x1b[2J"}};
    for (const auto& [failure, text] : words) QCOMPARE(FailureWords(failure), QString(text));
    QCOMPARE(LatestFailureText({}), QString());
    QCOMPARE(LatestFailureText({when,
                                {{"ETcpIpError", "timed out", 1},
                                 {"EProtocolError", "-ERR x", 4},
                                 {"ESocketError", "refused", 4}}}),
             QString("The server answered: -ERR x"));
    QCOMPARE(CellToolTip("Connecting", true, ""), QString());
    QCOMPARE(CellToolTip("Connecting", false, ""), QString("Connecting"));
    QCOMPARE(CellToolTip("Connecting", false, "Last failure"),
             QString("Connecting\n\nLast failure"));
    QCOMPARE(CellToolTip("", false, "Last failure"), QString("Last failure"));
    // A text Qt would take for markup shows as the characters it is made of, lines kept.
    QCOMPARE(PlainToolTip("plain\nlines & <less"), QString("plain\nlines & <less"));
    QCOMPARE(CellToolTip("-ERR <b>x</b>", false, "Last failure"),
             QString("<p style=\"white-space:pre\">-ERR &lt;b&gt;x&lt;/b&gt;\n\nLast failure</p>"));
    // A reply kilobytes long is cut in the tooltip, each of its lines on its own, with or
    // without markup in it.
    const QString long_reply = "-ERR " + QString(10240, 'x') + " (9 times)";
    const QString cut_reply = long_reply.left(kToolTipLineChars - kToolTipLineTail - 1) +
                              QChar(0x2026) + long_reply.right(kToolTipLineTail);
    QCOMPARE(cut_reply.size(), kToolTipLineChars);
    QCOMPARE(PlainToolTip(long_reply + "\nLast failure"), cut_reply + "\nLast failure");
    QTextDocument cut;
    cut.setHtml(PlainToolTip("<b>" + long_reply));
    QVERIFY(cut.toPlainText().startsWith("<b>-ERR xx"));
    QVERIFY(
        cut.toPlainText().endsWith(QString(QChar(0x2026)) + long_reply.right(kToolTipLineTail)));
    QCOMPARE(cut.toPlainText().size(), kToolTipLineChars);
    const QString whole(kToolTipLineChars, 'y');
    QCOMPARE(PlainToolTip(whole), whole);
    for (const QString text : {"<b>bold</b> & <img src=x>", "<p>one</p>\n<i>two</i>",
                               "-ERR <a href=\"http://x\">here</a>"}) {
      QTextDocument shown;
      shown.setHtml(PlainToolTip(text));
      QCOMPARE(shown.toPlainText(), text);
    }
  }

  // A mailbox whose server refuses the connection: its row's tooltip says when and why, as the
  // service recorded it, on every cell; a Status text too long for its column shows whole.
  void failureShownOnRow() {
    const int port = RefusedPort();
    const auto store = [port](bool with_long) {
      StoreSetup([port, with_long](TSetup& setup) {
        AddDestination(setup, "{D1}", "Home", "home@example.org", "127.0.0.1");
        AddMailbox(setup, "{M1}", "Refused", "127.0.0.1", "{D1}").Port = port;
        if (with_long) AddMailbox(setup, "{M2}", "Long", "127.0.0.1", "{D1}").Port = port;
      });
    };
    store(false);
    TInstalledService service;
    QVERIFY(service.Start());
    QTRY_VERIFY_WITH_TIMEOUT(TActivity("{M1}").ReadCounters().FailureCount > 0, 30000);
    // The service read its configuration at start: the second mailbox is the window's only.
    store(true);
    const QString status(200, 'x');
    TActivity("{M2}").SetState(false, status.toStdString());
    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    auto& list = Control<QTreeWidget>(window, "lvActivity");
    QTreeWidgetItem* row = RowNamed(list, "Refused");
    QVERIFY(row);
    const TFailureRecord record = ReadFailureRecord("{M1}");
    QCOMPARE(record.failures.size(), std::size_t(1));
    const QString failure = row->toolTip(0);  // the name fits its column
    QVERIFY2(failure.startsWith("Last failure: " + FormatDateTime(record.last, QLocale())),
             qPrintable(failure));
    QVERIFY2(failure.contains("\n" + QString::fromStdString(record.failures[0].message)),
             qPrintable(failure));
    QVERIFY2(!failure.contains(QString::fromStdString(record.failures[0].failure_class)),
             qPrintable(failure));
    // The row's status says what failed, in the words of the record.
    QCOMPARE(row->text(1), QString::fromStdString(record.failures[0].message));
    QVERIFY2(row->text(1).startsWith(QString("Could not connect to 127.0.0.1:%1: ").arg(port)),
             qPrintable(row->text(1)));
    for (int column = 0; column < list.columnCount(); ++column)
      QVERIFY(row->toolTip(column).endsWith(failure));
    QTreeWidgetItem* cut = RowNamed(list, "Long");
    QVERIFY(cut->toolTip(1).startsWith(status));

    // The keyboard reaches it: a row is selected, Ctrl+C copies it with its failures, Enter
    // shows them in a window of their own as text that can be selected.
    list.setFocus();
    list.setCurrentItem(row);
    QVERIFY(row->isSelected());
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY2(copied.startsWith("Refused\t" + row->text(1) + "\t"), qPrintable(copied));
    QVERIFY2(copied.endsWith("\n" + failure), qPrintable(copied));
    QVERIFY(!copied.contains("Long"));
    QTest::keyClick(&list, Qt::Key_Return);
    QVERIFY(window.isVisible());
    auto& details = Control<QDialog>(window, "fFailureDetails");
    QVERIFY(details.isVisible());
    auto& text = Control<QPlainTextEdit>(details, "mFailures");
    QCOMPARE(text.toPlainText(), "Refused\n" + failure);
    QVERIFY(text.textInteractionFlags() & Qt::TextSelectableByKeyboard);
    text.selectAll();
    text.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), "Refused\n" + failure);
    details.close();
  }

  // Server text in the store, as an older version wrote it with its bytes as they came: the
  // activity row, its failure tooltip and the event log dialog show control bytes as "\xHH" and
  // markup as the characters it is made of; other text as it is.
  void storedServerTextShownAsText_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("-ERR mailbox locked") << "-ERR mailbox locked";
    QTest::newRow("ESC sequences")
        << QByteArray("-ERR \x1b[2J\x1b]0;owned\x07") << "-ERR \\x1b[2J\\x1b]0;owned\\x07";
    QTest::newRow("CR and DEL") << QByteArray("-ERR a\rb\x7f") << "-ERR a\\x0db\\x7f";
    QTest::newRow("C1 control") << QByteArray(
                                       "-ERR \x9b"
                                       "31mred")
                                << "-ERR \\x9b31mred";
    QTest::newRow("markup") << QByteArray("-ERR <b>bold</b> <img src=x>")
                            << "-ERR <b>bold</b> <img src=x>";
  }
  void storedServerTextShownAsText() {
    QFETCH(QByteArray, stored);
    QFETCH(QString, shown);
    const std::string raw = stored.toStdString();
    // The service starts with no mailbox, so it never touches the record below.
    TInstalledService service;
    QVERIFY(service.Start());
    StoreSetup([](TSetup& setup) {
      AddDestination(setup, "{D1}", "Home", "home@example.org", "127.0.0.1");
      AddMailbox(setup, "{M1}", "Box", "127.0.0.1", "{D1}");
    });
    {
      TSafeRegistry registry;
      const std::string record = std::string(kActivityKey) + "\\{M1}";
      QVERIFY(registry.OpenKey(record, true));
      registry.WriteString(kValStateDescription, raw);
      QVERIFY(registry.OpenKey(record + "\\" + kFailureKey + "\\EProtocolError", true));
      registry.WriteInteger(raw, 2);
    }
    {
      auto log = platform::RegisterEventSource("KestrinSvc");
      QVERIFY(log && log->Report(platform::EVENTLOG_ERROR_TYPE, 0, 1, "written now"));
      platform::SqliteDb db(platform::EventLogFile());
      platform::SqliteStmt insert(db,
                                  "INSERT INTO events(time_us, source, type, category, event_id, "
                                  "text) VALUES(1, 'KestrinSvc', 1, 0, 2, ?)");
      insert.BindBlob(1, raw).Done();
    }
    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    auto& list = Control<QTreeWidget>(window, "lvActivity");
    QTreeWidgetItem* row = RowNamed(list, "Box");
    QVERIFY(row);
    QCOMPARE(row->text(1), shown);
    QVERIFY2(row->toolTip(2).endsWith("\nThe server answered: " + shown + " (2 times)"),
             qPrintable(row->toolTip(2)));

    Control<QPushButton>(window, "btnEventLog").click();
    auto* log = window.findChild<TfEventLog*>();
    QVERIFY(log && log->isVisible());
    auto& events = Control<QTreeWidget>(*log, "lvEvents");
    QTRY_VERIFY(events.topLevelItemCount() > 0);
    const QList<QTreeWidgetItem*> found = events.findItems(shown, Qt::MatchExactly, 2);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.front()->toolTip(2), PlainToolTip(shown));
    log->close();
  }

  // The service's own entries, newest first, filtered by type, and a new entry seen while the
  // dialog shows; entries of other sources stay out.
  void eventLogShowsServiceEntries() {
    TInstalledService service;
    QVERIFY(service.Start());
    {
      auto other = platform::RegisterEventSource("SomethingElse");
      QVERIFY(other);
      QVERIFY(other->Report(platform::EVENTLOG_ERROR_TYPE, 0, 1, "not ours"));
    }
    TfMain window(folder());
    window.show();
    Control<QTabWidget>(window, "pgMain").setCurrentIndex(kActivityPage);
    Control<QPushButton>(window, "btnEventLog").click();
    auto* log = window.findChild<TfEventLog*>();
    QVERIFY(log && log->isVisible());
    auto& list = Control<QTreeWidget>(*log, "lvEvents");
    QTRY_VERIFY(list.topLevelItemCount() > 0);
    const std::vector<platform::EventRecord> stored =
        platform::ReadEvents({.source = "KestrinSvc"});
    QCOMPARE(list.topLevelItemCount(), static_cast<int>(stored.size()));
    QCOMPARE(list.topLevelItem(0)->toolTip(2),
             QString::fromStdString(stored.back().text).trimmed());
    QCOMPARE(list.topLevelItem(0)->text(0), EventTypeName(stored.back().type));
    QVERIFY(list.findItems("not ours", Qt::MatchContains, 2).isEmpty());

    {
      auto ours = platform::RegisterEventSource("KestrinSvc");
      QVERIFY(ours->Report(platform::EVENTLOG_ERROR_TYPE, 0, 3, "a fresh error"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(list.topLevelItem(0)->text(2), QString("a fresh error"), 5000);
    QCOMPARE(list.topLevelItem(0)->text(0), QString("Error"));
    Control<QComboBox>(*log, "cType").setCurrentIndex(3);
    for (int i = 0; i < list.topLevelItemCount(); ++i)
      QCOMPARE(list.topLevelItem(i)->text(0), QString("Information"));
    QVERIFY(list.topLevelItemCount() > 0);
    Control<QComboBox>(*log, "cType").setCurrentIndex(1);
    QCOMPARE(list.topLevelItemCount(), 1);
    QCOMPARE(list.topLevelItem(0)->text(2), QString("a fresh error"));
    log->close();
    QVERIFY(!Control<QTimer>(*log, "tmRefresh").isActive());
  }
};

QTEST_MAIN(TActivityTest)
#include "activity_test.moc"
