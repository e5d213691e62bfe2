// CSlot (internal to the engine): one card reader in the process-wide slot
// table, with the token of the card in it. Clients reach a slot only through
// CSlots (slots.h), a token only inside CSlots::WithToken.
//
// Slot handle: the slot index (1..255) in the low 8 bits, the generation above.
// The generation grows by one each time the slot's token is closed (the card
// left), so a handle taken before a removal stops working.
//
// Locks: the order and what each guards are in kernel_locks.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel_locks.h"
#include "vexa/kernel/slots.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/wintypes.h"

class CSlot {
 public:
  // Token states (CSlots::tTOKEN_STATE).
  using enum CSlots::tTOKEN_STATE;

  static constexpr DWORD MakeHandle(BYTE index, DWORD generation) noexcept {
    return static_cast<DWORD>(index) | (generation << 8);
  }
  static constexpr BYTE IndexOf(DWORD handle) noexcept { return static_cast<BYTE>(handle & 0xFF); }

  CSlot(BYTE index, std::string readerName);
  // Closes the token.
  virtual ~CSlot();
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // With this slot's lock held:
  // Opens the token under the global slot mutex, unless it is open already:
  // connect, card OS version, application; starts card monitoring for the
  // reader once. 0 (state 8), or the failure (SCARD_W_REMOVED_CARD: no card).
  long OpenToken() REQUIRES(m_Lock) EXCLUDES(vexa::kernel::g_GlobalSlotMutex);
  // Closes the token under the global slot mutex: new generation and handle,
  // the open bit cleared, the UID forgotten.
  long CloseToken() REQUIRES(m_Lock) EXCLUDES(vexa::kernel::g_GlobalSlotMutex);
  // Applies a monitoring event's state (1, 4 or 16) and signals slot-event
  // waiters. Called with this slot's lock held. Returns true when the reader
  // went away (state 16).
  bool StateChange(DWORD newState) REQUIRES(m_Lock) EXCLUDES(vexa::kernel::g_GlobalSlotMutex);

  // The token state, read under the global slot mutex.
  DWORD TokenState() const;
  // True when the token is open (state 8).
  bool TokenOpen() const;
  // The current handle (index | generation << 8).
  DWORD SlotHandle() const;
  BYTE Index() const noexcept { return m_bIndex; }
  const std::string& SlotName() const noexcept { return m_szSlotName; }

  // This slot's lock: held around token work (UID, attributes, random bytes,
  // attach, card commands) and around the handling of a monitoring event.
  vexa::kernel::RecursiveLock& Lock() const noexcept RETURN_CAPABILITY(m_Lock) { return m_Lock; }

  // Tells the thread-safety analysis that the caller holds this slot's lock
  // (code that runs inside a call which took it, e.g. a token-work callback).
  void AssertLocked() const ASSERT_CAPABILITY(m_Lock) {}

  // The token when it is open (state 8), else null, read under the global slot
  // mutex. Valid only while this slot's lock is held.
  CToken* OpenedToken() REQUIRES(m_Lock);
  // Any token object left in the slot (also one that failed to open), else
  // null. Valid only while this slot's lock is held.
  CToken* AnyToken() REQUIRES(m_Lock);
  // The UID read when the token was opened (empty when unknown).
  const std::vector<BYTE>& UID() const REQUIRES(m_Lock) { return m_pbsUID; }
  void SetUID(std::vector<BYTE> uid) REQUIRES(m_Lock) { m_pbsUID = std::move(uid); }
  // Set at creation, cleared by the first state change.
  bool IsFresh() const;

 private:
  long OpenTokenLocked() REQUIRES(m_Lock, vexa::kernel::g_GlobalSlotMutex);
  long CloseTokenLocked(bool removed = false) REQUIRES(m_Lock, vexa::kernel::g_GlobalSlotMutex);
  // The card left: clears the token's shared directory block, restarts the
  // refresh mark and closes the token.
  void DropTokenLocked() REQUIRES(m_Lock, vexa::kernel::g_GlobalSlotMutex);

  std::string m_szSlotName;  // reader name (fixed at creation)
  // The slot's own lock (4 in kernel_locks.h): its token work and event handling.
  mutable vexa::kernel::RecursiveLock m_Lock;
  // Guarded by the global slot mutex: the token, its state, the handle.
  DWORD m_hSlot GUARDED_BY(vexa::kernel::g_GlobalSlotMutex);  // current handle
  std::unique_ptr<CToken> m_pToken GUARDED_BY(vexa::kernel::g_GlobalSlotMutex);  // absent while no card is open
  DWORD m_dwGeneration GUARDED_BY(vexa::kernel::g_GlobalSlotMutex) = 0;  // grows when the token is closed
  DWORD m_dwTokenState GUARDED_BY(vexa::kernel::g_GlobalSlotMutex) = TOKEN_INITIAL;
  bool m_bMonitoring GUARDED_BY(vexa::kernel::g_GlobalSlotMutex) = false;  // monitoring started for the reader
  // Guarded by the slot's lock.
  std::vector<BYTE> m_pbsUID GUARDED_BY(m_Lock);  // the token's UID, empty until read
  bool m_bFresh GUARDED_BY(m_Lock) = true;        // cleared by the first state change
  BYTE m_bIndex;  // index in the table (low byte of the handle; fixed)
};
