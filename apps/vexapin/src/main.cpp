// vexapin: the PIN manager program.
#include <QApplication>

#include "pin_ui.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  vexapin::RegisterTexts();
  // Declared before the window, the module is destroyed after the window and its manager.
  vexapin::Pkcs11Module module;
  vexapin::MainWindow window(module);
  window.show();
  return app.exec();
}
