// Sessions: the session look-up every session function starts with, the card
// check that goes with it, and the steps that open and close session records.
//
// Everything here runs inside a framed call (the module's global lock held,
// call.kernel made). Records handed out stay valid until the call ends.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <vector>

#include "module_state.h"

namespace vexa::p11 {

// A session in use: its record and the record of its slot.
struct SessionUse {
  SessionRecord* session = nullptr;
  SlotRecord* slot = nullptr;
};

// The UID of the card in the current slot of s (the engine reads it once per
// card); nullopt when it cannot be read.
std::optional<std::vector<BYTE>> CardUid(CSlots& s);

// Finds the session without looking at the card (C_CloseSession, C_Logout).
// CKR_SESSION_HANDLE_INVALID for an unknown handle.
CK_RV LookUpSession(Call& call, CK_SESSION_HANDLE hSession, SessionUse& use);

// Finds the session and checks that its card is still the one it was opened on.
// Every session function that reaches the card starts here.
//   CKR_SESSION_HANDLE_INVALID  unknown handle
//   CKR_DEVICE_REMOVED          the card is out, or another card is in, or the
//                               same card came back and the user's silent login
//                               again failed (the login is then forgotten)
// When the same card came back, the slot is bound to it again, its objects are
// reloaded and a logged-in user is logged in again with the PIN of the last
// login (one VERIFY); call.kernel->slots is left on the slot's current handle.
CK_RV UseSession(Call& call, CK_SESSION_HANDLE hSession, SessionUse& use);

// Opens a session on a slot (C_OpenSession, and the internal session of
// C_InitToken). Nothing is recorded unless CKR_OK is returned.
CK_RV OpenSessionOn(Call& call, CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE& hSession);

// Closes one session; the last one of its slot leaves the slot with no login,
// no PIN and no buffered objects.
void CloseSessionRecord(Module& module, CK_SESSION_HANDLE hSession);

// Saves the card directory of the slot when the configuration asks for it
// ("syncro") or the directory is version 2. 0 or the engine's failure.
long SaveDirectoryIfAsked(Call& call, DWORD hSlot);

// What the object side of the module does when sessions and logins change.
// The objects arrive with their own piece of work, which fills these in at
// load; a hook left empty means there is nothing buffered to act on.
struct ObjectHooks {
  // A session closes: drop the session objects it created.
  void (*sessionClosed)(Module&, SessionRecord&) = nullptr;
  // The slot's last session closed, or the same card came back: drop every
  // buffered object of the slot (slot.objects is emptied by the caller).
  void (*slotDropped)(Module&, SlotRecord&) = nullptr;
  // The user logged out: drop the slot's buffered private objects.
  void (*loggedOut)(Module&, SlotRecord&) = nullptr;
  // The same card came back: reload the token's objects into the object map.
  CK_RV (*reload)(Call&, SlotRecord&) = nullptr;
  // C_InitToken, logged in as the user: delete every object of the token from
  // the card (keys under a second PIN after one secondary authentication; the
  // first that fails stops it). Empty: C_InitToken deletes them itself
  // through the engine's object interfaces.
  CK_RV (*eraseAll)(Call&, SessionRecord&) = nullptr;
};
ObjectHooks& Objects();

}  // namespace vexa::p11
