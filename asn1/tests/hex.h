// Test helpers: hand-written hex fixtures and the two-call encode.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "vexa/asn1/asn1.h"
#include "vexa/platform/hex.h"

using Octets = std::vector<BYTE>;

// "30 03 02 01 05" -> octets (blanks and line ends between octets ignored). Any
// other character, or half an octet, is a mistake in the test: it throws.
inline Octets Hex(const std::string& text) {
  Octets out;
  if (!vexa::HexDecode(text, out, vexa::HexSpaces::kSkipBetweenBytes))
    throw std::invalid_argument("bad hex in a test fixture: " + text);
  return out;
}

inline Octets operator+(Octets a, const Octets& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Octets Bytes(const std::string& s) { return Octets(s.begin(), s.end()); }

// Encodes with the size query first; an encoding failure gives an empty result.
template <class T>
Octets Encode(const T& obj) {
  DWORD size = 0;
  if (obj.EncodeObjectToData(nullptr, &size) != 0) return {};
  Octets out(size);
  if (obj.EncodeObjectToData(out.data(), &size) != 0) return {};
  out.resize(size);
  return out;
}

inline Octets ValueOf(const CAsn1Obj& o) {
  return o.GetValue() ? Octets(o.GetValue(), o.GetValue() + o.GetLength()) : Octets();
}

// Reads a (buffer|null, &length) getter into a vector.
template <class G>
DWORD ReadBytes(G getter, Octets& out) {
  DWORD n = 0;
  if (DWORD r = getter(nullptr, &n)) return r;
  out.assign(n, 0);
  DWORD r = getter(out.data(), &n);
  out.resize(n);
  return r;
}

inline DWORD Len(const Octets& o) { return static_cast<DWORD>(o.size()); }
