#include "console/u_ButtonFocus.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>

namespace kestrin {

namespace {

// How far inside the button's rectangle the ring is drawn: clear of the style's own frame.
constexpr int kRingInset = 3;

class TButtonFocusStyle : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element != CE_PushButton || !(option->state & State_HasFocus)) return;
    painter->save();
    painter->setPen(QPen(option->palette.color(QPalette::Highlight), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(
        option->rect.adjusted(kRingInset, kRingInset, -kRingInset - 1, -kRingInset - 1));
    painter->restore();
  }
};

TButtonFocusStyle& Style() {
  static TButtonFocusStyle* style = [] {
    auto* made = new TButtonFocusStyle;
    made->setParent(qApp);
    return made;
  }();
  return *style;
}

}  // namespace

void ShowButtonFocus(QWidget& form) {
  for (QPushButton* button : form.findChildren<QPushButton*>()) button->setStyle(&Style());
}

}  // namespace kestrin
