#include "console/u_Fonts.h"

#include <QFontInfo>
#include <QFontMetrics>

namespace kestrin {

namespace {
// Average character width of Tahoma and of MS Sans Serif at a character height of 11 pixels,
// the size every form of the program uses.
constexpr int kOriginalAverageWidthAt11 = 5;
// A stand-in is made at most this much smaller than asked, so that it stays readable.
constexpr int kMostPixelsLess = 2;
}  // namespace

QFont FormFont(const QString& family, int pixels) {
  QFont font(family);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixels);
  if (QFontInfo(font).family().compare(family, Qt::CaseInsensitive) == 0) return font;
  const int target = (kOriginalAverageWidthAt11 * pixels + 10) / 11;
  for (int size = pixels; size > pixels - kMostPixelsLess; --size) {
    if (QFontMetrics(font).averageCharWidth() <= target) break;
    font.setPixelSize(size - 1);
  }
  return font;
}

}  // namespace kestrin
