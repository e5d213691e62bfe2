// vexamon: the certificate monitor. Keeps the user's certificate stores in
// step with the cards in the readers, shows a tray icon with its menu, and
// serves "Vexamon.CertMonitor" on the session bus. "-RegServer" /
// "-UnregServer" write / remove its D-Bus service file and exit.
#include "program.h"

int main(int argc, char** argv) { return vexamon::app::RunMonitorProgram(argc, argv); }
