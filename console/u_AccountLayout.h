// The account dialogs' layout: their controls in rows of a form that follows the desktop's font,
// instead of the fixed places of their .ui files.
//
// TAccountLayout(dialog, authentication): takes the dialog's layout over, with the desktop's
//   font (the application's, never a pixel size of our own).
//   AddRow(label, fields, oauth): one row: the label (may be null) and beside it the fields, the
//     first of them stretching. A row marked oauth shows only while `authentication` has OAuth
//     2.0 chosen, so that a dialog for a password account is as short as its fields.
//   Held(widgets): the widgets side by side in a holder of their own, the first stretching, for
//     a row whose showing must leave the widgets' own visibility alone (shown only at times).
//   Finish(result, test, buttons): the Test's result line across the dialog (it wraps and grows,
//     its text can be selected and copied), then Test on the left and the buttons on the right.
//   The dialog keeps the size its rows need: it grows or shrinks as rows show or hide and as the
//   result line grows, and cannot be resized by hand. Grown, it stays on its screen: it moves up
//   as far as its bottom would leave the screen's room (its top never above the room's), so that
//   OK, Cancel and Test stay within reach.
// ShowWholeText(label): a line that wraps, grows and lets its text be selected with the mouse or
//   the keyboard and copied: the Test's result and the sign-in's line.
// Window thread only.
#pragma once

#include <QObject>
#include <initializer_list>
#include <vector>

class QComboBox;
class QDialog;
class QFormLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace kestrin {

void ShowWholeText(QLabel& label);

class TAccountLayout : public QObject {
  Q_OBJECT
 public:
  TAccountLayout(QDialog& dialog, QComboBox& authentication);
  void AddRow(QLabel* label, std::initializer_list<QWidget*> fields, bool oauth = false);
  QWidget* Held(std::initializer_list<QWidget*> widgets);
  void Finish(QLabel& result, QPushButton& test, std::initializer_list<QPushButton*> buttons);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowOAuthRows();
  void KeepOnScreen();

  QDialog& FDialog;
  QComboBox& FAuthentication;
  QFormLayout* FForm;
  std::vector<int> FOAuthRows;
};

}  // namespace kestrin
