// Biometric: the device reservation, cancellation and time-out that both
// fingerprint devices share; Notify; the BioMatch handles.
#include "vexa/bio/biometric.h"

#include <chrono>
#include <cstring>
#include <new>

#include "device/device_common.h"
#include "vexa/bio/biomatch_library.h"
#include "vexa/platform/trace.h"

using vexa::bio::BioMatchLibrary;

Notify::~Notify() = default;

Biometric::Biometric() noexcept = default;
Biometric::~Biometric() = default;

long Biometric::getMinSecurityLevel() { return vexa::bio::kMinSecurityLevel; }
long Biometric::getMaxSecurityLevel() { return vexa::bio::kMaxSecurityLevel; }
long Biometric::closeDevice() { return BIO_SUCCESS; }
long Biometric::openDevice() { return BIO_SUCCESS; }

namespace {

// How long a cancel that came while no capture ran is kept for the next one.
constexpr std::chrono::seconds kKeptCancel{1};

long long SteadyNow() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

long Biometric::enableCanceling() {
  // A cancel that came shortly before this capture stays: the capture ends at
  // once. An older one is forgotten.
  std::lock_guard<std::mutex> guard(m_cancelLock);  // the cancel state
  if (m_cancelled.load() &&
      SteadyNow() - m_cancelledAt.load() > std::chrono::duration_cast<std::chrono::nanoseconds>(kKeptCancel).count())
    m_cancelled = false;
  m_timedOut = false;
  m_deadline = 0;
  m_session = 0;
  return BIO_SUCCESS;
}

long Biometric::disableCanceling() {
  std::lock_guard<std::mutex> guard(m_cancelLock);  // the cancel state
  m_cancelled = false;
  m_timedOut = false;
  m_deadline = 0;
  m_session = 0;
  return BIO_SUCCESS;
}

// Read without the cancel lock: the progress callback asks on every frame,
// while cancel() may hold the lock during the library's session cancel.
long Biometric::isCancelled() { return (m_cancelled.load() || m_timedOut.load()) ? 1 : 0; }

long Biometric::cancel() {
  return vexa::Boundary(vexa::bio::kBioDeviceCodes, "Biometric::cancel", [&]() -> long {
    // Only the cancel lock: the device semaphore is held by the capture this
    // stops. The session is cancelled under the cancel lock, so the capture
    // cannot close it (and a new session take its number) meanwhile.
    std::lock_guard<std::mutex> guard(m_cancelLock);  // the cancel state and the cancellable session
    m_cancelledAt = SteadyNow();
    m_cancelled = true;
    if (m_session != 0) BioMatchLibrary::CancelSession(m_session);
    return BIO_SUCCESS;
  });
}

void Biometric::timeOut() {
  // Only the time-out mark, apart from the user's cancel: the next capture
  // forgets it when it starts.
  std::lock_guard<std::mutex> guard(m_cancelLock);  // the cancel state and the cancellable session
  m_timedOut = true;
  if (m_session != 0) BioMatchLibrary::CancelSession(m_session);
}

bool Biometric::timedOut() { return m_timedOut.load(); }

long Biometric::cancelCode() { return timedOut() ? BIO_ERR_TIMEOUT : BIO_ERR_USER_BREAK; }

void Biometric::startCaptureClock(long timeout) noexcept {
  std::lock_guard<std::mutex> guard(m_cancelLock);  // the cancel state
  m_timedOut = false;
  m_deadline = timeout > 0 ? SteadyNow() + timeout * 1000000LL : 0;
}

bool Biometric::WaitStopped(void* device) noexcept {
  auto* self = static_cast<Biometric*>(device);
  if (self == nullptr) return true;
  const long long deadline = self->m_deadline.load();
  if (deadline != 0 && SteadyNow() >= deadline) {
    std::lock_guard<std::mutex> guard(self->m_cancelLock);  // the cancel state
    self->m_timedOut = true;
  }
  return self->m_cancelled.load() || self->m_timedOut.load();
}

long Biometric::setCancellableSession(pbb_handle session) {
  std::lock_guard<std::mutex> guard(m_cancelLock);  // the cancel state and the cancellable session
  if (session != 0 && (m_cancelled.load() || m_timedOut.load())) {
    m_session = 0;
    return m_timedOut.load() ? BIO_ERR_TIMEOUT : BIO_ERR_USER_BREAK;
  }
  m_session = session;
  return BIO_SUCCESS;
}

long Biometric::beginCapture() {
  if (!m_deviceLock.try_lock()) return BIO_ERR_BUSY;
  long rc = BIO_ERR_UNKNOWN;
  try {
    rc = openDevice();
  } catch (...) {
    rc = BIO_ERR_MEMORY;
  }
  if (rc != BIO_SUCCESS) {
    m_deviceLock.unlock();
    return rc;
  }
  enableCanceling();
  return BIO_SUCCESS;
}

void Biometric::endCapture() {
  disableCanceling();
  try {
    closeDevice();
  } catch (...) {
  }
  m_deviceLock.unlock();
}

long Biometric::getId() const noexcept { return m_id.load(); }

long Biometric::setId(long id) noexcept {
  if (id < 0) return BIO_ERR_PARAM;
  m_id.store(id);
  return BIO_SUCCESS;
}

void Biometric::SetScardHandle(unsigned long hCard) noexcept { m_hCard.store(hCard); }

// ---- Handles ----------------------------------------------------------------

PbHandle::~PbHandle() = default;

PbHandleSession::PbHandleSession(unsigned long hCard, unsigned long waitMs) noexcept {
  const long rc = BioMatchLibrary::Open();
  if (rc != PBB_OK) {
    m_state = vexa::bio::TranslatePbb(rc);
    return;
  }
  m_libraryOpen = true;
  pbb_handle session = 0;
  const long open = BioMatchLibrary::SessionFromScardHandle(hCard, waitMs, &session);
  m_state = vexa::bio::TranslatePbb(open);
  if (open == PBB_OK && session != 0) {
    m_handle = session;
  } else if (m_state == BIO_SUCCESS) {
    m_state = BIO_ERR_UNKNOWN;  // success without a session
  }
}

PbHandleSession::~PbHandleSession() {
  if (m_handle != 0) BioMatchLibrary::CloseSession(m_handle);
  if (m_libraryOpen) BioMatchLibrary::Close();
}

pbb_handle PbHandleSession::release() noexcept {
  const pbb_handle h = m_handle;
  m_handle = 0;
  m_state = BIO_ERR_NOT_INIT;
  return h;
}

PbHandleBir::~PbHandleBir() { clear(); }

void PbHandleBir::clear() noexcept {
  if (m_handle != 0) BioMatchLibrary::Free(m_handle);
  m_handle = 0;
  if (m_ownsSession && m_session != 0) BioMatchLibrary::CloseSession(m_session);
  m_session = 0;
  m_ownsSession = false;
  m_state = BIO_ERR_NOT_INIT;
  if (m_libraryOpen) BioMatchLibrary::Close();
  m_libraryOpen = false;
}

void PbHandleBir::setHandle(pbb_handle record) noexcept {
  if (record == m_handle) return;
  if (m_handle != 0) BioMatchLibrary::Free(m_handle);
  m_handle = 0;
  m_state = BIO_ERR_NOT_INIT;
  if (record == 0) return;
  // The record needs the library loaded until it is freed here.
  if (!m_libraryOpen) m_libraryOpen = BioMatchLibrary::Open() == PBB_OK;
  m_handle = record;
  m_state = BIO_SUCCESS;
}

void PbHandleBir::setSessionHandle(pbb_handle session) noexcept {
  if (session == m_session) return;
  if (m_ownsSession && m_session != 0) BioMatchLibrary::CloseSession(m_session);
  m_session = session;
  if (session != 0 && !m_libraryOpen) m_libraryOpen = BioMatchLibrary::Open() == PBB_OK;
}

void PbHandleBir::ownSession(bool own) noexcept { m_ownsSession = own; }

long PbHandleBir::ToData(vexa::SecureBytes& out) const noexcept {
  out.clear();
  if (m_handle == 0) return BIO_ERR_NOT_INIT;
  try {
    vexa::SecureBytes bytes(PBB_MAX_RECORD_SIZE);
    unsigned long len = 0;
    const long rc = BioMatchLibrary::BirToBytes(m_handle, bytes.data(), bytes.size(), &len);
    if (rc != PBB_OK) return vexa::bio::TranslatePbb(rc);
    if (len == 0 || len > bytes.size()) return BIO_ERR_FORMAT;
    bytes.resize(len);  // shrinking keeps the block: nothing left unwiped
    out.swap(bytes);
    return BIO_SUCCESS;
  } catch (const std::bad_alloc&) {
    return BIO_ERR_MEMORY;
  } catch (...) {
    return BIO_ERR_UNKNOWN;
  }
}

long PbHandleBir::ToData(void** data, unsigned* len) const noexcept {
  if (data == nullptr || len == nullptr) return BIO_ERR_PARAM;
  *data = nullptr;
  *len = 0;
  vexa::SecureBytes bytes;
  const long rc = ToData(bytes);
  if (rc != BIO_SUCCESS) return rc;
  auto* copy = new (std::nothrow) unsigned char[bytes.size()];
  if (copy == nullptr) return BIO_ERR_MEMORY;
  std::memcpy(copy, bytes.data(), bytes.size());
  *data = copy;
  *len = static_cast<unsigned>(bytes.size());
  return BIO_SUCCESS;
}

void PbHandleBir::FreeData(void* data, unsigned len) noexcept {
  if (data == nullptr) return;
  vexa::SecureWipe(data, len);
  delete[] static_cast<unsigned char*>(data);
}
