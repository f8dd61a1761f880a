#include "console/u_Accelerators.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QShortcutEvent>
#include <QTabBar>
#include <functional>
#include <vector>

namespace kestrin {

namespace {

struct TTarget {
  std::function<bool()> holds_focus;
  std::function<void()> act;
};

bool Usable(const QWidget* control) { return control->isVisible() && control->isEnabled(); }

std::vector<TTarget> Targets(QWidget& window, const QKeySequence& key) {
  std::vector<TTarget> targets;
  for (QWidget* control = window.nextInFocusChain(); control != &window;
       control = control->nextInFocusChain()) {
    if (auto* label = qobject_cast<QLabel*>(control)) {
      QWidget* buddy = label->buddy();
      if (buddy && buddy != label && Usable(label) && Usable(buddy) &&
          QKeySequence::mnemonic(label->text()) == key)
        targets.push_back({[buddy] { return buddy->hasFocus(); },
                           [buddy] { buddy->setFocus(Qt::ShortcutFocusReason); }});
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      if (Usable(button) && QKeySequence::mnemonic(button->text()) == key)
        targets.push_back({[button] { return button->hasFocus(); }, [button] { button->click(); }});
    }
  }
  for (QTabBar* tabs : window.findChildren<QTabBar*>()) {
    if (!Usable(tabs)) continue;
    for (int tab = 0; tab < tabs->count(); ++tab) {
      if (!tabs->isTabEnabled(tab) || QKeySequence::mnemonic(tabs->tabText(tab)) != key) continue;
      targets.push_back({[tabs, tab] { return tabs->hasFocus() && tabs->currentIndex() == tab; },
                         [tabs, tab] {
                           tabs->setCurrentIndex(tab);
                           tabs->setFocus(Qt::ShortcutFocusReason);
                         }});
    }
  }
  return targets;
}

}  // namespace

int ChooseAccelerator(int holding, int count) {
  if (count <= 0) return -1;
  return holding < 0 ? 0 : (holding + 1) % count;
}

TAccelerators::TAccelerators(QWidget* window) : QObject(window), FWindow(window) {
  qApp->installEventFilter(this);
}

TAccelerators::~TAccelerators() { qApp->removeEventFilter(this); }

bool TAccelerators::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Shortcut || !watched->isWidgetType() ||
      static_cast<QWidget*>(watched)->window() != FWindow)
    return false;
  const QKeySequence key = static_cast<QShortcutEvent*>(event)->key();
  if (key.count() != 1 || !(key[0].keyboardModifiers() & Qt::AltModifier)) return false;
  const std::vector<TTarget> targets = Targets(*FWindow, key);
  if (targets.empty()) return false;
  int holding = -1;
  for (int i = 0; i < static_cast<int>(targets.size()); ++i)
    if (targets[i].holds_focus()) holding = i;
  targets[ChooseAccelerator(holding, static_cast<int>(targets.size()))].act();
  return true;
}

}  // namespace kestrin
