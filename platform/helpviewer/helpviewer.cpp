#include "platform/helpviewer/helpviewer.h"

#include <QApplication>
#include <QPointer>
#include <map>
#include <string>

#include "platform/helpviewer/help_window.h"

namespace kestrin::platform {

namespace {

// The open viewer windows by help file. Its destructor runs when the library is released and
// closes the windows still open, whose code would otherwise be gone.
class TViewerWindows {
 public:
  ~TViewerWindows() {
    for (auto& [file, window] : windows_) delete window.data();
  }
  QPointer<THelpWindow>& For(const std::string& file) { return windows_[file]; }

 private:
  std::map<std::string, QPointer<THelpWindow>> windows_;
};

TViewerWindows& Windows() {
  static TViewerWindows windows;
  return windows;
}

void* DisplayTopic(const std::string& address) {
  // "<file>::/<topic>": the file name may itself hold "::" only in ways we do not support.
  const std::size_t separator = address.rfind("::");
  if (separator == std::string::npos) return nullptr;
  const std::string file = address.substr(0, separator);
  const QString topic = QString::fromStdString(address.substr(separator + 2));
  QPointer<THelpWindow>& window = Windows().For(file);
  if (!window) {
    std::unique_ptr<TChmFile> chm = TChmFile::Open(file);
    if (!chm) return nullptr;
    window = new THelpWindow(std::move(chm), QString::fromStdString(file));
  }
  if (!window->ShowTopic(topic.isEmpty() ? QStringLiteral("/") : topic)) return nullptr;
  window->show();
  window->raise();
  window->activateWindow();
  return window.data();
}

}  // namespace

}  // namespace kestrin::platform

extern "C" __attribute__((visibility("default"))) void* HtmlHelpA(void* /*caller*/,
                                                                  const char* address,
                                                                  uint32_t command,
                                                                  uintptr_t /*data*/) {
  if (command != kestrin::platform::HH_DISPLAY_TOPIC || !address || !qApp) return nullptr;
  try {
    return kestrin::platform::DisplayTopic(address);
  } catch (...) {
    return nullptr;
  }
}
