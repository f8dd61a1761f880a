// Modal message boxes of the window and its dialogs, all through MessageDlg: the one seam where a
// test answers in place of a person, so that no box ever waits offscreen.
//
// MessageDlg(parent, caption, text, icon, buttons): shows the box modally and returns the button
//   pressed (the escape button when the box is closed otherwise). The text is plain text, never
//   markup.
// SetMessageDlgHandler(handler): from now on the handler answers every box instead; an empty
//   handler brings the real box back. For tests.
// ShowException(parent, error): the program's standard error display: the error's message (and,
//   for a refused store write, the store's reason) with the program's name as caption, the error
//   icon and OK.
// Window thread only.
#pragma once

#include <QMessageBox>
#include <QString>
#include <exception>
#include <functional>

namespace kestrin {

struct TMessageRequest {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

using TMessageDlgHandler = std::function<QMessageBox::StandardButton(const TMessageRequest&)>;

QMessageBox::StandardButton MessageDlg(QWidget* parent, const QString& caption, const QString& text,
                                       QMessageBox::Icon icon,
                                       QMessageBox::StandardButtons buttons);
void SetMessageDlgHandler(TMessageDlgHandler handler);
void ShowException(QWidget* parent, const std::exception& error);

}  // namespace kestrin
