// BiometricPreciseBioMatch11: the fingerprint device over the BioMatch library
// (algorithm version 1), which reaches the card through its PC/SC handle.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "device/capture_timeout.h"
#include "device/device_common.h"
#include "device/position_text.h"
#include "vexa/bio/biomatch_library.h"
#include "vexa/bio/biometric.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/platform/trace.h"

using vexa::bio::BioMatchLibrary;
using vexa::bio::kBioDeviceCodes;
using vexa::bio::TranslatePbb;

namespace {

// How long a session waits for the sensor to be free.
constexpr unsigned long kSessionWaitMs = 200;
// The sensors listed at most.
constexpr unsigned long kMaxSensors = 32;

// What the progress callback of a capture needs.
struct Progress {
  Biometric* device;
  Notify* notify;
  // The last hint passed to showText, compared by address. A frame whose text is null resets it,
  // so the next hint is shown again.
  const char* lastText = nullptr;
};

// Called by the library after each frame, on the capturing thread: a cancelled
// capture is ended here (non-zero), and the position hints are passed on.
int OnProgress(void* context, const pbb_progress* frame) {
  // Without a context nothing can be checked, so a non-zero return ends the capture at once.
  auto* p = static_cast<Progress*>(context);
  if (p == nullptr) return 1;
  try {
    // isCancelled covers both a user cancel and the time-out mark, so either one ends the capture
    // on the next frame.
    if (p->device->isCancelled() != 0) return 1;
    // Hints are given only while a finger is on the sensor; frames without a finger leave lastText
    // as it was.
    if (p->notify != nullptr && frame != nullptr && frame->fingerPresent != 0) {
      const char* text = vexa::bio::BioMatchPositionText(frame->top, frame->bottom, frame->left, frame->right);
      // The texts are compared by pointer, not by content: a text is shown whenever its address
      // differs from the one shown before.
      if (text != nullptr && text != p->lastText) p->notify->showText(text);
      p->lastText = text;
    }
    return 0;
  } catch (...) {
    return 1;  // a failing callback ends the capture
  }
}

// Frees a library handle when the scope ends. With a stop check (a capture's),
// a capture that gives up waiting for the library leaves the handle to the
// next caller instead of waiting.
struct HandleGuard {
  // The owned handle; zero means there is nothing to free.
  pbb_handle h = 0;
  BioMatchLibrary::StopFn stop = nullptr;
  void* ctx = nullptr;
  HandleGuard() = default;
  // With a stop check, the destructor uses the stoppable Free, which hands the handle to the
  // pending list when the wait for the library is given up.
  HandleGuard(BioMatchLibrary::StopFn s, void* c) : stop(s), ctx(c) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  // A guard built with the default constructor frees through the plain Free, which waits for the
  // library lock however long it is held.
  ~HandleGuard() {
    if (h != 0) BioMatchLibrary::Free(h, stop, ctx);
  }
  // Ownership passes to the caller, and the destructor then frees nothing.
  pbb_handle release() {
    const pbb_handle r = h;
    h = 0;
    return r;
  }
};

}  // namespace

BiometricPreciseBioMatch11::BiometricPreciseBioMatch11(long id, const char* name) noexcept
    : BiometricPrecise(id, name, NoSensorLibraries{}) {
  // The library is opened once per device. m_libraryOpen records this, so the destructor closes
  // only what this constructor opened.
  const long rc = BioMatchLibrary::Open();
  if (rc != PBB_OK) {
    m_state = TranslatePbb(rc);
    Trace(2, "BiometricPreciseBioMatch11: library not started (%ld)\n", rc);
    return;
  }
  m_libraryOpen = true;
  // The array holds at most kMaxSensors ids, although count may report more.
  unsigned long ids[kMaxSensors] = {};
  unsigned long count = 0;
  const long list = BioMatchLibrary::ListSensors(ids, kMaxSensors, &count);
  if (list != PBB_OK) {
    m_state = TranslatePbb(list);
    return;
  }
  // With no sensor, m_state stays an error, and every capture entry returns it before touching the
  // library.
  if (count == 0) {
    m_state = BIO_ERR_NO_DEVICE;
    return;
  }
  // Only the first listed sensor id is stored.
  m_sensorId = ids[0];
  m_state = BIO_SUCCESS;
}

BiometricPreciseBioMatch11::~BiometricPreciseBioMatch11() {
  // The kept session is closed before the library: once the use count reaches zero, CloseSession
  // would only return PBB_E_NOT_INIT.
  closeKeptSession();
  if (m_libraryOpen) BioMatchLibrary::Close();
}

long BiometricPreciseBioMatch11::getSensors(StringList** sensors) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPreciseBioMatch11::getSensors", [&]() -> long {
    if (sensors == nullptr) return BIO_ERR_PARAM;
    *sensors = nullptr;
    // A device whose construction failed reports that failure here and on every later call.
    if (m_state != BIO_SUCCESS) return m_state;
    unsigned long ids[kMaxSensors] = {};
    unsigned long count = 0;
    long rc = BioMatchLibrary::ListSensors(ids, kMaxSensors, &count);
    if (rc != PBB_OK) return TranslatePbb(rc);
    // The library may report more sensors than the array holds. For example, a count of 40 lists
    // only the first 32 names.
    count = std::min(count, kMaxSensors);
    auto list = std::make_unique<StringList>(static_cast<long>(count));
    for (unsigned long i = 0; i < count; ++i) {
      char name[PBB_SENSOR_NAME_SIZE] = {};
      rc = BioMatchLibrary::SensorName(ids[i], name, sizeof name);
      if (rc != PBB_OK) return TranslatePbb(rc);
      // Termination is forced even when the library filled the whole buffer, so strlen stays
      // inside it.
      name[sizeof name - 1] = '\0';  // whatever the library wrote
      const std::size_t len = std::strlen(name);
      // Each slot gets len + 1 bytes, so the terminator is copied too.
      if (list->allocateString(static_cast<long>(i), static_cast<long>(len + 1)) != BIO_SUCCESS)
        return BIO_ERR_MEMORY;
      std::memcpy(list->getString(static_cast<long>(i)), name, len + 1);
    }
    *sensors = list.release();
    return BIO_SUCCESS;
  });
}

long BiometricPreciseBioMatch11::setupConfigurationData(long level, ConfigurationData** data) {
  if (data == nullptr) return BIO_ERR_PARAM;
  *data = nullptr;
  const vexa::bio::SecurityLevel* row = vexa::bio::FindSecurityLevel(level);
  // A level without a row in the security-level table is rejected as BIO_ERR_PARAM.
  if (row == nullptr) return BIO_ERR_PARAM;
  auto config =
      std::make_unique<ConfigurationData>(static_cast<long>(row->bioMatch.size()), row->bioMatch.data());
  // A length mismatch means the ConfigurationData did not take the row's bytes, and this is
  // reported as a memory failure.
  if (config->getLen() != static_cast<long>(row->bioMatch.size())) return BIO_ERR_MEMORY;
  *data = config.release();
  return BIO_SUCCESS;
}

long BiometricPreciseBioMatch11::getConfigurationData(long level, ConfigurationData** data) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPreciseBioMatch11::getConfigurationData", [&]() -> long {
    const long rc = setupConfigurationData(level, data);
    // The level is stored only on success. getEnrolPurpose reads it later, so enrolment depends on
    // the last level that succeeded here.
    if (rc == BIO_SUCCESS) m_securityLevel.store(level);
    return rc;
  });
}

long BiometricPreciseBioMatch11::getEnrolPurpose() {
  const vexa::bio::SecurityLevel* row = vexa::bio::FindSecurityLevel(m_securityLevel.load());
  // -1 when the stored level has no row; callers turn a negative purpose into BIO_ERR_NOT_INIT.
  return row == nullptr ? -1 : static_cast<long>(row->purpose);
}

long BiometricPreciseBioMatch11::cancel() { return Biometric::cancel(); }

long BiometricPreciseBioMatch11::openSession(pbb_handle* session, bool* kept) {
  *session = 0;
  *kept = false;
  pbb_handle opened = 0;
  // While another capture holds the library, this one waits until its user
  // cancels it or its time is up.
  const long rc =
      BioMatchLibrary::SessionFromScardHandle(scardHandle(), kSessionWaitMs, &opened, &Biometric::WaitStopped, this);
  // cancelCode chooses BIO_ERR_TIMEOUT when the time-out mark is set, and BIO_ERR_USER_BREAK
  // otherwise.
  if (rc == PBB_E_CANCELLED) return cancelCode();
  if (rc == PBB_OK && opened != 0) {
    *session = opened;
    return BIO_SUCCESS;
  }
  // When opening a new session times out and this device still keeps its own session, that session
  // is used instead.
  if (rc == PBB_E_TIMEOUT && m_keptSession != 0) {
    // The sensor is still held by this device's own session, which no record
    // owns: go on with it.
    *session = m_keptSession;
    // Cleared so that keepSession can later store the session again without closing it as a
    // previous one.
    m_keptSession = 0;
    *kept = true;
    return BIO_SUCCESS;
  }
  // A library success that gives no session is treated as an unknown failure.
  return rc == PBB_OK ? BIO_ERR_UNKNOWN : TranslatePbb(rc);
}

void BiometricPreciseBioMatch11::keepSession(pbb_handle session) {
  // Passing the session already kept is a no-op, so it is never closed while it is being kept.
  if (session == 0 || session == m_keptSession) return;
  // The previous session is closed with the stop check, so a cancelled or timed-out capture does
  // not block on the library; the close may instead be left pending for the next library user.
  closeKeptSession(true);
  m_keptSession = session;
}

void BiometricPreciseBioMatch11::closeKeptSession(bool stoppable) {
  if (m_keptSession != 0) {
    if (stoppable)
      BioMatchLibrary::CloseSession(m_keptSession, &Biometric::WaitStopped, this);
    else
      BioMatchLibrary::CloseSession(m_keptSession);
  }
  // Cleared whether or not the close succeeded or was left pending.
  m_keptSession = 0;
}

long BiometricPreciseBioMatch11::captureVerification(BiometricInfo* info, long timeout, Notify* notify,
                                                     pbb_handle* sessionOut, pbb_handle* recordOut) {
  *sessionOut = 0;
  *recordOut = 0;
  vexa::SecureBytes prop;
  {
    RawData* raw = nullptr;
    const long rc = info->getPropData(&raw);
    // owned takes the object even when rc is a failure, so it is freed on every path.
    std::unique_ptr<RawData> owned(raw);
    if (rc != BIO_SUCCESS) return rc;
    // The data must be 1 to kMaxPropDataSize bytes long; anything else gives BIO_ERR_FORMAT.
    if (owned == nullptr || owned->getLen() <= 0 ||
        owned->getLen() > static_cast<long>(vexa::bio::kMaxPropDataSize))
      return BIO_ERR_FORMAT;
    prop.assign(owned->getData(), owned->getData() + owned->getLen());
  }
  // The capture's time counts from here, the wait for the library included.
  startCaptureClock(timeout);
  if (notify != nullptr) notify->startCapture();
  pbb_handle session = 0;
  bool kept = false;
  long rc = openSession(&session, &kept);
  if (rc != BIO_SUCCESS) return rc;
  // Whatever ends the capture (an exception too), the session stops being
  // cancellable and is kept for reuse, unless it is handed out.
  struct SessionEnd {
    // Declared only after openSession succeeds, so a failure before this point has no session to
    // keep.
    BiometricPreciseBioMatch11* self;
    pbb_handle session;
    ~SessionEnd() {
      if (session == 0) return;
      self->setCancellableSession(0);
      self->keepSession(session);
    }
  } end{this, session};
  // A cancel or time-out that came before this point is returned here, and SessionEnd still keeps
  // the session.
  rc = setCancellableSession(session);
  if (rc != BIO_SUCCESS) return rc;
  // The preliminary handle is freed when the function returns, on success as well as on failure.
  HandleGuard preliminary(&Biometric::WaitStopped, this);
  long lib = BioMatchLibrary::PreverifySplitTemplate(session, prop.data(), prop.size(), &preliminary.h,
                                                     &Biometric::WaitStopped, this);
  // If the capture fails after writing a record, this guard frees it, without waiting when the
  // capture is stopped.
  HandleGuard record(&Biometric::WaitStopped, this);
  if (lib == PBB_OK) {
    if (notify != nullptr) notify->putFinger();
    Progress progress{this, notify};
    // The time-out action is timeOut, which sets the mark and cancels the cancellable session;
    // stop() is called as soon as the capture returns.
    vexa::bio::CaptureTimeout timeoutGuard(timeout, [this] { timeOut(); });
    // A cancel that came before the session was cancellable is seen by the
    // first progress call.
    lib = BioMatchLibrary::CaptureVerify(session, preliminary.h, timeout, &OnProgress, &progress, &record.h,
                                         &Biometric::WaitStopped, this);
    timeoutGuard.stop();
  }
  if (lib != PBB_OK) {
    // For a cancelled capture, or one the device saw cancelled, the result is BIO_ERR_TIMEOUT when
    // the library reports a time-out, and cancelCode otherwise. For example, a user cancel
    // followed by any library error gives BIO_ERR_USER_BREAK. All other failures go through
    // TranslatePbb.
    return (lib == PBB_E_CANCELLED || isCancelled() != 0) ? (lib == PBB_E_TIMEOUT ? BIO_ERR_TIMEOUT : cancelCode())
                                                          : TranslatePbb(lib);
  }
  // A success that gives no record is treated as an unknown failure.
  if (record.h == 0) return BIO_ERR_UNKNOWN;
  if (notify != nullptr) notify->releaseFinger();
  // Not cancellable any more: the session is handed over with the record.
  setCancellableSession(0);
  // Zeroed so that SessionEnd does not keep the session that is now handed out with the record.
  end.session = 0;
  *sessionOut = session;
  *recordOut = record.release();
  return BIO_SUCCESS;
}

long BiometricPreciseBioMatch11::getVerificationHandle(BiometricInfo* info, long timeout, Notify* notify,
                                                       PbHandleBir* bir) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPreciseBioMatch11::getVerificationHandle", [&]() -> long {
    if (info == nullptr || bir == nullptr) return BIO_ERR_PARAM;
    // The timeout is checked before the device state and before the device is reserved.
    long rc = checkTimeout(timeout);
    if (rc != BIO_SUCCESS) return rc;
    if (m_state != BIO_SUCCESS) return m_state;
    // beginCapture fails with BIO_ERR_BUSY while another capture holds this device; Release ends
    // the capture on every return path.
    rc = beginCapture();
    if (rc != BIO_SUCCESS) return rc;
    struct Release {
      BiometricPreciseBioMatch11* self;
      ~Release() { self->endCapture(); }
    } release{this};
    pbb_handle session = 0, record = 0;
    rc = captureVerification(info, timeout, notify, &session, &record);
    if (rc == BIO_SUCCESS) {
      // The record owns the session from here on: this device forgets it, so
      // it is never reused (or closed) here while the record needs it.
      if (session == m_keptSession) m_keptSession = 0;
      // bir takes the record, then the session, and then ownership of the session, so clearing bir
      // frees the record and closes the session.
      bir->setHandle(record);
      bir->setSessionHandle(session);
      bir->ownSession(true);
    }
    return rc;
  });
}

long BiometricPreciseBioMatch11::getVerificationData(BiometricInfo* info, long timeout, Notify* notify,
                                                     VerificationData** data) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPreciseBioMatch11::getVerificationData", [&]() -> long {
    if (info == nullptr || data == nullptr) return BIO_ERR_PARAM;
    *data = nullptr;
    long rc = checkTimeout(timeout);
    if (rc != BIO_SUCCESS) return rc;
    if (m_state != BIO_SUCCESS) return m_state;
    rc = beginCapture();
    if (rc != BIO_SUCCESS) return rc;
    struct Release {
      BiometricPreciseBioMatch11* self;
      ~Release() { self->endCapture(); }
    } release{this};
    pbb_handle session = 0;
    // A default guard: the record is freed with the plain Free after the bytes are read.
    HandleGuard record;
    rc = captureVerification(info, timeout, notify, &session, &record.h);
    if (rc != BIO_SUCCESS) return rc;
    // The session is kept at once; the record still uses it for BirToBytes, and keeping it does
    // not close it.
    keepSession(session);
    vexa::SecureBytes bytes(PBB_MAX_RECORD_SIZE);
    unsigned long len = 0;
    const long lib = BioMatchLibrary::BirToBytes(record.h, bytes.data(), bytes.size(), &len);
    if (lib != PBB_OK) return TranslatePbb(lib);
    // Only a record of exactly PBB_VERIFICATION_RECORD_SIZE bytes is accepted; any other length
    // gives BIO_ERR_FORMAT.
    if (len != PBB_VERIFICATION_RECORD_SIZE) return BIO_ERR_FORMAT;
    Trace(3, "BiometricPreciseBioMatch11::getVerificationData: record of %lu bytes\n", len);
    auto out = std::make_unique<VerificationDataPrecise>(static_cast<long>(len), bytes.data());
    // A length mismatch means the object did not take the bytes, and this is reported as a memory
    // failure.
    if (out->getLen() != static_cast<long>(len)) return BIO_ERR_MEMORY;
    *data = out.release();
    return BIO_SUCCESS;
  });
}

long BiometricPreciseBioMatch11::getBestTemplates(unsigned session, long count, long timeout, Notify* notify,
                                                  PbHandleBir* first, PbHandleBir* second) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPreciseBioMatch11::getBestTemplates", [&]() -> long {
    // The caller supplies the session, and the device is reserved only for the time of the
    // captures.
    if (first == nullptr || second == nullptr || session == 0 || count <= 0) return BIO_ERR_PARAM;
    long rc = checkTimeout(timeout);
    if (rc != BIO_SUCCESS) return rc;
    if (m_state != BIO_SUCCESS) return m_state;
    rc = beginCapture();
    if (rc != BIO_SUCCESS) return rc;
    struct Release {
      BiometricPreciseBioMatch11* self;
      ~Release() { self->endCapture(); }
    } release{this};
    return bestTemplates(session, count, timeout, notify, first, second);
  });
}

long BiometricPreciseBioMatch11::bestTemplates(pbb_handle session, long count, long timeout, Notify* notify,
                                               PbHandleBir* first, PbHandleBir* second) {
  if (first == nullptr || second == nullptr || session == 0 || count <= 0) return BIO_ERR_PARAM;
  const long purpose = getEnrolPurpose();
  // With no purpose for the stored security level, no capture is tried.
  if (purpose < 0) return BIO_ERR_NOT_INIT;
  long rc = setCancellableSession(session);
  if (rc != BIO_SUCCESS) return rc;
  // The session stops being cancellable however this ends (an exception too).
  struct NotCancellable {
    BiometricPreciseBioMatch11* self;
    ~NotCancellable() { self->setCancellableSession(0); }
  } notCancellable{this};
  // Starts at -1, so the first successful capture is always taken, even with quality 0.
  long bestQuality = -1;
  // The loop stops at the first failure. A better pair stored by an earlier attempt stays in first
  // and second, but the error is still returned.
  for (long attempt = 1; attempt <= count && rc == BIO_SUCCESS; ++attempt) {
    // Both halves are freed at the end of the attempt unless they are released into first and
    // second.
    HandleGuard a(&Biometric::WaitStopped, this), b(&Biometric::WaitStopped, this);
    long quality = 0;
    Progress progress{this, notify};
    // Each capture has its own time: a time-out of the one before is gone.
    startCaptureClock(timeout);
    if (notify != nullptr) notify->putFinger();
    long lib;
    {
      // The block ends the time-out guard as soon as the capture returns.
      vexa::bio::CaptureTimeout timeoutGuard(timeout, [this] { timeOut(); });
      lib = BioMatchLibrary::EnrolCapture(session, static_cast<unsigned long>(purpose), timeout, &OnProgress,
                                          &progress, &a.h, &b.h, &quality, nullptr, &Biometric::WaitStopped, this);
    }
    if (lib != PBB_OK) {
      rc = (lib == PBB_E_CANCELLED || isCancelled() != 0) ? (lib == PBB_E_TIMEOUT ? BIO_ERR_TIMEOUT : cancelCode())
                                                           : TranslatePbb(lib);
      break;
    }
    // A success that does not give both halves is treated as an unknown failure.
    if (a.h == 0 || b.h == 0) {
      rc = BIO_ERR_UNKNOWN;
      break;
    }
    // Clamped to 0..127 before it is reported; for example 200 becomes 127, and -5 becomes 0.
    quality = std::clamp(quality, 0L, 127L);
    if (notify != nullptr) {
      notify->progress(quality, 127);
      notify->releaseFinger();
    }
    // Only a strictly better quality replaces the pair, so ties keep the earlier one. For
    // qualities 50, 80 and 80, the second attempt's pair is kept, and setHandle frees the first
    // attempt's pair.
    if (quality > bestQuality) {
      bestQuality = quality;
      first->setHandle(a.release());
      second->setHandle(b.release());
    }
  }
  return rc;
}

long BiometricPreciseBioMatch11::enrolment(long count, long timeout, Notify* notify, BiometricInfo** info,
                                           ReferenceData** ref) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "BiometricPreciseBioMatch11::enrolment", [&]() -> long {
    if (info == nullptr || ref == nullptr) return BIO_ERR_PARAM;
    *info = nullptr;
    *ref = nullptr;
    if (m_state != BIO_SUCCESS) return m_state;
    vexa::SecureBytes reference;
    vexa::SecureBytes prop;

    if (notify == nullptr) {
      // The enrolment wizard, installed by the library that shows it.
      const vexa::bio::EnrollHook hook = vexa::bio::CurrentEnrollHook();
      if (hook.enroll == nullptr) return BIO_ERR_NOT_AVAILABLE;
      long rc = beginCapture();
      if (rc != BIO_SUCCESS) return rc;
      struct Release {
        BiometricPreciseBioMatch11* self;
        ~Release() { self->endCapture(); }
      } release{this};
      // Closed without a stop check, so this waits for the library lock.
      closeKeptSession();  // the wizard opens its own session on the sensor
      unsigned char* refBuf = nullptr;
      unsigned char* propBuf = nullptr;
      unsigned long refLen = 0, propLen = 0;
      const long wizard = hook.enroll(scardHandle(), &refBuf, &refLen, &propBuf, &propLen);
      // Copied into wiping buffers, then handed back to the wizard, which
      // wipes and frees them, on every path.
      rc = BIO_SUCCESS;
      try {
        if (wizard == 0) {
          // Both buffers must be present and within their size limits; a zero length is not
          // rejected here.
          if (refBuf == nullptr || propBuf == nullptr || refLen > vexa::bio::kMaxReferenceSize ||
              propLen > vexa::bio::kMaxPropDataSize) {
            rc = BIO_ERR_FORMAT;
          } else {
            reference.assign(refBuf, refBuf + refLen);
            prop.assign(propBuf, propBuf + propLen);
          }
        } else {
          rc = vexa::bio::TranslateEnrollHook(wizard);
        }
      } catch (...) {
        rc = BIO_ERR_MEMORY;
      }
      // Each buffer the wizard returned goes back to it, whatever rc is.
      if (refBuf != nullptr) hook.release(refBuf, refLen);
      if (propBuf != nullptr) hook.release(propBuf, propLen);
      if (rc != BIO_SUCCESS) return rc;
    } else {
      if (count <= 0) return BIO_ERR_PARAM;
      long rc = checkTimeout(timeout);
      if (rc != BIO_SUCCESS) return rc;
      // The purpose is checked before the device is reserved, so a missing level does not take the
      // device.
      if (getEnrolPurpose() < 0) return BIO_ERR_NOT_INIT;
      rc = beginCapture();
      if (rc != BIO_SUCCESS) return rc;
      struct Release {
        BiometricPreciseBioMatch11* self;
        ~Release() { self->endCapture(); }
      } release{this};
      // The capture time counts from before the session is opened, so the wait for the library is
      // included.
      startCaptureClock(timeout);
      notify->startCapture();
      pbb_handle session = 0;
      bool kept = false;
      rc = openSession(&session, &kept);
      if (rc != BIO_SUCCESS) return rc;
      // Kept for reuse however the captures end (an exception too).
      struct Keep {
        BiometricPreciseBioMatch11* self;
        pbb_handle session;
        // The session is kept for reuse on success as well, because only the bytes of the
        // templates leave this function.
        ~Keep() { self->keepSession(session); }
      } keep{this, session};
      // first and second are declared after keep, so they are destroyed first: the records are
      // freed before the session is kept.
      PbHandleBir first, second;
      rc = bestTemplates(session, count, timeout, notify, &first, &second);
      if (rc != BIO_SUCCESS) return rc;
      // The first half of the best pair becomes the proprietary data, and the second becomes the
      // reference.
      rc = first.ToData(prop);
      if (rc == BIO_SUCCESS) rc = second.ToData(reference);
      if (rc != BIO_SUCCESS) return rc;
    }
    Trace(3, "BiometricPreciseBioMatch11::enrolment: reference of %zu bytes, proprietary data of %zu bytes\n",
          reference.size(), prop.size());
    // Both paths end here with the reference and the proprietary data held in wiping buffers.
    return makeEnrolmentObjects(reference.data(), reference.size(), prop.data(), prop.size(), info, ref);
  });
}
