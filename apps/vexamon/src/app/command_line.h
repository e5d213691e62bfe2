// The program's command line and its registration for activation on demand.
//
// Words start with '-' (or "--") or '/', and are compared without regard to
// case: "RegServer" writes the D-Bus service file that lets the session bus
// start the monitor when a call for "Vexamon.CertMonitor" arrives;
// "UnregServer" removes it. Anything else starts the monitor.
#pragma once

#include <string>
#include <vector>

namespace vexamon::app {

enum class Command { Run, RegServer, UnregServer };

// The command that the arguments (without the program path) ask for: the first
// registration word found; Run when there is none.
Command ParseCommandLine(const std::vector<std::string>& args);

// $XDG_DATA_HOME/dbus-1/services/Vexamon.CertMonitor.service (XDG_DATA_HOME
// defaults to ~/.local/share). Empty when no folder can be named.
std::string ServiceFilePath();

// The text of the service file for a program path (quoted for the bus's
// command-line splitting when it holds blanks, quotes or backslashes).
std::string ServiceFileText(const std::string& program);

// Writes the service file naming program (an absolute path), creating its
// folder; the file is written whole or not at all. false with err set.
bool WriteServiceFile(const std::string& program, std::string& err);

// Removes the service file (true when it is gone, also when it was never there).
bool RemoveServiceFile(std::string& err);

}  // namespace vexamon::app
