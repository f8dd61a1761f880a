// Accelerators (Alt+letter) that act the same way wherever they are pressed in a window. The forms
// give every control of a page or dialog a letter of its own (the window tests check it); should
// two visible controls ever share one, Qt would move the focus back and forth between them and
// click neither, so the choice is made here instead.
//
// TAccelerators(window): from now on every accelerator pressed in `window` goes to the visible,
//   enabled controls that carry its letter, in the order they take it: the labels and buttons in
//   the window's focus order, then the tabs of its page control. The first of them acts, unless
//   one of them holds the focus: then the one after it acts. A label puts the focus into its
//   box, a button is clicked (the focus stays where it is), a tab is shown.
//   Owned by the window; it watches the application's events for the window's shortcuts.
// ChooseAccelerator(holding, count): that choice without a window: the index after `holding`
//   (-1 when none of them holds the focus), wrapping.
// Window thread only.
#pragma once

#include <QObject>

class QWidget;

namespace kestrin {

int ChooseAccelerator(int holding, int count);

class TAccelerators : public QObject {
  Q_OBJECT
 public:
  explicit TAccelerators(QWidget* window);
  ~TAccelerators() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* FWindow;
};

}  // namespace kestrin
