// The columns and rows of the window's lists, shared by the files of TfMain (f_main.cpp,
// f_main_Accounts.cpp, f_main_Activity.cpp).
//
// TColumn / k...Columns: each list's columns as designed: caption, width, alignment.
// TfMain::TListItem: a row that sorts by its caption with the locale's text comparison.
// TfMain::TAccountItem<T>: a row of an account page; refers to its account, owned by the
//   window's list of that kind.
// kActivityRefreshMs: how often the activity page rereads the records while it shows.
#pragma once

#include <QTreeWidgetItem>

#include "console/f_main.h"

namespace kestrin {

struct TColumn {
  const char* caption;
  int width;
  Qt::Alignment alignment;
};

inline constexpr TColumn kSMTPColumns[] = {{"Name", 200, Qt::AlignLeft},
                                           {"E-mail address", 150, Qt::AlignLeft},
                                           {"Server", 150, Qt::AlignLeft}};
inline constexpr TColumn kPOP3Columns[] = {{"Name", 150, Qt::AlignLeft},
                                           {"Login", 80, Qt::AlignLeft},
                                           {"Server", 100, Qt::AlignLeft},
                                           {"Forward To", 200, Qt::AlignLeft}};
inline constexpr TColumn kActivityColumns[] = {
    {"Account", 120, Qt::AlignLeft},    {"Status", 150, Qt::AlignLeft},
    {"Time", 60, Qt::AlignLeft},        {"Messages", 70, Qt::AlignRight},
    {"Total Size", 70, Qt::AlignRight}, {"Last Success", 115, Qt::AlignLeft},
    {"Failures", 70, Qt::AlignRight},   {"Last Failure", 115, Qt::AlignLeft}};
inline constexpr int kActivityAccountMinWidth = 100;
// The widest the first rows make the "Account" column; a longer name is cut, whole in its tooltip.
inline constexpr int kActivityAccountMaxWidth = 200;
inline constexpr QSize kFailureDetailsSize{520, 300};
inline constexpr int kActivityStatusColumn = 1;
// Beside the forwarded messages' count, the messages held because they can never go.
inline constexpr int kActivityMessagesColumn = 3;
inline constexpr int kActivityFailuresColumn = 6;
inline constexpr int kActivityLastFailureColumn = 7;
// What the Status column keeps when it gives way to the other columns; a cut status shows whole
// in its tooltip.
inline constexpr int kActivityStatusMinWidth = 80;
// Where a row of the activity list keeps the text of its last failures for the tooltips.
inline constexpr int kFailureRole = Qt::UserRole + 1;
// What a cell gives its text besides the column's width: the padding on both sides.
inline constexpr int kCellMargins = 12;
inline constexpr int kActivityRefreshMs = 1000;

class TfMain::TListItem : public QTreeWidgetItem {
 public:
  bool operator<(const QTreeWidgetItem& other) const override {
    return QString::localeAwareCompare(text(0), other.text(0)) < 0;
  }
};

template <class T>
class TfMain::TAccountItem : public TListItem {
 public:
  explicit TAccountItem(T& account) : Account(account) {}
  T& Account;
};

}  // namespace kestrin
