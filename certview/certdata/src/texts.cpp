/*
 * Turns certificate data into display strings. Byte runs become spaced uppercase hex or printable
 * text, and FILETIME stamps become dates named through the string table's weekday and month ids.
 * Version numbers become "Version n", and UTF-16 becomes UTF-8 through one shared encoder. The
 * functions keep no state of their own; the only shared part is Text, which registers the string
 * table on first use.
 */
#include "texts.h"

#include <cstdio>
#include <ctime>

#include "string_table.h"

namespace vexa::certdata {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Puts a blank before every byte but the first by testing whether out is still empty, so the run
// must start from an empty string. For example, 0x0A then 0xFF gives "0A FF".
void AppendHex(std::string& out, BYTE b) {
  if (!out.empty()) out.push_back(' ');
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0F]);
}

// UTF-8 encoding chosen by range. Utf16Text never passes more than 0x10FFFF, which fits the
// four-byte form.
void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string HexText(std::span<const BYTE> bytes) {
  std::string out;
  // Three characters per byte cover two digits and one blank.
  out.reserve(bytes.size() * 3);
  for (BYTE b : bytes) AppendHex(out, b);
  return out;
}

std::string ReversedHexText(std::span<const BYTE> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  // Walks from the last byte down to the first: {0x01, 0x02} gives "02 01".
  for (size_t i = bytes.size(); i > 0; --i) AppendHex(out, bytes[i - 1]);
  return out;
}

std::string DateText(const FILETIME& time) {
  // 100-ns intervals since 1601 to seconds since 1970.
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime & 0xFFFFFFFFu) << 32) |
                         static_cast<uint64_t>(time.dwLowDateTime & 0xFFFFFFFFu);
  // 11644473600 is the number of seconds from 1601-01-01 to 1970-01-01. The integer division drops
  // sub-second ticks.
  const int64_t seconds = static_cast<int64_t>(ticks / 10000000u) - 11644473600LL;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  // tm_wday 0 is Sunday, id 1, and tm_mon 0 is January, id 8. So a Monday in March looks up ids 2
  // and 10.
  const std::string weekday = Text(kFirstWeekday + static_cast<UINT>(tm.tm_wday));
  const std::string month = Text(kFirstMonth + static_cast<UINT>(tm.tm_mon));
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %u, %02u:%02u.%02u (U.T.C.)", weekday.c_str(),
                              static_cast<unsigned>(tm.tm_mday), month.c_str(),
                              static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                              static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
  // A negative result or a truncated one gives "" instead of a cut date.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string VersionText(DWORD version) {
  std::string word = Text(kVersionWord);
  if (version <= CERT_V3) {
    word.push_back(' ');
    // CERT_V1 is 0, so a stored 2 (CERT_V3) prints "Version 3".
    word.push_back(static_cast<char>('1' + version));
  }
  return word;
}

std::string Utf16Text(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, out);
  }
  return out;
}

std::string Utf16Text(const WCHAR* text) {
  if (text == nullptr) return {};
  return Utf16Text(std::u16string_view(text));
}

std::string PrintableText(std::span<const BYTE> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (BYTE b : bytes) {
    const bool keep = b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E);
    out.push_back(keep ? static_cast<char>(b) : '.');
  }
  return out;
}

std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace vexa::certdata
