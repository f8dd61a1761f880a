// TLinkLabel: a label that opens its URL with the desktop when clicked.
//
// A new link label shows the pointing-hand cursor and an underlined font coloured blue; a form may
// set another colour with SetLinkColor. A left click shows the busy-arrow cursor while the address
// is handed to the desktop, then the cursor shown before; the label's clicked signal is not
// raised. Tab reaches the link, which then shows a focus frame, and Enter or Space opens it as a
// click does. An address the desktop cannot open gives no message.
// Window thread only.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

namespace kestrin {

class TLinkLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString URL READ URL WRITE SetURL)

 public:
  explicit TLinkLabel(QWidget* parent = nullptr);
  const QString& URL() const { return FURL; }
  void SetURL(const QString& url) { FURL = url; }
  void SetLinkColor(const QColor& color);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Open();

  QString FURL;
};

}  // namespace kestrin
