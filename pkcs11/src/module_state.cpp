// The module's process-wide state: the one Module instance, its configuration,
// and the look-ups of slots and sessions.
#include "module_state.h"

#include <new>

#include "vexa/platform/no_destructor.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/trace.h"

namespace vexa::p11 {

Module& Module::Get() {
  // Never destroyed: the unload hook runs after the library's other globals
  // are gone at process exit and still drops the sessions and slots.
  static NoDestructor<Module> module;
  return *module;
}

void SlotRecord::ForgetLogin() {
  if (login == LoginState::kUser || login == LoginState::kSO) login = LoginState::kPublic;
  pinCache.reset();  // SecureString wipes itself
  loggedUid.clear();
  if (kernelHandle != 0) CSecurityObjs::ForgetSecAuthPin(kernelHandle);
}

SlotRecord* Module::FindSlot(CK_SLOT_ID id) {
  for (auto& s : slots)
    if (s.assigned && s.id == id) return &s;
  return nullptr;
}

SessionRecord* Module::FindSession(CK_SESSION_HANDLE h) {
  const auto it = sessions.find(h);
  return it == sessions.end() ? nullptr : it->second.get();
}

void Module::PrepareSlots(CSlots& s) const {
  DWORD criteria = CSlots::ATTACH_TOKEN_PRESENT;
  if (!aid.empty() && s.put_AID(aid.data(), static_cast<long>(aid.size())) == 0) criteria |= CSlots::ATTACH_BY_AID;
  if (!gdo.empty() && s.put_GDO(gdo.data(), static_cast<long>(gdo.size())) == 0) criteria |= CSlots::ATTACH_BY_GDO;
  s.put_AttachCriteria(criteria);
}

bool Module::LoadConfig() {
  aid.clear();
  gdo = {0x00, 0x01};
  syncro = 0;
  configured = false;
  std::vector<BYTE> value;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "AID", value) != 0 || value.empty()) return false;
  aid.assign(value.begin(), value.end());
  value.clear();
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "syncro", value) == 0 && !value.empty()) syncro = value[0];
  configured = true;
  return true;
}

void Module::DropState() {
  for (auto& s : slots) s.ForgetLogin();
  sessions.clear();
  slots.clear();
  issuerProfileCards.clear();
}

bool Module::IsIssuerProfileCard(CSlots& s, DWORD h) {
  if (const auto it = issuerProfileCards.find(h); it != issuerProfileCards.end()) return it->second;
  // The two issuer-profile ATRs: the same 23 bytes but for the 12th and the
  // check byte.
  static constexpr BYTE kHead[] = {0x3B, 0xFC, 0x98, 0x00, 0xFF, 0xC1, 0x10, 0x31, 0xFE, 0x55, 0xC8};
  static constexpr BYTE kName[] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', 'n', 't', 'a'};
  bool found = false;
  for (const auto& [kind, check] : {std::pair<BYTE, BYTE>{0x03, 0x2E}, std::pair<BYTE, BYTE>{0x04, 0x29}}) {
    std::vector<WCHAR> atr(std::begin(kHead), std::end(kHead));
    atr.push_back(kind);
    atr.insert(atr.end(), std::begin(kName), std::end(kName));
    atr.push_back(check);
    if (s.IsSameATR(h, atr.data(), static_cast<long>(atr.size())) == 1) {
      found = true;
      break;
    }
  }
  issuerProfileCards[h] = found;
  return found;
}

void Module::ResetLockAfterFork() {
  // Only the forking thread lives on in the child: a lock another thread held
  // at the fork would never be released there, so the child gets a new one.
  new (&m_lock) std::recursive_mutex();
}

}  // namespace vexa::p11

namespace vexa::p11 {

void Module::EnsureKernelSlots() {
  if (kernelSlotsLoaded) return;
  CSlots s;
  if (s.LoadSlots(0) == 0) kernelSlotsLoaded = true;
}

void Module::UnloadKernelSlots() {
  if (!kernelSlotsLoaded) return;
  kernelSlotsLoaded = false;
  CSlots s;
  s.UnloadSlots();
}

void Module::WakeWaiters() { finalizeCount.fetch_add(1); }

}  // namespace vexa::p11

namespace vexa::p11 {

void Module::AbandonAfterFork() {
  for (auto& s : slots) s.pinCache.reset();  // wiped; the card is the parent's business
  sessions.clear();
  slots.clear();
  kernelSlotsLoaded = false;
  CSlots::AbandonAfterFork();
}

}  // namespace vexa::p11
