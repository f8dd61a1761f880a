#include "console/LinkLabel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

namespace kestrin {

namespace {
// Blue, as a link is drawn unless the form says otherwise.
constexpr QRgb kDefaultLinkColor = qRgb(0, 0, 255);
}  // namespace

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  SetLinkColor(QColor(kDefaultLinkColor));
}

void TLinkLabel::SetLinkColor(const QColor& color) {
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, color);
  setPalette(colours);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) {
    QLabel::mouseReleaseEvent(event);
    return;
  }
  QApplication::setOverrideCursor(Qt::BusyCursor);
  QDesktopServices::openUrl(QUrl(FURL));
  QApplication::restoreOverrideCursor();
}

}  // namespace kestrin
