// Kestrin, the management program: loads the help viewer, shows the window fMain and runs until
// the window closes.
#include <sys/prctl.h>

#include <QApplication>

#include "console/f_main.h"
#include "console/hh.h"

int main(int argc, char** argv) {
  // The window holds passwords and tokens while they are typed and tested: no core file is
  // written of it and no process of the same user may trace it or read its memory.
  prctl(PR_SET_DUMPABLE, 0);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kestrin");
  kestrin::LoadHtmlHelp(
      kestrin::HelpEngineBeside(QCoreApplication::applicationDirPath().toStdString()));
  int result = 0;
  {
    kestrin::TfMain fMain(QCoreApplication::applicationDirPath());
    QObject::connect(&fMain, &QDialog::finished, &application, &QApplication::quit);
    fMain.show();
    result = QApplication::exec();
  }
  kestrin::UnloadHtmlHelp();
  return result;
}
