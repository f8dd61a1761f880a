#include "console/u_Pictures.h"

#include <QPainter>
#include <QSvgRenderer>

namespace kestrin {

namespace {
constexpr QSize kListPictureSize(16, 16);

QIcon ListIcon(const char* name) { return QIcon(Picture(name, kListPictureSize)); }
}  // namespace

QPixmap Picture(const QString& name, QSize size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QSvgRenderer renderer(QStringLiteral(":/pictures/%1.svg").arg(name));
  if (renderer.isValid()) {
    QPainter painter(&pixmap);
    renderer.render(&painter);
  }
  return pixmap;
}

std::array<QIcon, 3> StateIcons() {
  return {ListIcon("state_running"), ListIcon("state_pending"), ListIcon("state_stopped")};
}

std::array<QIcon, 2> AccountIcons() { return {ListIcon("computer"), ListIcon("envelopes")}; }

}  // namespace kestrin
