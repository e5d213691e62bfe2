#include "versions.h"

#include <array>

namespace vexa::vcard {
namespace {

constexpr std::array<VersionInfo, 9> kVersions{{
    {"M3", 0x01, false, false, true},
    {"M4.0", 0x02, false, false, false},
    {"M4.01", 0x03, false, false, false},
    {"M4.01a", 0x04, false, false, false},
    {"M4.10", 0x05, true, false, false},
    {"M4.20", 0x06, true, true, false},
    {"M4.2b", 0x09, true, true, false},
    {"M4.2b-0A", 0x0A, true, true, false},
    {"M4.40", 0x0D, true, true, false},
}};

// Appends the check byte: XOR of every byte after TS.
Bytes WithCheck(Bytes atr) {
  uint8_t x = 0;
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  atr.push_back(x);
  return atr;
}

Bytes Velmoranta(uint8_t versionByte) {
  Bytes atr{0x3B, 0xFC, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, versionByte};
  for (char c : std::string("Velmoranta")) atr.push_back(static_cast<uint8_t>(c));
  return WithCheck(atr);
}

}  // namespace

std::optional<VersionInfo> FindVersion(const std::string& name) {
  for (const auto& v : kVersions)
    if (name == v.name) return v;
  return std::nullopt;
}

Bytes DefaultAtr(const std::string& version, const std::string& profile) {
  if (profile.empty()) {
    if (version == "M3") return WithCheck({0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x01});
    if (version == "M4.0") return {0x3B, 0xE2, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x02, 0x9C};
    if (version == "M4.01") return {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x03, 0x15};
    if (version == "M4.01a") return {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x04, 0x12};
    if (version == "M4.10") return {0x3B, 0xF2, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8, 0x05, 0x13};
    if (version == "M4.20") return {0x3B, 0xF2, 0x18, 0x00, 0xFF, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x8A};
    // The later builds of the M4.2b line (C8 0A) and the M4.40 (C8 0D) answer
    // the M4.2b's ATR: the card-type database knows them by it, and their own
    // version is read with GET DATA, never from the ATR.
    if (version == "M4.2b" || version == "M4.2b-0A" || version == "M4.40")
      return {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75};
    return {};
  }
  if (profile == "Velmoranta" && version == "M4.01") return Velmoranta(0x03);
  if (profile == "Velmoranta" && version == "M4.01a") return Velmoranta(0x04);
  if ((profile == "VEZ" || profile == "VEZ2") && version == "M4.20")
    return {0x3B, 0xFF, 0x18, 0x00, static_cast<uint8_t>(profile == "VEZ" ? 0x00 : 0xFF), 0xC1, 0x0A, 0x31, 0xFE,
            0x55, 0x00, 0x6B, 0x05, 0x08, 0xC8, 0x05, 0x01, 0x11, 0x01, 0x43, 0x4E, 0x53, 0x10, 0x31, 0x80, 0xF3};
  return {};
}

}  // namespace vexa::vcard
