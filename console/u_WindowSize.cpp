/*
 * Carries the window's size from one run to the next through an INI file, clamping what it reads
 * back.
 */
#include "console/u_WindowSize.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>

namespace kestrin {

namespace {

constexpr char kSizeValue[] = "window/size";

QString SizeFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/kestrin/window.conf");
}

}  // namespace

QSize FitOpeningSize(const QSize& remembered, const QSize& available) {
  const QSize size = remembered.isValid() ? remembered : kOpeningSize;
  // The minimum is applied last and so wins on a small screen: 2000x300 on 1920x1080 becomes
  // 1920x300, then 1920x359.
  return size.boundedTo(available).expandedTo(kDesignedSize);
}

QSize OpeningSize() {
  const QSize remembered = QSettings(SizeFile(), QSettings::IniFormat).value(kSizeValue).toSize();
  // Without a screen the bound is at least the remembered size, so nothing is cut.
  const QScreen* screen = QGuiApplication::primaryScreen();
  return FitOpeningSize(remembered, screen ? screen->availableGeometry().size()
                                           : remembered.expandedTo(kOpeningSize));
}

void SaveWindowSize(const QSize& size) {
  QSettings settings(SizeFile(), QSettings::IniFormat);
  settings.setValue(kSizeValue, size);
}

}  // namespace kestrin
