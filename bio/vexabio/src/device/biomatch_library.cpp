// The BioMatch library as this process uses it (vexa/bio/biomatch_library.h).
#include "vexa/bio/biomatch_library.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_common.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/shared_library.h"
#include "vexa/platform/trace.h"

namespace vexa::bio {
namespace {

struct Functions {
  PFN_pb_open open = nullptr;
  PFN_pb_close close = nullptr;
  PFN_pb_list_sensors listSensors = nullptr;
  PFN_pb_sensor_name sensorName = nullptr;
  PFN_pb_session_from_scardhandle sessionFromScardHandle = nullptr;
  PFN_pb_close_session closeSession = nullptr;
  PFN_pb_cancel_session cancelSession = nullptr;
  PFN_pb_preverify_split_template preverifySplitTemplate = nullptr;
  PFN_pb_capture_verify captureVerify = nullptr;
  PFN_pb_capture capture = nullptr;
  PFN_pb_image_has_finger imageHasFinger = nullptr;
  PFN_pb_enrol_capture enrolCapture = nullptr;
  PFN_pb_verify verify = nullptr;
  PFN_pb_bir_to_bytes birToBytes = nullptr;
  PFN_pb_bir_to_handle birToHandle = nullptr;
  PFN_pb_free free = nullptr;
  PFN_pb_idle_picture idlePicture = nullptr;
};

// The library lock: recursive, so that a progress callback, which runs on the
// capturing thread while the lock is held, may itself call the library; and a
// waiter may give up (lockUnless). Made of a plain mutex and a condition
// variable, which the thread sanitizer follows (it does not follow the timed
// waits of the standard timed mutexes).
class LibraryLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(m_mutex);  // m_owner, m_depth
    const std::thread::id me = std::this_thread::get_id();
    m_free.wait(guard, [&] { return m_depth == 0 || m_owner == me; });
    m_owner = me;
    ++m_depth;
  }
  // Waits for the lock, asking stop every poll while another thread holds it;
  // false (not locked) when stop says so.
  bool lockUnless(BioMatchLibrary::StopFn stop, void* ctx, std::chrono::milliseconds poll) {
    std::unique_lock<std::mutex> guard(m_mutex);  // m_owner, m_depth
    const std::thread::id me = std::this_thread::get_id();
    while (!(m_depth == 0 || m_owner == me)) {
      if (m_free.wait_for(guard, poll, [&] { return m_depth == 0 || m_owner == me; })) break;
      guard.unlock();
      bool stopped = true;
      try {
        stopped = stop(ctx);
      } catch (...) {
      }
      guard.lock();
      if (stopped && !(m_depth == 0 || m_owner == me)) return false;
    }
    m_owner = me;
    ++m_depth;
    return true;
  }
  // How many times the calling thread, which holds the lock, has taken it.
  int depth() {
    std::lock_guard<std::mutex> guard(m_mutex);  // m_depth
    return m_depth;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);  // m_owner, m_depth
      if (--m_depth > 0) return;
      m_owner = std::thread::id();
    }
    m_free.notify_all();
  }

 private:
  std::mutex m_mutex;  // guards m_owner and m_depth
  std::condition_variable m_free;
  std::thread::id m_owner;
  int m_depth = 0;
};

struct State {
  // The library lock: guards uses, library and fn, and is held for the whole of
  // every call into the library (one caller at a time), except the session
  // cancel.
  LibraryLock lock;
  int uses = 0;
  vexa::SharedLibrary library;
  Functions fn;

  // The cancel lock: guards cancel, the address CancelSession calls (null
  // while the library is not loaded). Taken alone by CancelSession, and inside
  // the library lock when loading and unloading; nothing is locked under it.
  std::mutex cancelLock;
  PFN_pb_cancel_session cancel = nullptr;

  // The pending lock: guards pendingFree and pendingClose, the handles and
  // sessions that a caller gave up waiting to release; the next caller that
  // gets the library lock releases them. Nothing is locked under it.
  std::mutex pendingLock;
  std::vector<pbb_handle> pendingFree;
  std::vector<pbb_handle> pendingClose;
};

// Releases what callers left pending; under the library lock, outside any
// call into the library (not from a progress callback).
void ReleasePending(State& s) noexcept {
  std::vector<pbb_handle> frees, closes;
  {
    std::lock_guard<std::mutex> guard(s.pendingLock);  // the pending lists
    frees.swap(s.pendingFree);
    closes.swap(s.pendingClose);
  }
  if (s.uses == 0) return;  // nothing of an unloaded library is left to release
  for (const pbb_handle h : frees) s.fn.free(h);
  for (const pbb_handle h : closes) s.fn.closeSession(h);
}

// Leaves a handle (or session) for the next holder of the library lock.
// False when it cannot be kept (no memory).
bool LeavePending(State& s, pbb_handle h, bool session) noexcept {
  try {
    std::lock_guard<std::mutex> guard(s.pendingLock);  // the pending lists
    (session ? s.pendingClose : s.pendingFree).push_back(h);
    return true;
  } catch (...) {
    return false;
  }
}

State& Lib() {
  static vexa::NoDestructor<State> state;
  return *state;
}

template <class Fn>
bool Resolve(vexa::SharedLibrary& lib, const char* name, Fn& out) {
  out = lib.Function<Fn>(name);
  if (out == nullptr) Trace(2, "BioMatch library: %s missing\n", name);
  return out != nullptr;
}

bool ResolveAll(vexa::SharedLibrary& lib, Functions& f) {
  bool ok = true;
  ok &= Resolve(lib, "pb_open", f.open);
  ok &= Resolve(lib, "pb_close", f.close);
  ok &= Resolve(lib, "pb_list_sensors", f.listSensors);
  ok &= Resolve(lib, "pb_sensor_name", f.sensorName);
  ok &= Resolve(lib, "pb_session_from_scardhandle", f.sessionFromScardHandle);
  ok &= Resolve(lib, "pb_close_session", f.closeSession);
  ok &= Resolve(lib, "pb_cancel_session", f.cancelSession);
  ok &= Resolve(lib, "pb_preverify_split_template", f.preverifySplitTemplate);
  ok &= Resolve(lib, "pb_capture_verify", f.captureVerify);
  ok &= Resolve(lib, "pb_capture", f.capture);
  ok &= Resolve(lib, "pb_image_has_finger", f.imageHasFinger);
  ok &= Resolve(lib, "pb_enrol_capture", f.enrolCapture);
  ok &= Resolve(lib, "pb_verify", f.verify);
  ok &= Resolve(lib, "pb_bir_to_bytes", f.birToBytes);
  ok &= Resolve(lib, "pb_bir_to_handle", f.birToHandle);
  ok &= Resolve(lib, "pb_free", f.free);
  ok &= Resolve(lib, "pb_idle_picture", f.idlePicture);
  return ok;
}

// How often a caller with a stop check asks it while the library lock is held
// by another caller.
constexpr std::chrono::milliseconds kStopPoll{50};

// Runs op with the library's functions under the library lock;
// PBB_E_NOT_INIT when the library is not open. With a stop check, the wait for
// the lock ends with PBB_E_CANCELLED when the check says so.
template <class Op>
long Call(BioMatchLibrary::StopFn stop, void* ctx, Op&& op, bool* stopped = nullptr) noexcept {
  State& s = Lib();
  std::unique_lock<LibraryLock> guard(s.lock, std::defer_lock);  // one caller in the library at a time
  try {
    if (stop == nullptr) {
      guard.lock();
    } else {
      if (!s.lock.lockUnless(stop, ctx, kStopPoll)) {
        if (stopped != nullptr) *stopped = true;
        return PBB_E_CANCELLED;
      }
      guard = std::unique_lock<LibraryLock>(s.lock, std::adopt_lock);
    }
  } catch (...) {
    return PBB_E_MEMORY;  // the lock's own failure (system resources)
  }
  if (s.uses == 0) return PBB_E_NOT_INIT;
  if (s.lock.depth() == 1) ReleasePending(s);
  try {
    return op(s.fn);
  } catch (...) {
    return PBB_E_MEMORY;
  }
}

template <class Op>
long Call(Op&& op) noexcept {
  return Call(nullptr, nullptr, std::forward<Op>(op));
}

}  // namespace

long BioMatchLibrary::Open() noexcept {
  try {
    State& s = Lib();
    std::lock_guard<LibraryLock> guard(s.lock);  // the use count and the load
    if (s.uses > 0) {
      ++s.uses;
      return PBB_OK;
    }
    const std::string path = FingerprintLibraryPath("BioMatchLibrary", "libpbbase.so");
    if (!s.library.Open(path.c_str())) {
      Trace(2, "BioMatch library %s not loaded: %s\n", path.c_str(), s.library.Error().c_str());
      return PBB_E_NOT_INIT;
    }
    Functions fn;
    if (!ResolveAll(s.library, fn)) {
      s.library.Close();
      return PBB_E_NOT_INIT;
    }
    const long rc = fn.open();
    if (rc != PBB_OK) {
      Trace(2, "BioMatch library: pb_open %ld\n", rc);
      s.library.Close();
      return rc;
    }
    s.fn = fn;
    {
      std::lock_guard<std::mutex> cancelGuard(s.cancelLock);  // the cancel address
      s.cancel = fn.cancelSession;
    }
    s.uses = 1;
    return PBB_OK;
  } catch (...) {
    return PBB_E_MEMORY;
  }
}

void BioMatchLibrary::Close() noexcept {
  State& s = Lib();
  std::lock_guard<LibraryLock> guard(s.lock);  // the use count and the unload
  if (s.uses == 0) return;
  if (--s.uses > 0) return;
  {
    // No cancel runs in the library from here on.
    std::lock_guard<std::mutex> cancelGuard(s.cancelLock);  // the cancel address
    s.cancel = nullptr;
  }
  ReleasePending(s);
  s.fn.close();
  s.fn = Functions{};
  s.library.Close();
}

bool BioMatchLibrary::IsOpen() noexcept {
  State& s = Lib();
  std::lock_guard<LibraryLock> guard(s.lock);  // the use count
  return s.uses > 0;
}

long BioMatchLibrary::ListSensors(unsigned long* ids, unsigned long capacity, unsigned long* count) noexcept {
  return Call([&](const Functions& f) { return f.listSensors(ids, capacity, count); });
}

long BioMatchLibrary::SensorName(unsigned long id, char* name, unsigned long capacity) noexcept {
  return Call([&](const Functions& f) { return f.sensorName(id, name, capacity); });
}

long BioMatchLibrary::SessionFromScardHandle(unsigned long hCard, unsigned long waitMs,
                                             pbb_handle* session) noexcept {
  return Call([&](const Functions& f) { return f.sessionFromScardHandle(hCard, waitMs, session); });
}

long BioMatchLibrary::CloseSession(pbb_handle session) noexcept {
  return Call([&](const Functions& f) { return f.closeSession(session); });
}

long BioMatchLibrary::PreverifySplitTemplate(pbb_handle session, const unsigned char* prop,
                                             unsigned long propLen, pbb_handle* preliminary) noexcept {
  return Call([&](const Functions& f) { return f.preverifySplitTemplate(session, prop, propLen, preliminary); });
}

long BioMatchLibrary::CaptureVerify(pbb_handle session, pbb_handle preliminary, long timeoutMs,
                                    pbb_progress_fn progress, void* context, pbb_handle* record) noexcept {
  return Call([&](const Functions& f) {
    return f.captureVerify(session, preliminary, timeoutMs, progress, context, record);
  });
}

long BioMatchLibrary::Capture(pbb_handle session, unsigned long flags, long timeoutMs, pbb_progress_fn progress,
                              void* context, pbb_handle* image) noexcept {
  return Call([&](const Functions& f) { return f.capture(session, flags, timeoutMs, progress, context, image); });
}

long BioMatchLibrary::ImageHasFinger(pbb_handle session, pbb_handle image, int* present) noexcept {
  return Call([&](const Functions& f) { return f.imageHasFinger(session, image, present); });
}

long BioMatchLibrary::EnrolCapture(pbb_handle session, unsigned long purpose, long timeoutMs,
                                   pbb_progress_fn progress, void* context, pbb_handle* first,
                                   pbb_handle* second, long* quality, pbb_handle* capture) noexcept {
  return Call([&](const Functions& f) {
    return f.enrolCapture(session, purpose, timeoutMs, progress, context, first, second, quality, capture);
  });
}

long BioMatchLibrary::Verify(pbb_handle session, pbb_handle capture, pbb_handle first, pbb_handle second,
                             long* score) noexcept {
  return Call([&](const Functions& f) { return f.verify(session, capture, first, second, score); });
}

long BioMatchLibrary::BirToBytes(pbb_handle record, unsigned char* bytes, unsigned long capacity,
                                 unsigned long* len) noexcept {
  return Call([&](const Functions& f) { return f.birToBytes(record, bytes, capacity, len); });
}

long BioMatchLibrary::BirToHandle(pbb_handle session, const unsigned char* bytes, unsigned long len,
                                  pbb_handle* record) noexcept {
  return Call([&](const Functions& f) { return f.birToHandle(session, bytes, len, record); });
}

long BioMatchLibrary::Free(pbb_handle handle) noexcept {
  return Call([&](const Functions& f) { return f.free(handle); });
}

long BioMatchLibrary::IdlePicture(unsigned char* pixels, unsigned long width, unsigned long height,
                                  unsigned long capacity) noexcept {
  return Call([&](const Functions& f) { return f.idlePicture(pixels, width, height, capacity); });
}

long BioMatchLibrary::SessionFromScardHandle(unsigned long hCard, unsigned long waitMs, pbb_handle* session,
                                             StopFn stop, void* ctx) noexcept {
  return Call(stop, ctx, [&](const Functions& f) { return f.sessionFromScardHandle(hCard, waitMs, session); });
}

long BioMatchLibrary::CloseSession(pbb_handle session, StopFn stop, void* ctx) noexcept {
  bool stopped = false;
  const long rc = Call(stop, ctx, [&](const Functions& f) { return f.closeSession(session); }, &stopped);
  if (!stopped) return rc;
  return LeavePending(Lib(), session, true) ? PBB_OK : CloseSession(session);
}

long BioMatchLibrary::Free(pbb_handle handle, StopFn stop, void* ctx) noexcept {
  bool stopped = false;
  const long rc = Call(stop, ctx, [&](const Functions& f) { return f.free(handle); }, &stopped);
  if (!stopped) return rc;
  return LeavePending(Lib(), handle, false) ? PBB_OK : Free(handle);
}

long BioMatchLibrary::PreverifySplitTemplate(pbb_handle session, const unsigned char* prop, unsigned long propLen,
                                             pbb_handle* preliminary, StopFn stop, void* ctx) noexcept {
  return Call(stop, ctx,
              [&](const Functions& f) { return f.preverifySplitTemplate(session, prop, propLen, preliminary); });
}

long BioMatchLibrary::CaptureVerify(pbb_handle session, pbb_handle preliminary, long timeoutMs,
                                    pbb_progress_fn progress, void* context, pbb_handle* record, StopFn stop,
                                    void* ctx) noexcept {
  return Call(stop, ctx, [&](const Functions& f) {
    return f.captureVerify(session, preliminary, timeoutMs, progress, context, record);
  });
}

long BioMatchLibrary::Capture(pbb_handle session, unsigned long flags, long timeoutMs, pbb_progress_fn progress,
                              void* context, pbb_handle* image, StopFn stop, void* ctx) noexcept {
  return Call(stop, ctx,
              [&](const Functions& f) { return f.capture(session, flags, timeoutMs, progress, context, image); });
}

long BioMatchLibrary::EnrolCapture(pbb_handle session, unsigned long purpose, long timeoutMs,
                                   pbb_progress_fn progress, void* context, pbb_handle* first,
                                   pbb_handle* second, long* quality, pbb_handle* capture, StopFn stop,
                                   void* ctx) noexcept {
  return Call(stop, ctx, [&](const Functions& f) {
    return f.enrolCapture(session, purpose, timeoutMs, progress, context, first, second, quality, capture);
  });
}

long BioMatchLibrary::Verify(pbb_handle session, pbb_handle capture, pbb_handle first, pbb_handle second,
                             long* score, StopFn stop, void* ctx) noexcept {
  return Call(stop, ctx, [&](const Functions& f) { return f.verify(session, capture, first, second, score); });
}

long BioMatchLibrary::ImageHasFinger(pbb_handle session, pbb_handle image, int* present, StopFn stop,
                                     void* ctx) noexcept {
  return Call(stop, ctx, [&](const Functions& f) { return f.imageHasFinger(session, image, present); });
}

long BioMatchLibrary::BirToBytes(pbb_handle record, unsigned char* bytes, unsigned long capacity,
                                 unsigned long* len, StopFn stop, void* ctx) noexcept {
  return Call(stop, ctx, [&](const Functions& f) { return f.birToBytes(record, bytes, capacity, len); });
}

long BioMatchLibrary::CancelSession(pbb_handle session) noexcept {
  State& s = Lib();
  // Only the cancel lock: the library lock is held by the capture this stops.
  std::lock_guard<std::mutex> guard(s.cancelLock);  // the cancel address stays loaded during the call
  if (s.cancel == nullptr) return PBB_E_NOT_INIT;
  return s.cancel(session);
}

}  // namespace vexa::bio
