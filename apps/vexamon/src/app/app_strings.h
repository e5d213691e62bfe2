// The monitor program's texts, by the ids its resources use, in English and
// Italian (the platform string tables pick the user's language).
#pragma once

#include <string>

#include "vexa/platform/wintypes.h"

namespace vexamon::app {

inline constexpr const char* kStringModule = "vexamon_app";

enum : UINT {
  IDS_APPNAME = 100,        // "vexamon"
  IDS_NO_CARD = 101,        // no reader or no card
  IDS_ERROR = 102,          // caption
  IDS_ATTENTION = 103,      // caption
  IDS_BUSY = 104,           // the icon is animating
  // Menu entries (the command ids of the menu).
  IDS_MENU_PINPUK = 32770,
  IDS_MENU_SHOWCERT = 32771,
  IDS_MENU_CLOSE = 32775,
  IDS_MENU_ABOUT = 32777,
  // The About box (dialog 204) and the splash (dialog 224).
  IDS_ABOUT_TITLE = 2040,
  IDS_ABOUT_DAEMON = 2041,
  IDS_ABOUT_VERSION = 2042,
  IDS_ABOUT_GENERAL = 2043,
  IDS_ABOUT_OK = 2044,
  IDS_TOOLTIP = 2045,       // "VEXA API"
  // The program's own messages (standard error and trace).
  IDS_ALREADY_RUNNING = 3000,
  IDS_REGISTERED = 3001,
  IDS_UNREGISTERED = 3002,
  IDS_REGISTER_FAILED = 3003,
  IDS_NO_DISPLAY = 3004,
};

// The version shown in the About box and on the splash.
inline constexpr const char* kAboutVersion = "1.0.2.0";
inline constexpr const char* kSplashVersion = "1.0.2.1";

// Registers the table (idempotent). false when the platform refused it.
bool RegisterStrings();
// The text of id in the user's language ("" when unknown).
std::string Text(UINT id);
// "VEXA API ver. <version>": the line of control 215.
std::string VersionLine(const char* version);

}  // namespace vexamon::app
