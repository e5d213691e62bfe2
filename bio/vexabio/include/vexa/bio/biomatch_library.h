// The BioMatch library ("libpbbase.so", or the path in the registry value
// "BioMatchLibrary") as this process uses it: loaded on the first Open, kept
// while any user remains, unloaded by the last Close.
//
// Every call goes through one process-wide lock of this access layer, so that
// the library sees one caller at a time, except CancelSession, which takes only
// a small lock of its own: it must reach a capture that another thread is
// running under the library lock.
//
// A capture holds the library lock for as long as it waits for a finger, which
// may be without end. A caller that must not wait that long (a capture with a
// time-out, or one that its user may cancel) uses the overloads that take a
// stop check: while the lock is held by another caller, the check is asked
// about every 50 ms, and when it answers true the call returns
// PBB_E_CANCELLED without reaching the library. The other overloads wait for
// the lock as long as it takes.
#pragma once

#include "vexa/bio/sensor_api.h"
#include "vexa/platform/export.h"

namespace vexa::bio {

class VEXA_API BioMatchLibrary {
 public:
  // A stop check for the wait for the library lock: true ends the wait. Called
  // on the waiting thread with the context given to the call; must not call
  // into this layer.
  using StopFn = bool (*)(void* ctx);

  // One use of the library: loads it when it is the first. 0, PBB_E_NOT_INIT
  // when the library cannot be loaded or lacks a function, or the library's
  // own code when it fails to start.
  static long Open() noexcept;
  // Ends one use; the last one unloads the library. Safe without an Open.
  static void Close() noexcept;
  // True while at least one use is open and the library is loaded.
  static bool IsOpen() noexcept;

  // The library's operations (sensor_api.h), each under the library lock.
  // PBB_E_NOT_INIT when the library is not open.
  static long ListSensors(unsigned long* ids, unsigned long capacity, unsigned long* count) noexcept;
  static long SensorName(unsigned long id, char* name, unsigned long capacity) noexcept;
  static long SessionFromScardHandle(unsigned long hCard, unsigned long waitMs, pbb_handle* session) noexcept;
  static long CloseSession(pbb_handle session) noexcept;
  static long PreverifySplitTemplate(pbb_handle session, const unsigned char* prop, unsigned long propLen,
                                     pbb_handle* preliminary) noexcept;
  static long CaptureVerify(pbb_handle session, pbb_handle preliminary, long timeoutMs,
                            pbb_progress_fn progress, void* context, pbb_handle* record) noexcept;
  static long Capture(pbb_handle session, unsigned long flags, long timeoutMs, pbb_progress_fn progress,
                      void* context, pbb_handle* image) noexcept;
  static long ImageHasFinger(pbb_handle session, pbb_handle image, int* present) noexcept;
  static long EnrolCapture(pbb_handle session, unsigned long purpose, long timeoutMs,
                           pbb_progress_fn progress, void* context, pbb_handle* first,
                           pbb_handle* second, long* quality, pbb_handle* capture) noexcept;
  static long Verify(pbb_handle session, pbb_handle capture, pbb_handle first, pbb_handle second,
                     long* score) noexcept;
  static long BirToBytes(pbb_handle record, unsigned char* bytes, unsigned long capacity,
                         unsigned long* len) noexcept;
  static long BirToHandle(pbb_handle session, const unsigned char* bytes, unsigned long len,
                          pbb_handle* record) noexcept;
  static long Free(pbb_handle handle) noexcept;
  static long IdlePicture(unsigned char* pixels, unsigned long width, unsigned long height,
                          unsigned long capacity) noexcept;

  // The same operations with a stop check for the wait for the library lock
  // (see the top; a null stop waits as long as it takes). PBB_E_CANCELLED when
  // stop ended the wait.
  static long SessionFromScardHandle(unsigned long hCard, unsigned long waitMs, pbb_handle* session, StopFn stop,
                                     void* ctx) noexcept;
  // Closing and freeing do not fail for a stop: when stop ends the wait, the
  // session (handle) is left to the next caller that gets the library lock,
  // which closes (frees) it first, and the result is 0.
  static long CloseSession(pbb_handle session, StopFn stop, void* ctx) noexcept;
  static long Free(pbb_handle handle, StopFn stop, void* ctx) noexcept;
  static long PreverifySplitTemplate(pbb_handle session, const unsigned char* prop, unsigned long propLen,
                                     pbb_handle* preliminary, StopFn stop, void* ctx) noexcept;
  static long CaptureVerify(pbb_handle session, pbb_handle preliminary, long timeoutMs,
                            pbb_progress_fn progress, void* context, pbb_handle* record, StopFn stop,
                            void* ctx) noexcept;
  static long Capture(pbb_handle session, unsigned long flags, long timeoutMs, pbb_progress_fn progress,
                      void* context, pbb_handle* image, StopFn stop, void* ctx) noexcept;
  static long EnrolCapture(pbb_handle session, unsigned long purpose, long timeoutMs,
                           pbb_progress_fn progress, void* context, pbb_handle* first,
                           pbb_handle* second, long* quality, pbb_handle* capture, StopFn stop,
                           void* ctx) noexcept;
  static long Verify(pbb_handle session, pbb_handle capture, pbb_handle first, pbb_handle second, long* score,
                     StopFn stop, void* ctx) noexcept;
  static long ImageHasFinger(pbb_handle session, pbb_handle image, int* present, StopFn stop,
                             void* ctx) noexcept;
  static long BirToBytes(pbb_handle record, unsigned char* bytes, unsigned long capacity, unsigned long* len,
                         StopFn stop, void* ctx) noexcept;

  // Cancels the capture running in session, from any thread, without the
  // library lock. PBB_E_NOT_INIT when the library is not open.
  static long CancelSession(pbb_handle session) noexcept;
};

}  // namespace vexa::bio
