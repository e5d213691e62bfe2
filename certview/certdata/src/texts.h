// The text layouts of the viewer: hexadecimal bytes, dates, versions, and the
// conversions of UTF-16 and raw bytes to display text.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vexa/services/wincert.h"

namespace vexa::certdata {

// Each byte as two uppercase hex digits, one blank between bytes ("01 02").
std::string HexText(std::span<const BYTE> bytes);
// The same with the bytes in reverse order (CryptoAPI's serial numbers).
std::string ReversedHexText(std::span<const BYTE> bytes);

// "Monday, 05 March 2007, 14:03.09 (U.T.C.)" in the user's language, from the
// UTC time itself; "" for a time that cannot be shown.
std::string DateText(const FILETIME& time);

// "Version 3" for CERT_V3 and the like, the word alone for other values.
std::string VersionText(DWORD version);

// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16Text(std::u16string_view units);
// A zero-terminated UTF-16 text (null gives "").
std::string Utf16Text(const WCHAR* text);

// Raw bytes shown as text: line feed, carriage return and 0x20-0x7E kept, every
// other byte a point.
std::string PrintableText(std::span<const BYTE> bytes);

// text cut to at most max bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t max);

}  // namespace vexa::certdata
