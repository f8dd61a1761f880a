// kestrin-screenshots DIR: renders every page of the Kestrin window and both account dialogs to
// PNG files in DIR, showing the configuration, service state and activity records of
// $KESTRIN_ROOT. Runs without a display (offscreen unless QT_QPA_PLATFORM says otherwise).
// Exit code 0, or 1 when a file cannot be written.
#include <QApplication>
#include <cstdio>

#include "console/f_main.h"
#include "console/u_Screenshots.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kestrin");
  if (argc != 2) {
    std::fprintf(stderr, "Usage: kestrin-screenshots DIR\n");
    return 1;
  }
  kestrin::TfMain window(QCoreApplication::applicationDirPath());
  window.show();
  return kestrin::SaveScreenshots(window, QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
