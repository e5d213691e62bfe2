// How the functions of the services report failures inside the library: a
// CapiError carries the code for the thread's last error to the boundary
// (Guard), which turns it into FALSE. No exception leaves the library.
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <span>

#include "vexa/services/wincrypt.h"

namespace vexa::capi {

class CapiError : public std::exception {
 public:
  explicit CapiError(DWORD code) noexcept : m_code(code) {}
  DWORD code() const noexcept { return m_code; }
  const char* what() const noexcept override { return "CryptoAPI failure"; }

 private:
  DWORD m_code;
};

[[noreturn]] inline void Fail(DWORD code) { throw CapiError(code); }

// The HRESULT-typed codes of the platform header as last-error values.
constexpr DWORD AsLastError(HRESULT hr) noexcept { return static_cast<DWORD>(static_cast<uint32_t>(hr)); }

// Runs body at a library boundary: TRUE and last error 0 when it returns,
// FALSE and the failure's code when it throws (NTE_NO_MEMORY for lack of
// memory, NTE_FAIL for anything unexpected).
template <class F>
BOOL Guard(F&& body) noexcept {
  try {
    body();
    SetLastError(0);
    return TRUE;
  } catch (const CapiError& e) {
    SetLastError(e.code());
  } catch (const std::bad_alloc&) {
    SetLastError(NTE_NO_MEMORY);
  } catch (...) {
    SetLastError(NTE_FAIL);
  }
  return FALSE;
}

// Answers an output buffer: with pbData null only the length; a buffer shorter
// than needed fails with ERROR_MORE_DATA and the length needed.
inline void PutOutput(std::span<const BYTE> data, BYTE* pbData, DWORD* pcbData) {
  if (pcbData == nullptr) Fail(ERROR_INVALID_PARAMETER);
  if (pbData == nullptr) {
    *pcbData = data.size();
    return;
  }
  if (*pcbData < data.size()) {
    *pcbData = data.size();
    Fail(ERROR_MORE_DATA);
  }
  if (!data.empty()) std::memcpy(pbData, data.data(), data.size());
  *pcbData = data.size();
}

template <class T>
void PutValue(const T& value, BYTE* pbData, DWORD* pcbData) {
  PutOutput(std::span<const BYTE>(reinterpret_cast<const BYTE*>(&value), sizeof value), pbData, pcbData);
}

}  // namespace vexa::capi
