// The fingerprint devices: Biometric (abstract) and its two implementations,
// BiometricPrecise (algorithm version 0: sensor library "libpb.so" and
// match-on-card library "libpbmoc.so") and BiometricPreciseBioMatch11
// (version 1: the BioMatch library "libpbbase.so", which reaches the card
// through its PC/SC handle); the Notify callbacks through which a capture
// reports to its caller; and the BioMatch handles PbHandle, PbHandleSession and
// PbHandleBir. The factory functions (vexa/bio/bio_factory.h) make the devices.
//
// Every operation returns 0 or a negative BIO_ERR_* code (vexa/bio/bio_errors.h)
// and never throws. Objects returned through out-arguments belong to the
// caller.
//
// Captures and cancellation. One capture or enrolment runs on a device at a
// time: another one started meanwhile returns -11 at once. cancel() may be
// called from any thread at any time and never waits for the capture: the
// running capture ends with -5 ("User break") within about one frame of the
// sensor. A cancel that comes while no capture runs is kept for a short while
// (one second): a capture that starts within it ends with -5 at once, one that
// starts later does not see it. Every capture forgets the cancel when it ends.
// A time-out belongs to its capture: it ends that capture with -23 and is gone
// (its thread joined) before the capture returns; it is kept apart from the
// user's cancel and forgotten when the next capture (of the same enrolment
// too) starts.
#pragma once

#include <PCSC/winscard.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "vexa/bio/bio_errors.h"
#include "vexa/bio/raw_data.h"
#include "vexa/bio/sensor_api.h"
#include "vexa/platform/export.h"
#include "vexa/platform/secure.h"

class BiometricInfo;

// What a capture tells its caller, on the capturing thread. Texts are the
// library's static English texts (position hints: "Move your finger up", ...,
// "Brightness insufficient !!!!", "please move your finger " + direction).
class VEXA_API Notify {
 public:
  // Virtual operations, in this order.
  // A capture starts.
  virtual void startCapture() = 0;
  // Put the finger on the sensor.
  virtual void putFinger() = 0;
  // Release the finger from the sensor.
  virtual void releaseFinger() = 0;
  // A hint for the user.
  virtual void showText(const char* text) = 0;
  // A measure of the capture: count out of max (an enrolment capture's quality
  // out of 127).
  virtual void progress(long count, long max) = 0;
  virtual ~Notify();
};

class VEXA_API Biometric {
 public:
  Biometric() noexcept;
  Biometric(const Biometric&) = delete;
  Biometric& operator=(const Biometric&) = delete;

  // Virtual operations, in this order.
  // The names of the sensors found (a new list, owned by the caller).
  virtual long getSensors(StringList** sensors) = 0;
  // The security levels getConfigurationData accepts: 1 to 5.
  virtual long getMinSecurityLevel();
  virtual long getMaxSecurityLevel();
  // Captures a finger and makes the verification record for the card's
  // template info (a new object, owned by the caller). timeout in milliseconds,
  // -1 for none. notify may be null.
  virtual long getVerificationData(BiometricInfo* info, long timeout, Notify* notify, VerificationData** data) = 0;
  // The card's configuration data of a security level (a new object); -3
  // outside getMinSecurityLevel..getMaxSecurityLevel.
  virtual long getConfigurationData(long level, ConfigurationData** data) = 0;
  // Enrols a finger: the template to store on the card (algorithm 0x20, the
  // device's version, type 8, the proprietary data) and the reference for the
  // card's biometric PIN object (new objects).
  virtual long enrolment(long count, long timeout, Notify* notify, BiometricInfo** info, ReferenceData** ref) = 0;
  virtual long closeDevice();
  virtual long openDevice();
  // Cancelling is enabled for the length of each capture.
  virtual long enableCanceling();
  virtual long disableCanceling();
  // 1 when the running (or next) capture is cancelled or its time-out ran out,
  // else 0. Takes no lock.
  virtual long isCancelled();
  // Cancels the running capture, or the next one when it starts within a
  // second (see the top). Any thread.
  virtual long cancel();
  virtual ~Biometric();

  // The algorithm version (-7 until set).
  long getId() const noexcept;
  // -3 for a negative id.
  long setId(long id) noexcept;
  // The PC/SC card handle of the card the BioMatch device works with.
  void SetScardHandle(unsigned long hCard) noexcept;

 protected:
  // The device reservation around each capture: -11 when the device is in
  // use; else openDevice and enableCanceling. endCapture undoes it.
  long beginCapture();
  void endCapture();
  unsigned long scardHandle() const noexcept { return m_hCard.load(); }
  // The BioMatch session the running capture uses, for cancel() (0: none).
  // Returns -5 when the capture is already cancelled (the session is then not
  // kept).
  long setCancellableSession(pbb_handle session);
  // The running capture's time-out ran out: marks it and cancels the capture.
  void timeOut();
  // True when the capture was ended by its time-out.
  bool timedOut();
  // -23 when the capture's time-out ran out, else -5.
  long cancelCode();
  // A capture starts: the time-out mark of the one before is forgotten, and
  // timeout (milliseconds, -1 none) counts from now for WaitStopped.
  void startCaptureClock(long timeout) noexcept;
  // A stop check for the wait for the BioMatch library lock (ctx: this
  // device): true when the capture is cancelled or past its time (which then
  // marks it as timed out).
  static bool WaitStopped(void* device) noexcept;

 private:
  std::atomic<long> m_id{BIO_ERR_NOT_INIT};
  std::atomic<unsigned long> m_hCard{0};
  // The device semaphore: held (try_lock) by the one capture or enrolment
  // running on this device, from beginCapture to endCapture.
  std::mutex m_deviceLock;
  // The cancel lock: guards m_session and the changes of m_cancelled,
  // m_timedOut and m_cancelledAt (read without it). Held only briefly and
  // never while calling into a library, except the BioMatch session cancel
  // (whose own small lock comes after it). cancel() takes only this lock,
  // never the device semaphore.
  std::mutex m_cancelLock;
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_timedOut{false};
  std::atomic<long long> m_cancelledAt{0};  // steady clock, nanoseconds: the last cancel
  std::atomic<long long> m_deadline{0};     // steady clock, nanoseconds: the capture's end; 0 none
  pbb_handle m_session = 0;
};

namespace vexa::bio {
struct PbLibraries;
class CaptureTimeout;
}  // namespace vexa::bio

class VEXA_API BiometricPrecise : public Biometric {
 public:
  // A device over the sensor and match-on-card libraries ("libpb.so" and
  // "libpbmoc.so", or the registry values "BioSensorLibrary" and
  // "BioMocLibrary"). A library missing, or missing a function, leaves the
  // device unusable: its operations return -7.
  BiometricPrecise(long id, const char* name) noexcept;

  long getSensors(StringList** sensors) override;
  long getVerificationData(BiometricInfo* info, long timeout, Notify* notify, VerificationData** data) override;
  long getConfigurationData(long level, ConfigurationData** data) override;
  long enrolment(long count, long timeout, Notify* notify, BiometricInfo** info, ReferenceData** ref) override;
  long closeDevice() override;
  long openDevice() override;
  ~BiometricPrecise() override;

  // The number of BiometricPrecise devices (algorithm version 0) that exist.
  static long liveDevices() noexcept;

 protected:
  // For BiometricPreciseBioMatch11: the sensor libraries are not loaded and
  // the device is not counted.
  struct NoSensorLibraries {};
  BiometricPrecise(long id, const char* name, NoSensorLibraries) noexcept;

  // Virtual operations, in this order.
  // One capture: with info, the verification record for its proprietary
  // data (a VerificationDataPrecise in 3 parts); without, a host template of a
  // finger that passed the quality check, and its quality.
  virtual long readSensorAndPreprocess(BiometricInfo* info, Notify* notify, long timeout, RawData** data,
                                       long* quality);
  virtual long setupConfigurationData(long level, ConfigurationData** data);

  // Builds the enrolment objects from a card reference template (with its
  // 6-byte header) and its proprietary data.
  long makeEnrolmentObjects(const unsigned char* reference, std::size_t referenceLen, const unsigned char* prop,
                            std::size_t propLen, BiometricInfo** info, ReferenceData** ref);
  // -3 for a time-out that is neither -1 nor above 0.
  static long checkTimeout(long timeout) noexcept;

 private:
  long captureTemplate(Notify* notify, long timeout, vexa::SecureBytes& tmpl, long* quality);
  // The sensor library's own enrolment, run in short slices so that a cancel
  // and the time-out reach it between them.
  long enrolWithWizard(long timeout, vexa::SecureBytes& tmpl);

  vexa::bio::PbLibraries* m_pb = nullptr;  // owned; null for the BioMatch device
  bool m_counted = false;
  long m_pbState = BIO_ERR_NOT_INIT;  // 0 when both libraries are loaded
};

class PbHandleBir;

class VEXA_API BiometricPreciseBioMatch11 : public BiometricPrecise {
 public:
  // A device over the BioMatch library ("libpbbase.so", or the registry value
  // "BioMatchLibrary"), which it keeps loaded while it exists.
  BiometricPreciseBioMatch11(long id, const char* name) noexcept;

  // Sensor names (at most 95 characters each).
  long getSensors(StringList** sensors) override;
  long getVerificationData(BiometricInfo* info, long timeout, Notify* notify, VerificationData** data) override;
  // Also chooses the security level of the next enrolment with Notify.
  long getConfigurationData(long level, ConfigurationData** data) override;
  // Without notify: the enrolment wizard installed with BioSetEnrollHook (-12
  // when none is installed; timeout and count are the wizard's own; its
  // result 6, no library or card session, is -7, 2, cancelled by the user,
  // is -5, others are read as BioMatch codes; a reference of 6 bytes or less
  // or over 1024, or proprietary data over 255 bytes, is -4). With
  // notify: count captures with the enrol purpose of the level chosen by
  // getConfigurationData (-7 when none was chosen), the best one kept.
  long enrolment(long count, long timeout, Notify* notify, BiometricInfo** info, ReferenceData** ref) override;
  long cancel() override;
  ~BiometricPreciseBioMatch11() override;

  // The enrol purpose of the chosen security level, -1 before any.
  long getEnrolPurpose();
  // count enrolment captures in session; first receives the proprietary-data
  // record and second the reference record of the best one. A device
  // operation like the others: -11 while another one runs on this device.
  long getBestTemplates(unsigned session, long count, long timeout, Notify* notify, PbHandleBir* first,
                        PbHandleBir* second);
  // Captures a finger and makes the verification record for the card's
  // template info; bir receives the record and the session it was made in (it
  // owns the session then and closes it when it goes).
  long getVerificationHandle(BiometricInfo* info, long timeout, Notify* notify, PbHandleBir* bir);
  // The library state: 0 ready, -7 the library could not be loaded, -1 no
  // sensor, or the translated failure of its start.
  long getState() const noexcept { return m_state; }

 protected:
  long setupConfigurationData(long level, ConfigurationData** data) override;

 private:
  // A session on the card handle: a new one, or, when the library answers with
  // its time-out, the session this device kept from an earlier capture (only
  // one this device still owns, never one a record owns).
  long openSession(pbb_handle* session, bool* kept);
  // Gives a session back after an operation: kept for reuse (the one kept
  // before is closed, or left to the library's next caller when this capture
  // is cancelled or past its time while the library is busy).
  void keepSession(pbb_handle session);
  void closeKeptSession(bool stoppable = false);
  // The verification capture; record receives the record handle, session the
  // session it belongs to (not kept by the device).
  long captureVerification(BiometricInfo* info, long timeout, Notify* notify, pbb_handle* session,
                           pbb_handle* record);
  // getBestTemplates inside a device operation that is already running.
  long bestTemplates(pbb_handle session, long count, long timeout, Notify* notify, PbHandleBir* first,
                     PbHandleBir* second);

  long m_state = BIO_ERR_NOT_INIT;
  bool m_libraryOpen = false;
  unsigned long m_sensorId = 0;
  std::atomic<long> m_securityLevel{0};  // minimum - 1: none chosen
  pbb_handle m_keptSession = 0;          // owned; used only under the device reservation
};

// A state (-7 empty, 0 valid) and a BioMatch handle.
class VEXA_API PbHandle {
 public:
  PbHandle() noexcept = default;
  PbHandle(const PbHandle&) = delete;
  PbHandle& operator=(const PbHandle&) = delete;
  virtual ~PbHandle();
  long getState() const noexcept { return m_state; }
  pbb_handle getHandle() const noexcept { return m_handle; }

 protected:
  long m_state = BIO_ERR_NOT_INIT;
  pbb_handle m_handle = 0;
};

// A BioMatch session on a card's PC/SC handle, closed when the object goes.
// The state is the translated result of opening it.
class VEXA_API PbHandleSession : public PbHandle {
 public:
  explicit PbHandleSession(unsigned long hCard, unsigned long waitMs = 200) noexcept;
  ~PbHandleSession() override;
  // Gives up the session (the caller closes it).
  pbb_handle release() noexcept;

 private:
  bool m_libraryOpen = false;
};

// A BioMatch record (a verification record is a replayable credential: its
// bytes live only in wiping buffers) and the session it belongs to. The
// record is freed, and an owned session closed, when the object goes; the
// object keeps the BioMatch library loaded while it holds a record.
class VEXA_API PbHandleBir : public PbHandle {
 public:
  PbHandleBir() noexcept = default;
  ~PbHandleBir() override;
  // Takes the record (the one held before is freed); 0 empties the object.
  void setHandle(pbb_handle record) noexcept;
  void setSessionHandle(pbb_handle session) noexcept;
  // Whether the object closes the session when it goes.
  void ownSession(bool own) noexcept;
  pbb_handle getSessionHandle() const noexcept { return m_session; }
  // The record's bytes into out (a wiping buffer). -7 when empty.
  long ToData(vexa::SecureBytes& out) const noexcept;
  // The record's bytes in a new buffer (*data, *len), which the caller gives
  // back to FreeData (it wipes it). -7 when empty, -3 for null arguments.
  long ToData(void** data, unsigned* len) const noexcept;
  static void FreeData(void* data, unsigned len) noexcept;
  // Sends size bytes of the record, from bir_offset, to the card: they are
  // copied into sendBuffer at sendbuf_offset (the caller has put the command
  // header around them), and the command is sent with SCardTransmit on hCard
  // (the PC/SC library is loaded at run time). The copy is wiped from
  // sendBuffer afterwards. -3 when the slice is not inside the record or does
  // not fit sendBuffer (nothing is sent), -7 when the object is empty or PC/SC
  // is not available, -6 when the transmission fails (the PC/SC code is
  // traced).
  long write_bir_to_card(unsigned long bir_offset, unsigned long sendbuf_offset, unsigned long size,
                         SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, BYTE* sendBuffer,
                         DWORD sendLength, SCARD_IO_REQUEST* pioRecvPci, BYTE* recvBuffer,
                         DWORD* recvLength) const noexcept;

 private:
  void clear() noexcept;
  pbb_handle m_session = 0;
  bool m_ownsSession = false;
  bool m_libraryOpen = false;
};
