// The engine's PIN interface: the card's PINs (user PIN, PUK, the
// secure-authentication PIN, a biometric PIN) as the card directory lists them,
// kept in one process-wide collection of security objects, and the PIN dialog.
//
// CSecurityObjs is a small client-side record (criteria, slot handle, current
// handle); any number may exist at once and all share the collection. A PIN
// object is named by its handle, from a counter of its own (from 1, never
// reused; a directory reload of the same card keeps every handle).
//
// Results: 0 or a negative kernel status code (status.h); card refusals arrive
// as negated status words (-0x63C2: two tries left, -0x6983: blocked), except
// where a method says otherwise. No method throws (ERR_MEMORY). Every method
// traces "IN  -> CSecurityObjs::<method>" and "OUT -> ..." at level 1. PINs are
// never traced.
//
// PIN text crosses as a system string, one unit per byte (the units of a PIN
// must be bytes). Every copy the engine makes is wiped after use; a PIN handed
// back (ShowLogin) is the caller's to free with SysFreeString, which wipes it.
//
// The dialog (ShowLogin, CVerify) runs the prompt program (vexa/platform/
// prompt.h) on the calling thread with no engine lock held; one dialog at a time
// per process, a second caller waits for the first (bounded by the prompt's
// "PromptTimeout"), and without a prompt program the answer is "cancelled".
#pragma once

#include <string>
#include <vector>

#include "vexa/kernel/status.h"
#include "vexa/platform/export.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

class VEXA_API CSecurityObjs : public CSecurityObjsDefs {
 public:
  // Find criteria (every set bit must hold).
  enum tFIND_CRITERIA : DWORD {
    FIND_BY_AID = 0x0001,    // PINs of the AID criterion (put_AID)
    FIND_BY_ID = 0x0004,     // the PIN of the current handle
    FIND_BY_SLOT = 0x0008,   // PINs of the slot (put_SlotHandle)
    FIND_BY_LABEL = 0x0400,  // PINs whose label is the search label (put_Label)
  };
  // ShowLogin results.
  enum tLOGIN_RESULT : long { LOGIN_CANCELLED = 1, LOGIN_PIN_ENTERED = 2 };

  CSecurityObjs();
  ~CSecurityObjs();
  CSecurityObjs(const CSecurityObjs&) = delete;
  CSecurityObjs& operator=(const CSecurityObjs&) = delete;

  // ---- client-side members ----
  long put_hHandle(DWORD hObj);
  long get_hHandle(DWORD* phObj);
  long put_SlotHandle(DWORD hSlot);
  long get_SlotHandle(DWORD* phSlot);
  long put_FindCriteria(DWORD dwCriteria);
  long get_FindCriteria(DWORD* pdwCriteria);
  // The AID criterion (a wide byte buffer); null or empty clears it.
  long put_AID(const WCHAR* pAID, long lLen);
  // The AID criterion as a system string; *plLen is left as it is.
  long get_AID(long* plLen, BSTR* pbsAID);
  // The search label (null: ERR_INVALID_PARAMETER).
  long put_Label(BSTR bsLabel);
  long get_Label(BSTR* pbsLabel);

  // The next PIN after position *plIndex (0: from the start) that meets every
  // criterion: its position and handle (which becomes current).
  // ERR_INVALID_CRITERIA: no criteria, or a criterion without its value;
  // ERR_NO_OBJ_FOUND: no further PIN.
  long Find(long* plIndex, DWORD* phObj);

  // ---- PIN operations on the current PIN ----
  // Verifies the PIN. Null or empty: on a PIN-pad reader ("OMNIKEY CardMan
  // 3821...") the pad collects it (no PIN-pad library: ERR_NOT_SUPPORTED), on
  // another reader VERIFY goes without data (the card answers the tries left).
  // A failure forgets the token's secure-authentication PIN; verifying the
  // secure-authentication PIN keeps it for the keys it guards.
  long Verify(BSTR bsPin);
  // Changes the PIN to the given one (the old one verified before): -7 on any
  // failure.
  long Change(BSTR bsPin);
  // Verifies the PIN hUnblock (the PUK) with unblockValue, resets the current
  // PIN's retry counter and, when newValue is given, changes the PIN to it. The
  // first failure: the PUK's card answer, else -2 (reset or change refused).
  long Unblock(long hUnblock, BSTR bsUnblockValue, BSTR bsNewValue);

  // The PIN dialog for the current PIN: 1 when the PIN or its slot is unknown,
  // else 0 with *plResult LOGIN_CANCELLED or LOGIN_PIN_ENTERED (*pbsPin then
  // holds the typed text) and *pnUnblock the state of "unblock pin" (set: the
  // text is the PUK).
  long ShowLogin(long hwnd, int* pnUnblock, BSTR* pbsPin, long* plResult);
  // The dialog itself, titled with pinName, showing "<reader> \ <token label>".
  static long ShowLogin(HWND hwnd, const char* pinName, const char* readerName, const char* tokenLabel,
                        int* pnUnblock, BSTR* pbsPin, long* plResult);
  // Fingerprint verification on the card: not available in this version
  // (ERR_NOT_SUPPORTED; 1 when the PIN or its slot is unknown). Never success.
  long ShowLoginEx(int n, BSTR* pbs, int m);

  // ---- members of the current PIN ----
  long get_MinLen(long* plLen);
  long get_MaxLen(long* plLen);
  // Accepted and ignored (the lengths come from the card directory).
  long put_MinLen(long lLen);
  long put_MaxLen(long lLen);
  long get_InitState(BOOL* pbInit);
  // Marks the PIN initialised (n != 0) or not set yet (0: a token reset leaves
  // the user PIN at its transport value until the officer sets it).
  long set_InitState(int n);
  long get_Bio(BOOL* pbBio);
  // The PIN's attribute store; SetAttribute writes the card directory at once.
  long GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue);
  long SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen);

  // Forgets the secure-authentication PIN kept for the token of hSlot (a
  // logout). 0, or ERR_NO_SLOT_FOUND for an unknown slot.
  static long ForgetSecAuthPin(DWORD hSlot);

 private:
  DWORD m_hObj = 0;
  DWORD m_hSlot = 0;
  DWORD m_tFindCriteria = 0;
  std::vector<BYTE> m_pbsAID;
  bool m_bLabel = false;  // put_Label was called
  std::string m_szLabel;
};

// The PIN entry dialog: one request to the prompt program. The typed PIN is
// kept in a wiping buffer until taken or until the dialog goes.
class VEXA_API CVerify {
 public:
  enum tRESULT : int { RESULT_FAILED = -1, RESULT_OK = 1, RESULT_CANCEL = 2 };

  // Null texts count as empty. unblock: the caller's "unblock pin" flag (its
  // state starts the check box and receives the box's state); enableUnblock:
  // the check box can be used.
  CVerify(const char* pinName, const char* readerName, const char* tokenLabel, int& unblock, int enableUnblock,
          void* parent = nullptr);
  ~CVerify();
  CVerify(const CVerify&) = delete;
  CVerify& operator=(const CVerify&) = delete;

  // Shows the dialog and waits: RESULT_OK (a PIN entered), RESULT_CANCEL
  // (cancelled, or no prompt program). Holds no engine lock.
  int DoModal();
  // The PIN typed (system string, one unit per character); null out:
  // ERR_INVALID_PARAMETER; nothing typed: *pbsPin null and ERR_NO_OBJ_FOUND.
  // The dialog's own copy is wiped.
  long TakePin(BSTR* pbsPin);

 private:
  std::string m_szPinName;
  std::string m_szInfo;
  int* m_pUnblock;
  int m_nEnableUnblock;
  vexa::SecureString m_szPin;
};
