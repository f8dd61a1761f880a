#include "console/u_Help.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "console/hh.h"
#include "console/u_MessageBox.h"
#include "platform/helpviewer/helpviewer.h"
#include "platform/helpviewer/registration.h"

namespace kestrin {

namespace {
// The language of the help file we ship.
constexpr char kHelpLanguage[] = "ENU";

QString& HelpFile() {
  static QString file;
  return file;
}

// The gap between the window that asked and the viewer beside it.
constexpr int kViewerGap = 8;
// The narrowest viewer that still shows a topic readably; with less room beside the window the
// viewer goes over the window instead, off its buttons.
constexpr int kMinViewerWidth = 360;

// Where the caller's OK, Cancel, Apply and Test are on the screen; empty when it has none.
QRect ButtonsOf(const QWidget& caller) {
  QRect buttons;
  for (const char* name : {"btnOK", "btnCancel", "btnApply", "btnTest"})
    if (const auto* button = caller.findChild<QWidget*>(name); button && button->isVisible())
      buttons |= QRect(button->mapToGlobal(QPoint(0, 0)), button->size());
  return buttons;
}
}  // namespace

QString HelpTopicName(int context) {
  switch (context) {
    case kHelpDestinations:
      return QStringLiteral("configuration_destination");
    case kHelpMailboxes:
      return QStringLiteral("configuration_source");
    case kHelpActivity:
      return QStringLiteral("configuration_activity");
    case kHelpService:
      return QStringLiteral("configuration_service");
    case kHelpAbout:
      return QStringLiteral("configuration_about");
    case kHelpSMTPAccount:
      return QStringLiteral("smtp_account");
    case kHelpPOP3Account:
      return QStringLiteral("pop3_account");
    default:
      return {};
  }
}

void SetApplicationHelpFile(const QString& name) { HelpFile() = name; }

const QString& ApplicationHelpFile() { return HelpFile(); }

QString HelpFileName(const QString& program_folder) {
  QString folder = QDir::fromNativeSeparators(program_folder);
  if (!folder.endsWith('/')) folder += '/';
  return QStringLiteral("%1kestrin%2.chm").arg(folder, kHelpLanguage);
}

QString HelpTopicAddress(int context) {
  return QStringLiteral("%1::/%2.html").arg(ApplicationHelpFile(), HelpTopicName(context));
}

QRect HelpViewerGeometry(const QRect& caller, const QRect& keep_clear, const QSize& wanted,
                         const QRect& screen) {
  QSize size = wanted.boundedTo(screen.size());
  const int right_room = screen.right() - caller.right() - kViewerGap;
  const int left_room = caller.left() - kViewerGap - screen.left();
  int x = 0;
  if (size.width() <= right_room) {
    x = caller.right() + 1 + kViewerGap;
  } else if (size.width() <= left_room) {
    x = caller.left() - kViewerGap - size.width();
  } else if (std::max(right_room, left_room) >= kMinViewerWidth) {
    // Narrowed to the wider side's room, beside the window all the same.
    size.setWidth(std::max(right_room, left_room));
    x = right_room >= left_room ? caller.right() + 1 + kViewerGap : screen.left();
  } else if (keep_clear.center().x() >= caller.center().x()) {
    // Over the window, but off its buttons: from the screen's left edge up to them.
    x = screen.left();
    size.setWidth(std::min(size.width(), keep_clear.left() - kViewerGap - screen.left()));
  } else {
    x = keep_clear.right() + 1 + kViewerGap;
    size.setWidth(std::min(size.width(), screen.right() + 1 - x));
  }
  const int y = std::clamp(caller.top(), screen.top(), screen.bottom() + 1 - size.height());
  return QRect(QPoint(x, y), size);
}

QString HelpUnavailableText(const std::string& refusal) {
  return QStringLiteral(
             "Help is unavailable: %1.\n\nHelp loads its engine only from a file owned by root "
             "or by you that neither its group nor other users can change, in a folder of the "
             "same kind.")
      .arg(QString::fromStdString(refusal));
}

void ShowHelpTopic(int context) {
  QWidget* caller = QApplication::activeWindow();
  if (!HtmlHelpLoaded() && !HtmlHelpRefusal().empty()) {
    MessageDlg(caller, QApplication::applicationName(), HelpUnavailableText(HtmlHelpRefusal()),
               QMessageBox::Warning, QMessageBox::Ok);
    return;
  }
  if (!HtmlHelpLoaded()) {
    MessageDlg(caller, QApplication::applicationName(),
               QStringLiteral("Help cannot be shown: the help viewer (%1) is not installed "
                              "beside the program.")
                   .arg(QString::fromLatin1(platform::kHelpViewerLibraryName)),
               QMessageBox::Information, QMessageBox::Ok);
    return;
  }
  auto* viewer = static_cast<QWidget*>(
      HtmlHelp(caller, HelpTopicAddress(context).toStdString(), platform::HH_DISPLAY_TOPIC, 0));
  if (!viewer) return;
  // Help must stay usable while a dialog is open: no dialog's modality blocks the viewer.
  viewer->setAttribute(Qt::WA_ShowModal, false);
  viewer->setWindowModality(Qt::NonModal);
  // Placed at every request: the window asking now may be another than the one it was beside.
  if (!caller) return;
  const QScreen* screen = caller->screen();
  if (!screen) return;
  viewer->setGeometry(HelpViewerGeometry(caller->frameGeometry(), ButtonsOf(*caller),
                                         viewer->size(), screen->availableGeometry()));
}

}  // namespace kestrin
