// The program's pictures, drawn as SVG in the program's resources and rendered at the size asked.
//
// Picture(name, size): the picture ":/pictures/<name>.svg" at that size; a transparent one when
//   the name is unknown.
// StateIcons(): ilstStateIcons, the three status pictures: 0 running or active, 1 pending or idle,
//   2 stopped or failed.
// AccountIcons(): ImageList2: 0 a computer (destinations), 1 envelopes (mailboxes).
// Each call renders anew; the caller keeps what it uses. Window thread only (needs the
// application object).
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <array>

namespace kestrin {

inline constexpr int kStateRunning = 0;
inline constexpr int kStatePending = 1;
inline constexpr int kStateStopped = 2;
inline constexpr int kPictureComputer = 0;
inline constexpr int kPictureEnvelopes = 1;

QPixmap Picture(const QString& name, QSize size);
std::array<QIcon, 3> StateIcons();
std::array<QIcon, 2> AccountIcons();

}  // namespace kestrin
