// Kestrin, the management program: loads the help viewer, shows the window fMain and runs until
// the window closes.
#include <QApplication>

#include "console/f_main.h"
#include "console/hh.h"

int main(int argc, char** argv) {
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
