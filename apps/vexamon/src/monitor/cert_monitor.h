// The certificate monitor without its window: it keeps the user's certificate
// stores in step with the cards in the readers. A card inserted gets its
// keyed certificates copied into the user's "MY" (bound to the card key through
// "VEXA_CSP") and its CA and root certificates filed in "CA" and the machine's
// "ROOT"; a card removed gets the "MY" certificates copied for it deleted.
//
// The program around it (tray icon, menu, D-Bus service) calls the methods
// below; they may be called from any thread. Strings are UTF-8; a card's UID
// is its bytes in uppercase hexadecimal. Results are HRESULT values: S_OK done
// (or nothing to do, the registry value being off), S_FALSE the card is not
// listed, E_INVALIDARG bad arguments (certificate bytes that are no
// certificate), E_FAIL the card or the stores failed.
//
// Registry values (machine "Software\VEXA_API_10"): "PropCert" (first byte 1:
// copy on insertion), "UnInstCert" (first byte 1: delete on removal), "vexamon"
// (trace level of "vexamon.log", opened by the monitor). The named event
// "PropCert" (or the one the registry's "PropCertEvent" names) is reset while
// the monitor copies or deletes and set again on every way out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vexa/platform/wintypes.h"

namespace vexamon {

struct MonitorHooks {
  // Start and stop of the icon animation around each copy or deletion. Called
  // from any thread (the watch thread, D-Bus workers); every start is followed
  // by a stop. They run while a procedure is in progress: they may ask Busy
  // and PresentCards, never call a procedure of the monitor.
  std::function<void()> animationStart, animationStop;
};

class CertMonitor {
 public:
  // Reads "PropCert" and "UnInstCert", creates the named event "PropCert" (set)
  // and tells the provider in this process not to wait for it. Opens the trace
  // "vexamon.log" unless the program has opened it already (then the program
  // closes it).
  explicit CertMonitor(MonitorHooks hooks);
  // Stops the watch thread (bounded) and releases every record.
  ~CertMonitor();
  CertMonitor(const CertMonitor&) = delete;
  CertMonitor& operator=(const CertMonitor&) = delete;

  // The slot-watch thread. StopWatch returns within about 2 seconds.
  void StartWatch();
  void StopWatch();

  // The monitor's interface.
  long Add(const std::string& uid, const std::string& reader);
  long AddReader(const std::string& reader);
  long Delete(const std::string& uid);
  long DelReader(const std::string& reader);
  long UpDate(const std::string& uid, const std::string& container, std::span<const BYTE> cert, bool write);
  // Waits about one second first (the engine calls it right after writing the
  // card): callers run it on a worker thread, never on a GUI thread.
  long UpDateReader(const std::string& reader, const std::string& container, std::span<const BYTE> cert,
                    bool write);
  long InsertReader(const std::string& reader);

  // Session end: removes the "MY" certificates of every listed card and empties
  // the list; with ending, waits (bounded) for "PropCert" to be set; with
  // logoff, unloads the slot list.
  void SessionEnd(bool ending, bool logoff);

  bool Busy() const;              // copying or deleting in progress
  size_t PresentCards() const;    // cards present at the last scan
  bool PropCertEnabled() const;   // the registry's "PropCert"
  bool UnInstCertEnabled() const; // the registry's "UnInstCert"
  size_t Scans() const;           // scans of the readers the watch thread completed

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexamon
