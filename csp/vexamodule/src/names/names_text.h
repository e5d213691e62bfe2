// The small pure pieces of the container-name functions: how a label becomes a
// container name, and how a text or a byte string is handed to a caller's
// buffer of a given capacity.
#pragma once

#include <span>
#include <string>

#include "vexa/platform/wintypes.h"

namespace vexa::csp::names {

// A label made only of printable characters (0x20..0x7E) as it stands; any
// other as the uppercase hexadecimal digits of its bytes, without separators.
std::string ContainerNameOfLabel(std::span<const BYTE> label);

// Copies text and its terminator into out, whose capacity in bytes is *len on
// entry. 0 with *len = text length + 1; SCARD_E_INSUFFICIENT_BUFFER (nothing
// written) with *len = the length needed when out is null or too small.
long CopyText(const std::string& text, char* out, DWORD* len) noexcept;

// Copies bytes into out (capacity *len on entry). A null out asks for the
// length: 0 with *len = the length. Too small: SCARD_E_INSUFFICIENT_BUFFER
// (nothing written) with *len = the length needed.
long CopyBytes(std::span<const BYTE> bytes, unsigned char* out, DWORD* len) noexcept;

}  // namespace vexa::csp::names
