// What the tray shows, read from the machine's "Software\VEXA_API_10" at each
// opening of the menu, and the programs its entries start.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vexamon::app {

// A value hides its item only when it exists and its first byte is not 1.
struct MenuSettings {
  bool icon = true;      // "Menu_ON"
  bool pinPuk = true;    // "Menu_PINPUKMANAGER"
  bool showCert = true;  // "Menu_SHOWCERT"
  bool about = true;     // "Menu_ABOUT"
  bool close = true;     // "Menu_CLOSE"
};
MenuSettings ReadMenuSettings();

// A menu command, by the id the resources give it.
enum class MenuCommand { PinPuk = 32770, ShowCert = 32771, Close = 32775, About = 32777 };

// The entries of the menu, in order, that the settings allow.
std::vector<MenuCommand> MenuCommands(const MenuSettings& s);

// The installation folder: the registry's "Path" (text up to its first NUL,
// trailing slashes cut); empty when absent or not a path.
std::string InstallFolder();

// The folder the menu's programs are looked for in: InstallFolder() or, when
// that is empty, the folder this program is in. Empty when neither is known.
std::string ProgramsFolder();

// A program started from the menu: its path and its arguments (nothing else
// is handed to it).
struct Launch {
  std::string program;
  std::vector<std::string> args;
};
Launch PinManagerLaunch(const std::string& folder);     // <folder>/vexapin
// <folder>/VexaCSP/vexainst showcert; <folder>/vexainst when only that one is there.
Launch CertificateListLaunch(const std::string& folder);

// What choosing the certificate list does.
enum class ShowCertDecision { Busy, NoCard, Start };
ShowCertDecision DecideShowCert(bool busy, std::size_t presentCards);

}  // namespace vexamon::app
