// Facts about the running process and its loaded modules.
#pragma once

#include <string>

namespace vexa {

// The path of the program this process runs ("" when it cannot be read).
std::string ExecutablePath();

// The path of the loaded module (shared library or program) that holds the
// given code or data address ("" when none does).
std::string ModulePathOf(const void* address);

// The identifier of this process.
unsigned long ProcessId() noexcept;

}  // namespace vexa
