// The monitor's pictures, drawn here: the tray icons 200-208 (200-207 are the
// frames of the animation shown while certificates are copied or deleted) and
// the menu pictures 213 (PIN manager), 220 (certificate list), 221 (About) and
// 234 (exit).
#pragma once

#include <QIcon>
#include <QPixmap>

namespace vexamon::app {

inline constexpr int kIconFirstFrame = 200;
inline constexpr int kIconFrames = 8;

// The picture of id at size pixels (a null pixmap for an unknown id).
QPixmap MonitorPixmap(int id, int size);
// The icon of id at the usual tray and menu sizes.
QIcon MonitorIcon(int id);

}  // namespace vexamon::app
