// What the PIN layer needs from the slots, the tokens and the card directory,
// behind one interface: the engine binds it to the slots' tokens
// (security_token_backend.cpp), tests to a fake.
//
// Results are kernel status codes: 0, a negative ERR_ code, a negated card
// status word (-0x63C2) or a PC/SC code.
//
// Locking: WithPinCard runs its work under the slot's lock and the token's card
// transaction (locks 4 and 6 of kernel_locks.h); the PinCard it hands over is
// valid only inside the work. The caller may hold a PIN object's mutex (lock 1)
// and never holds a collection lock. Nothing here shows a dialog.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::security {

// Where a PIN's commands go: the application and folder selected first (empty
// AID: the token's current application; empty path: no folder selection).
struct PinPlace {
  std::vector<BYTE> aid;
  std::vector<BYTE> path;
};

// The card side of one PIN operation.
class PinCard {
 public:
  virtual ~PinCard() = default;
  virtual const std::string& ReaderName() = 0;
  virtual long Select(const PinPlace& place) = 0;
  // VERIFY with the data as given (empty: no data, the card answers the tries
  // left); under secure messaging when sm.
  virtual long Verify(BYTE ref, std::span<const BYTE> data, bool sm) = 0;
  // The reader's PIN pad collects the PIN: ERR_NOT_SUPPORTED without the
  // PIN-pad library.
  virtual long VerifyPinPad(BYTE ref) = 0;
  // CHANGE REFERENCE DATA (the new value only) with the data as given.
  virtual long Change(BYTE ref, std::span<const BYTE> data, bool sm) = 0;
  virtual long ResetRetryCounter(BYTE ref, bool sm) = 0;
  // The token's secure-authentication PIN text (kept for the private keys).
  virtual void KeepSecAuthPin(std::span<const BYTE> pin) = 0;
  virtual void ForgetSecAuthPin() = 0;
};

class SecurityBackend {
 public:
  virtual ~SecurityBackend() = default;
  // 0 when hSlot is the current handle of a slot; ERR_NO_SLOT_FOUND when no
  // slot has its index; ERR_NO_OBJ_FOUND when the slot's card was exchanged.
  virtual long CheckSlot(DWORD hSlot) = 0;
  virtual long SlotName(DWORD hSlot, std::string& name) = 0;
  // Runs work with the slot's token under the slot lock and the card
  // transaction; its result, or CheckSlot's (work not run).
  virtual long WithPinCard(DWORD hSlot, const std::function<long(PinCard&)>& work) = 0;
  // Forgets the token's secure-authentication PIN (slot lock only).
  virtual long ForgetSecAuthPin(DWORD hSlot) = 0;
  // The token label the dialog shows: a version-2 directory's label; empty for
  // a version-1 directory.
  virtual std::string TokenLabel(DWORD hSlot, DWORD serializer) = 0;
  // Puts the PIN's changed entry into its directory: version 1 replaces the
  // entry at v1Index of the security section with v1Entry; version 2 marks the
  // directory modified (its save asks the PINs for their entries).
  virtual long UpdateEntry(DWORD serializer, bool version2, DWORD v1Index, std::span<const BYTE> v1Entry) = 0;
  // Writes the slot's directories now (the directory layer's save; it may
  // show a message box, so the caller holds no engine lock).
  virtual long SaveDirectory(DWORD hSlot) = 0;
};

// The backend the PIN layer uses (none until the engine or a test installs one:
// every card operation then answers ERR_NO_SLOT_FOUND).
std::shared_ptr<SecurityBackend> GetSecurityBackend();
void SetSecurityBackend(std::shared_ptr<SecurityBackend> backend);

// The engine's backend over the slots' tokens.
std::shared_ptr<SecurityBackend> MakeTokenSecurityBackend();

// Version 1: how a changed security entry reaches its directory's section (the
// directory binding installs it: CSerializeGDO::SaveSecurityObj of the
// serializer). Without one, a version-1 PIN's SetAttribute answers
// ERR_NOT_SUPPORTED.
using SecEntryV1Saver = std::function<long(DWORD serializer, DWORD index, std::span<const BYTE> entry)>;
void SetSecEntryV1Saver(SecEntryV1Saver saver);

}  // namespace vexa::kernel::security
