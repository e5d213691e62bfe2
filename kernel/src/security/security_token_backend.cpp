// The PIN layer's backend over the slots' tokens and the loaded directories.
//
// Locks: WithPinCard holds the slot's lock (4) and the token's card
// transaction (6) for the work (binding::WithSlotToken); ForgetSecAuthPin the
// slot's lock only; UpdateEntry and SaveDirectory take neither themselves (the directory's save
// takes the slot's lock).
#include <mutex>
#include <string>

#include "binding/directory_binding.h"
#include "binding/slot_work.h"
#include "directory/serializer.h"
#include "kernel_locks.h"
#include "security/security_backend.h"
#include "slot.h"
#include "slot_table.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::security {
namespace {

// The card library's answer when the PIN-pad library cannot be loaded.
constexpr long kPinPadLibraryMissing = -1;

const SMFLAGS kPinSM{1, 1};  // command and answer protected

class TokenPinCard final : public PinCard {
 public:
  explicit TokenPinCard(CToken& t) : m_t(t) {}
  const std::string& ReaderName() override { return m_t.ReaderName(); }
  long Select(const PinPlace& place) override {
    CToken::Location loc;
    loc.objAid = place.aid;
    loc.objPath = place.path;
    return m_t.SelectLocation(loc);
  }
  long Verify(BYTE ref, std::span<const BYTE> data, bool sm) override {
    if (data.empty()) {
      // No PIN data: the card answers how many tries are left.
      static const BYTE none[1] = {0};
      return ToKernelStatus(m_t.Card().cmdVERIFY(ref, none, 0, sm ? &kPinSM : nullptr));
    }
    return m_t.Verify(ref, data, sm ? &kPinSM : nullptr);
  }
  long VerifyPinPad(BYTE ref) override {
    const long rc = m_t.VerifyPinPadOn(ref);
    if (rc == kPinPadLibraryMissing) {
      Trace(2, "\tno PIN-pad library\n");
      return CObjDefs::ERR_NOT_SUPPORTED;
    }
    return rc;
  }
  long Change(BYTE ref, std::span<const BYTE> data, bool sm) override {
    return m_t.ChangePin(ref, data, sm ? &kPinSM : nullptr);
  }
  long ResetRetryCounter(BYTE ref, bool sm) override { return m_t.ResetRetryCounter(ref, sm ? &kPinSM : nullptr); }
  void KeepSecAuthPin(std::span<const BYTE> pin) override { m_t.SetSecAuthPin(pin); }
  void ForgetSecAuthPin() override { m_t.ClearSecAuthPin(); }

 private:
  CToken& m_t;
};

// guards g_saver (a leaf)
std::mutex g_saverMu;
SecEntryV1Saver& Saver() {
  static vexa::NoDestructor<SecEntryV1Saver> s;  // library storage: an unload frees it
  return *s;
}

class TokenSecurityBackend final : public SecurityBackend {
 public:
  long CheckSlot(DWORD hSlot) override { return binding::CheckSlotHandle(hSlot); }
  long SlotName(DWORD hSlot, std::string& name) override { return binding::SlotReaderName(hSlot, name); }
  long WithPinCard(DWORD hSlot, const std::function<long(PinCard&)>& work) override {
    // slot lock: the token for the whole PIN operation; card transaction:
    // selection and command in one piece
    return binding::WithSlotToken(hSlot, [&work](CToken& t) {
      TokenPinCard card(t);
      return work(card);
    });
  }
  long ForgetSecAuthPin(DWORD hSlot) override {
    auto slot = FindSlot(hSlot);
    if (!slot) return CObjDefs::ERR_NO_SLOT_FOUND;
    Hold<RecursiveLock> l(slot->Lock());  // slot lock: its token's kept PIN
    if (CToken* t = slot->AnyToken()) t->ClearSecAuthPin();
    return 0;
  }
  std::string TokenLabel(DWORD hSlot, DWORD serializer) override {
    binding::DirectorySummary d;
    const bool found = serializer != 0 ? binding::SummariseDirectoryById(serializer, d, false)
                                       : binding::SummariseDirectory(hSlot, {}, d, false);
    if (!found || !d.version2) return {};
    return std::string(d.label.begin(), d.label.end());
  }
  long UpdateEntry(DWORD serializer, bool version2, DWORD v1Index, std::span<const BYTE> v1Entry) override {
    if (version2) return binding::MarkModified(serializer) ? 0 : CObjDefs::ERR_NO_OBJ_FOUND;
    SecEntryV1Saver saver;
    {
      std::lock_guard<std::mutex> g(g_saverMu);  // the installed saver, copied
      saver = Saver();
    }
    if (!saver) return CObjDefs::ERR_NOT_SUPPORTED;
    return saver(serializer, v1Index, v1Entry);
  }
  long SaveDirectory(DWORD hSlot) override {
    return directory::DirectoryRegistry::Instance().SaveSlot(static_cast<long>(hSlot));
  }
};

// guards g_backend (a leaf)
std::mutex g_backendMu;
std::shared_ptr<SecurityBackend>& Installed() {
  static vexa::NoDestructor<std::shared_ptr<SecurityBackend>> b;  // library storage
  return *b;
}

}  // namespace

std::shared_ptr<SecurityBackend> MakeTokenSecurityBackend() { return std::make_shared<TokenSecurityBackend>(); }

std::shared_ptr<SecurityBackend> GetSecurityBackend() {
  {
    std::lock_guard<std::mutex> g(g_backendMu);  // the installed backend, copied
    if (Installed()) return Installed();
  }
  // None installed: the slots' tokens (the backend keeps no state of its own).
  static vexa::NoDestructor<std::shared_ptr<SecurityBackend>> tokens(MakeTokenSecurityBackend());
  return *tokens;
}

void SetSecurityBackend(std::shared_ptr<SecurityBackend> backend) {
  std::lock_guard<std::mutex> g(g_backendMu);  // the installed backend
  Installed() = std::move(backend);
}

void SetSecEntryV1Saver(SecEntryV1Saver saver) {
  std::lock_guard<std::mutex> g(g_saverMu);  // the installed saver
  Saver() = std::move(saver);
}

}  // namespace vexa::kernel::security
