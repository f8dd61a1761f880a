#include "console/u_Help.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <QWidget>

#include "console/hh.h"
#include "console/u_MessageBox.h"
#include "platform/helpviewer/helpviewer.h"

namespace kestrin {

namespace {
// The language of the help file we ship.
constexpr char kHelpLanguage[] = "ENU";

QString& HelpFile() {
  static QString file;
  return file;
}

// The viewer window last placed, so that one the user has moved since stays where it is.
QPointer<QWidget>& PlacedViewer() {
  static QPointer<QWidget> viewer;
  return viewer;
}

// The gap between the window that asked and the viewer beside it.
constexpr int kViewerGap = 8;
}  // namespace

QString HelpTopicName(int context) {
  switch (context) {
    case kHelpDestinations: return QStringLiteral("configuration_destination");
    case kHelpMailboxes: return QStringLiteral("configuration_source");
    case kHelpActivity: return QStringLiteral("configuration_activity");
    case kHelpService: return QStringLiteral("configuration_service");
    case kHelpAbout: return QStringLiteral("configuration_about");
    case kHelpSMTPAccount: return QStringLiteral("smtp_account");
    case kHelpPOP3Account: return QStringLiteral("pop3_account");
    default: return {};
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

QRect HelpViewerGeometry(const QRect& caller, const QSize& wanted, const QRect& screen) {
  const QSize size = wanted.boundedTo(screen.size());
  QPoint place(caller.right() + 1 + kViewerGap, caller.top());
  if (place.x() + size.width() - 1 > screen.right())
    place.setX(caller.left() - kViewerGap - size.width());
  if (place.x() < screen.left()) place.setX(screen.right() + 1 - size.width());
  place.setY(std::clamp(place.y(), screen.top(), screen.bottom() + 1 - size.height()));
  return QRect(place, size);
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
  auto* viewer = static_cast<QWidget*>(HtmlHelp(caller, HelpTopicAddress(context).toStdString(),
                                                platform::HH_DISPLAY_TOPIC, 0));
  if (!viewer) return;
  // Help must stay usable while a dialog is open: no dialog's modality blocks the viewer.
  viewer->setAttribute(Qt::WA_ShowModal, false);
  viewer->setWindowModality(Qt::NonModal);
  if (PlacedViewer() == viewer || !caller) return;
  PlacedViewer() = viewer;
  const QScreen* screen = caller->screen();
  if (!screen) return;
  viewer->setGeometry(HelpViewerGeometry(caller->frameGeometry(), viewer->size(),
                                         screen->availableGeometry()));
}

}  // namespace kestrin
