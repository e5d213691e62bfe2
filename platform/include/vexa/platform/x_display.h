// Whether an X display answers, asked before a Qt program or library picks its
// platform: Qt aborts the process when its X platform cannot connect, so a
// missing or dead display must be found out first.
#pragma once

#include "vexa/platform/export.h"

namespace vexa {

// True when the X display named by display (e.g. ":0") accepts a connection.
// Asked through libxcb, which Qt's own X platform uses, loaded with dlopen: no
// libxcb or no display is a plain false.
VEXA_API bool XDisplayAnswers(const char* display) noexcept;

}  // namespace vexa
