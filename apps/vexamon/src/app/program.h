// The monitor program: command line, one instance per user, the D-Bus
// service, the tray (when there is a display), the session's end.
#pragma once

namespace vexamon::app {

// Whether the program can show windows: QT_QPA_PLATFORM names a platform, or
// an X display answers, or a Wayland display is named.
bool DisplayAvailable();

// The whole program; its exit code.
int RunMonitorProgram(int argc, char** argv);

}  // namespace vexamon::app
