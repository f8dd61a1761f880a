// Where the management window opens: at the size the user left it at, remembered per user in
// "<XDG config folder>/kestrin/window.conf" (no secret, nothing of the configuration), or at one
// that shows every column of the activity page; in either case within the screen.
//
// kDesignedSize: the smallest size the window may take.
// OpeningSize(): FitOpeningSize of the remembered size and the primary screen's available area.
// FitOpeningSize(remembered, available): remembered when it is a valid size, else kOpeningSize;
//   never larger than available, never smaller than kDesignedSize.
// SaveWindowSize(size): remembers the size for the next opening; a folder that cannot be written
//   only means the next window opens at kOpeningSize.
// Window thread only.
#pragma once

#include <QSize>

namespace kestrin {

inline constexpr QSize kDesignedSize{564, 359};
// Room for the activity page's columns at their designed widths, the list's frame and margins.
inline constexpr QSize kOpeningSize{820, 480};

QSize OpeningSize();
QSize FitOpeningSize(const QSize& remembered, const QSize& available);
void SaveWindowSize(const QSize& size);

}  // namespace kestrin
