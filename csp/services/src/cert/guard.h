// The exception barrier of the certificate services: every exported function
// runs its body through Guard, which turns a thrown CapiError into its code,
// std::bad_alloc into E_OUTOFMEMORY and anything else into E_UNEXPECTED, leaves
// the code as the thread's last error and returns the failure value. A body that
// returns normally leaves last error 0 unless it set another code itself.
// OpenSSL's complaints about bad input are reported through the last error and
// never left in the calling thread's OpenSSL error queue.
#pragma once
// OpenSSL names types X509_NAME and X509_EXTENSIONS, CryptoAPI structure
// types: OpenSSL's headers come first, and inside the library the structure
// types go by number.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <vexa/services/wincert.h>
#undef X509_NAME
#undef X509_EXTENSIONS

#include <new>
#include <stdexcept>

namespace vexa::capicert {

inline constexpr DWORD kOutOfMemory = 0x8007000EUL;
inline constexpr DWORD kUnexpected = 0x8000FFFFUL;
inline constexpr DWORD kInvalidArg = 0x80070057UL;

// A failure with the code the caller sees.
class CapiError : public std::runtime_error {
 public:
  explicit CapiError(DWORD code) : std::runtime_error("certificate services failure"), m_code(code) {}
  DWORD code() const noexcept { return m_code; }

 private:
  DWORD m_code;
};

[[noreturn]] inline void Fail(DWORD code) { throw CapiError(code); }

template <class T, class F>
T Guard(T failValue, F&& body) noexcept {
  struct ClearQueue {
    ~ClearQueue() { ERR_clear_error(); }
  } clearQueue;
  try {
    SetLastError(0);
    return body();
  } catch (const CapiError& e) {
    SetLastError(e.code());
  } catch (const std::bad_alloc&) {
    SetLastError(kOutOfMemory);
  } catch (...) {
    SetLastError(kUnexpected);
  }
  return failValue;
}

// Copies size bytes to a caller's buffer with CryptoAPI's size protocol: out
// NULL asks the size; a buffer too small gets ERROR_MORE_DATA and the size.
inline void CheckRoom(void* out, DWORD* pcb, size_t size) {
  if (pcb == nullptr) Fail(kInvalidArg);
  if (size > 0xFFFFFFFFu) Fail(kOutOfMemory);
  const DWORD have = *pcb;
  *pcb = static_cast<DWORD>(size);
  if (out != nullptr && have < size) Fail(ERROR_MORE_DATA);
}

}  // namespace vexa::capicert
