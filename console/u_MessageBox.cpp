#include "console/u_MessageBox.h"

#include <QApplication>

#include "platform/registry/registry.h"

namespace kestrin {

namespace {
TMessageDlgHandler& Handler() {
  static TMessageDlgHandler handler;
  return handler;
}
}  // namespace

QMessageBox::StandardButton MessageDlg(QWidget* parent, const QString& caption, const QString& text,
                                       QMessageBox::Icon icon,
                                       QMessageBox::StandardButtons buttons) {
  if (Handler()) return Handler()(TMessageRequest{caption, text, icon, buttons});
  QMessageBox box(icon, caption, text, buttons, parent);
  // Texts may name what the store holds (a path, a server's words): never read as markup.
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetMessageDlgHandler(TMessageDlgHandler handler) { Handler() = std::move(handler); }

void ShowException(QWidget* parent, const std::exception& error) {
  QString text = QString::fromStdString(error.what());
  if (!text.isEmpty() && !text.endsWith('.')) text += '.';
  if (const auto* refused = dynamic_cast<const platform::ERegistryException*>(&error);
      refused && !refused->cause().empty())
    text += '\n' + QString::fromStdString(refused->cause());
  MessageDlg(parent, QApplication::applicationName(), text, QMessageBox::Critical, QMessageBox::Ok);
}

}  // namespace kestrin
