// CMoc, the device half: the BioMatch device, the enrolment (the wizard runs
// in the prompt program), and the verification dialog with its worker.
//
// The verification: the calling thread shows the dialog (vexa::FingerDialog)
// and waits for the person's events in short slices; a worker thread reads
// the chosen finger's template, captures the finger (status texts go to the
// dialog) and sends the 720-byte verification record to the card in one card
// transaction. The calling thread ends the dialog when the worker has a
// result, when the person cancels, when the dialog program goes, or when the
// card leaves the reader (checked on a connection of its own, never on the
// worker's). One verification at a time per process: a second one meanwhile
// answers ERR_BUSY.
#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_guard.h"
#include "moc/moc_internal.h"
#include "vexa/bio/bio_factory.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/enroll_hook.h"
#include "vexa/bio/raw_data.h"
#include "vexa/platform/prompt_finger.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/trace.h"

using vexa::kernel::Guarded;
using vexa::kernel::moc::CardResult;
using vexa::kernel::moc::MapDeviceResult;
using vexa::kernel::moc::MapVerifyAnswer;

namespace {

// The finger the process chose last (0 first, 1 second; -1 not yet known).
// The choice lives here; "KeyFinger" is only its best-effort copy.
std::atomic<int> g_finger{-1};
// Set while a verification runs in the process.
std::atomic<bool> g_verifying{false};

// "KeyFinger" as a 32-bit value (four bytes, least significant first).
bool WriteKeyFinger(int f) {
  const BYTE v[4] = {static_cast<BYTE>(f), 0, 0, 0};
  return RegWriteValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "KeyFinger", REG_DWORD, v, sizeof v) == 0;
}

int ReadKeyFinger() {
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "KeyFinger", v) == 0)
    return vexa::RegValueNumber(v) != 0 ? 1 : 0;
  if (!WriteKeyFinger(0)) Trace(3, "\tCMoc - \"KeyFinger\" not written (kept in memory)\n");
  return 0;
}

int DefaultFinger() {
  int f = g_finger.load();
  if (f < 0) {
    f = ReadKeyFinger();
    int expected = -1;
    if (!g_finger.compare_exchange_strong(expected, f)) f = expected;
  }
  return f;
}

void ChooseFinger(int f) {
  g_finger.store(f);
  if (!WriteKeyFinger(f)) Trace(3, "\tCMoc - the finger choice is kept in memory only\n");
}

// The enrolment time-out: the first byte of "Timeout" in seconds, -1 when missing.
long EnrolTimeout() {
  std::vector<BYTE> v;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Timeout", v) != 0 || v.empty()) return -1;
  return static_cast<long>(v[0]) * 1000;
}

// ---- the enrolment wizard of the prompt program, as the BioMatch device calls it

extern "C" long PromptEnrollHook(unsigned long hCard, unsigned char** reference, unsigned long* referenceLen,
                                 unsigned char** propData, unsigned long* propDataLen) {
  try {
    if (reference == nullptr || referenceLen == nullptr || propData == nullptr || propDataLen == nullptr) return 6;
    *reference = *propData = nullptr;
    *referenceLen = *propDataLen = 0;
    vexa::SecureBytes ref, prop;
    const long rc = vexa::PromptEnrollFinger(hCard, ref, prop);
    if (rc != 0) return rc;
    auto* r = static_cast<unsigned char*>(std::malloc(ref.size() + 1));
    auto* p = static_cast<unsigned char*>(std::malloc(prop.size() + 1));
    if (r == nullptr || p == nullptr) {
      std::free(r);
      std::free(p);
      return 6;
    }
    std::memcpy(r, ref.data(), ref.size());
    std::memcpy(p, prop.data(), prop.size());
    *reference = r;
    *referenceLen = ref.size();
    *propData = p;
    *propDataLen = prop.size();
    return 0;
  } catch (...) {
    return 6;
  }
}

extern "C" void PromptEnrollFree(unsigned char* buffer, unsigned long len) {
  if (buffer == nullptr) return;
  vexa::SecureWipe(buffer, len);
  std::free(buffer);
}

// The wizard: the enrolment library's own when the process holds it (it
// installed its hook when it was loaded), else the prompt program's.
void InstallEnrollHook() {
  if (void* h = ::dlopen("libvexaenroll.so", RTLD_LAZY | RTLD_NOLOAD); h != nullptr) {
    ::dlclose(h);
    return;
  }
  BioSetEnrollHook(&PromptEnrollHook, &PromptEnrollFree);
}

// ---- the status texts of a capture

class DialogNotify final : public Notify {
 public:
  explicit DialogNotify(vexa::FingerDialog* dlg) : m_dlg(dlg) {}
  void startCapture() override { Show(vexa::fingerstr::kPreparing); }
  void putFinger() override { Show(vexa::fingerstr::kPutFinger); }
  void releaseFinger() override { Show(vexa::fingerstr::kReleaseFinger); }
  void showText(const char* text) override {
    if (text != nullptr) Show(0, text);
  }
  void progress(long count, long max) override {
    Show(count >= max ? vexa::fingerstr::kPoorQuality : vexa::fingerstr::kFingerAcquired);
  }

 private:
  void Show(UINT id, const char* text = nullptr) {
    std::lock_guard<std::mutex> g(m_mu);  // the dialog the texts go to
    if (m_dlg != nullptr) m_dlg->SetStatus(id, text != nullptr ? std::string_view(text) : std::string_view());
  }
  std::mutex m_mu;
  vexa::FingerDialog* m_dlg;
};

// The busy mark of the one verification of the process.
class VerifyingMark {
 public:
  VerifyingMark() {
    bool expected = false;
    m_owned = g_verifying.compare_exchange_strong(expected, true);
  }
  ~VerifyingMark() {
    if (m_owned) g_verifying.store(false);
  }
  bool owned() const { return m_owned; }

 private:
  bool m_owned = false;
};

// Whether the card of a watching connection is still in its reader.
bool CardPresent(CCardSession& watch) {
  DWORD len = 0;
  const LONG rc = watch.GetATR(nullptr, &len);
  return !(rc != SCARD_S_SUCCESS && vexa::card::IsPcscError(rc));
}

// After a failed transmission: whether the service reports the card gone
// within a second (it notices a pulled card a little after the commands fail).
bool CardLeaves(CCardSession& watch) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (!CardPresent(watch)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int CMoc::RememberedFinger() noexcept { return g_finger.load(); }
void CMoc::ForgetFinger() noexcept { g_finger.store(-1); }

long CMoc::ConnectBioReader() {
  return Guarded("CMoc::ConnectBioReader", [&]() -> long {
    if (m_state->device) return 0;
    BiometricInfo info;
    if (info.setAlgorithmId(0x20) != 0 || info.setVersion(1) != 0) return BIO_ERR_MEMORY;
    Biometric* dev = nullptr;
    const long rc = openBiometricByBiometricInfo(&info, "BioMatch", &dev);
    std::unique_ptr<Biometric> owned(dev);
    if (rc != 0 || !owned) {
      Trace(2, "\tCMoc::ConnectBioReader - %s (%ld)\n", getErrorText(rc), rc);
      return rc != 0 ? rc : BIO_ERR_NOT_INIT;
    }
    // A device whose library could not be loaded or started (or finds no
    // sensor) is of no use: its state is the error.
    if (auto* bm = dynamic_cast<BiometricPreciseBioMatch11*>(owned.get()); bm != nullptr && bm->getState() != 0) {
      Trace(2, "\tCMoc::ConnectBioReader - %s (%ld)\n", getErrorText(bm->getState()), bm->getState());
      return bm->getState();
    }
    if (m_state->card != nullptr) owned->SetScardHandle(static_cast<unsigned long>(m_state->card->GetCardHandle()));
    m_state->device = std::move(owned);
    return 0;
  });
}

BOOL CMoc::IsBioReaderConnect() {
  return vexa::kernel::GuardedAs<BOOL>("CMoc::IsBioReaderConnect", FALSE, FALSE, [&]() -> BOOL {
    BiometricInfo info;
    if (info.setAlgorithmId(0x20) != 0 || info.setVersion(1) != 0) return FALSE;
    if (isSupportedByBiometricInfo(&info) != 0) return FALSE;
    // The library must also be there and see a sensor.
    return ConnectBioReader() == 0 ? TRUE : FALSE;
  });
}

long CMoc::EnrollFinger(unsigned char n, long /*timeout*/) {
  return Guarded("CMoc::EnrollFinger", [&]() -> long {
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (const long rc = ConnectBioReader(); rc != 0) return rc;
    InstallEnrollHook();
    BiometricInfo* infoRaw = nullptr;
    ReferenceData* refRaw = nullptr;
    long rc = m_state->device->enrolment(1, EnrolTimeout(), nullptr, &infoRaw, &refRaw);
    std::unique_ptr<BiometricInfo> info(infoRaw);
    std::unique_ptr<ReferenceData> ref(refRaw);
    if (rc == BIO_ERR_TIMEOUT) return CObjDefs::ERR_TIMEOUT;
    if (rc == BIO_ERR_USER_BREAK) return CObjDefs::ERR_CANCELLED;
    if (rc != 0) return rc;
    if (!info || !ref) return CObjDefs::ERR_GENERIC;
    // Every size the card could refuse is checked before the first write, so
    // that a foreseeable refusal never leaves a half-enrolled finger.
    RawData* raw = nullptr;
    const long got = info->getValue(&raw);
    std::unique_ptr<RawData> value(raw);
    if (got != 0 || !value || value->getLen() <= 0 ||
        static_cast<unsigned long>(value->getLen()) > kMaxTemplateValue)
      return CObjDefs::ERR_INVALID_PARAMETER;
    if (ref->getLen() < 3 || ref->getLen() > 3 * 150) return CObjDefs::ERR_INVALID_PARAMETER;
    CCardSession::Transaction tx(*m_state->card);  // card transaction: the whole enrolment write
    if (rc = WriteBioInfo(info.get(), n); rc != 0) return rc;
    return WriteBioPIN(n, ref.get());
  });
}

long CMoc::VerifyFinger(unsigned char n, long timeout) {
  return Guarded("CMoc::VerifyFinger", [&]() -> long {
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    const unsigned char ref[2] = {n, n};
    return RunVerification(ref, 1, std::string(), false, timeout);
  });
}

long CMoc::VerifyFingerEx(unsigned long* refs, unsigned long count, char* text1, char* text2, long /*timeout*/) {
  return Guarded("CMoc::VerifyFingerEx", [&]() -> long {
    if (refs == nullptr || count == 0) return CObjDefs::ERR_INVALID_PARAMETER;
    if (m_state->card == nullptr) return CObjDefs::ERR_NO_TOKEN;
    // The first two references, or the one there is.
    const unsigned long nRefs = count < 2 ? count : 2;
    const unsigned char ref[2] = {static_cast<unsigned char>(refs[0]),
                                  static_cast<unsigned char>(nRefs > 1 ? refs[1] : refs[0])};
    const std::string text =
        std::string(text1 != nullptr ? text1 : "") + " \\ " + std::string(text2 != nullptr ? text2 : "");
    return RunVerification(ref, nRefs, text, true, -1);
  });
}

long CMoc::RunVerification(const unsigned char* refs, unsigned long nRefs, const std::string& text, bool choice,
                           long timeout) {
  const unsigned char ref[2] = {refs[0], nRefs > 1 ? refs[1] : refs[0]};
  VerifyingMark mark;
  if (!mark.owned()) return CObjDefs::ERR_BUSY;
  if (const long rc = ConnectBioReader(); rc != 0) {
    // A library code that reads like a dialog result is a general failure.
    return rc == CObjDefs::ERR_PIN_WRONG || rc == CObjDefs::ERR_TIMEOUT || rc == CObjDefs::ERR_CANCELLED
               ? static_cast<long>(CObjDefs::ERR_VERIFY_FAILED)
               : rc;
  }
  // The card's presence is watched on a connection of its own: the worker's
  // card object is not shared between threads.
  CCardSession watch;
  const bool watching = watch.InitRM() && watch.Connect(m_state->card->GetReaderName()) == 0;

  vexa::FingerDialogRequest req;
  req.text = text;
  int finger = choice && nRefs > 1 ? DefaultFinger() : 0;
  req.defaultFinger = finger;
  vexa::FingerDialog dlg;
  const bool shown = dlg.Open(req);
  if (!shown) {
    // The finger choice needs the dialog; the plain verification runs without
    // one (no status texts, no Cancel).
    Trace(2, "\tCMoc - the verification dialog cannot be shown\n");
    if (choice) return CObjDefs::ERR_CANCELLED;
  }
  DialogNotify notify(shown ? &dlg : nullptr);

  // One worker run: its result, and when it is there.
  struct Run {
    std::mutex mu;               // guards done and result
    std::condition_variable cv;  // signalled once done is set
    bool done = false;
    long result = CObjDefs::ERR_VERIFY_FAILED;
    std::thread thread;
    bool Done() {
      std::lock_guard<std::mutex> g(mu);
      return done;
    }
    bool WaitDone(std::chrono::milliseconds ms) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, ms, [this] { return done; });
    }
  };
  auto start = [&](std::unique_ptr<Run>& run, unsigned char n) {
    run = std::make_unique<Run>();
    Run* r = run.get();
    r->thread = std::thread([this, r, n, choice, timeout, &notify]() {
      long res = CObjDefs::ERR_VERIFY_FAILED;
      try {
        BiometricInfo* infoRaw = nullptr;
        res = ReadBioInfo(&infoRaw, n);
        std::unique_ptr<BiometricInfo> info(infoRaw);
        if (res == 0 && choice) {
          auto* bm = dynamic_cast<BiometricPreciseBioMatch11*>(m_state->device.get());
          PbHandleBir bir;
          const long dev =
              bm != nullptr ? bm->getVerificationHandle(info.get(), -1, &notify, &bir) : BIO_ERR_NOT_INIT;
          if (dev != 0) {
            res = MapDeviceResult(dev);
          } else {
            vexa::SecureBytes record;
            if (bir.ToData(record) != 0 || record.size() != kVerificationRecordSize) {
              Trace(2, "\tCMoc - verification record of %u bytes\n", static_cast<unsigned>(record.size()));
              res = CObjDefs::ERR_VERIFY_FAILED;
            } else {
              // card transaction: the application (another program may
              // have moved the card elsewhere during the capture) and the
              // eight chained parts
              CCardSession::Transaction tx(*m_state->card);
              const LONG sel = vexa::kernel::moc::SelectBioApplication(*m_state);
              res = sel != 0 ? CardResult(sel) : MapVerifyAnswer(m_state->card->cmdVERIFYSMOC(n, record));
            }
          }
        } else if (res == 0) {
          VerificationData* vdRaw = nullptr;
          const long dev = m_state->device->getVerificationData(info.get(), timeout, &notify, &vdRaw);
          std::unique_ptr<VerificationData> vd(vdRaw);
          if (dev != 0 || !vd || vd->getLen() <= 0) {
            res = MapDeviceResult(dev != 0 ? dev : BIO_ERR_UNKNOWN);
          } else {
            // card transaction: the application and the chained parts
            CCardSession::Transaction tx(*m_state->card);
            const LONG sel = vexa::kernel::moc::SelectBioApplication(*m_state);
            res = sel != 0 ? CardResult(sel)
                           : MapVerifyAnswer(
                                 m_state->card->cmdVERIFYex(n, vd->getData(), static_cast<DWORD>(vd->getLen())));
          }
        }
      } catch (...) {
        res = CObjDefs::ERR_VERIFY_FAILED;
      }
      {
        std::lock_guard<std::mutex> g(r->mu);
        r->result = res;
        r->done = true;
      }
      r->cv.notify_all();
    });
  };
  auto stop = [&](std::unique_ptr<Run>& run) -> long {
    if (!run) return CObjDefs::ERR_CANCELLED;
    // The device keeps a cancel that arrives between two captures only a
    // short while, and the worker may still be reading the template: the
    // cancel is repeated until the worker has ended, so the join never waits
    // for a capture no one will end.
    while (!run->Done()) {
      m_state->device->cancel();
      run->WaitDone(std::chrono::milliseconds(100));
    }
    if (run->thread.joinable()) run->thread.join();
    const long r = run->result;
    run.reset();
    return r;
  };

  std::unique_ptr<Run> run;
  // Whatever ends this frame, a running worker is stopped and joined first.
  struct StopOnExit {
    std::function<void()> f;
    ~StopOnExit() { f(); }
  } stopOnExit{[&] {
    if (run) stop(run);
  }};
  long result = CObjDefs::ERR_VERIFY_FAILED;
  int unasked = 0;  // worker runs ended by a cancel no one asked for
  start(run, ref[finger]);
  for (;;) {
    int chosen = finger;
    vexa::FingerDialog::Event ev = vexa::FingerDialog::Event::None;
    if (shown)
      ev = dlg.Wait(100, chosen);
    else
      run->WaitDone(std::chrono::milliseconds(100));
    if (ev == vexa::FingerDialog::Event::Cancel || ev == vexa::FingerDialog::Event::Gone) {
      const long r = stop(run);
      result = r == 0 ? 0L : static_cast<long>(CObjDefs::ERR_CANCELLED);
      break;
    }
    if (ev == vexa::FingerDialog::Event::FingerChanged && choice && (chosen == 0 || chosen == 1) &&
        chosen != finger && nRefs > 1) {
      finger = chosen;
      ChooseFinger(finger);
      const long r = stop(run);
      if (r == 0) {
        result = 0;
        break;
      }
      unasked = 0;
      start(run, ref[finger]);
      continue;
    }
    if (run->Done()) {
      long r = stop(run);
      // A PC/SC failure of the worker's commands while the card is gone is
      // the removal.
      if (vexa::card::IsPcscError(r) && watching && CardLeaves(watch)) r = ToKernelStatus(SCARD_W_REMOVED_CARD);
      if (r == CObjDefs::ERR_CANCELLED && choice && ++unasked < 3) {
        start(run, ref[finger]);  // a cancel left over from the finger change
        continue;
      }
      result = r;
      break;
    }
    if (watching && !CardPresent(watch)) {
      Trace(2, "\tCMoc - the card left the reader during the verification\n");
      stop(run);
      result = ToKernelStatus(SCARD_W_REMOVED_CARD);
      break;
    }
  }
  {
    // The worker has ended: the texts have nowhere to go now.
    dlg.Close();
  }
  if (watching) watch.Disconnect();
  return result;
}
