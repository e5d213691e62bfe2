// The engine's private key interface: RSA key pairs on the cards (objects of
// type 6, handles from the same process-wide counter as certificates, data
// objects and 3DES keys), kept in their own process-wide collection. Each
// CPrivateObjs is a small client-side record (criteria, slot, current handle);
// any number may exist at once.
//
// Results: 0 or a negative kernel status code (status.h); card errors arrive
// as negated status words. No method throws (ERR_MEMORY). Every method traces
// "IN  -> CPrivateObjs::<method>" and "OUT -> CPrivateObjs::<method>".
//
// Byte strings (moduli, exponents, CRT values, data, attribute keys and
// values, labels) cross as wide byte buffers: one 16-bit unit per byte. Results
// are system strings the caller frees with SysFreeString.
//
// Key states: 1 new, 2 key pair, 4 private part only, 16 public part only,
// 8 destroyed. Methods on "the current key" look the current handle up
// (put_hHandle, the last Find or creation): ERR_NO_OBJ_FOUND when absent.
#pragma once

#include <memory>
#include <vector>

#include "vexa/kernel/objs.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::keys {
struct GenerationJob;
}

class VEXA_API CPrivateObjs : public CObjsFind {
 public:
  enum tSTATE : DWORD { STATE_NEW = 1, STATE_KEY_PAIR = 2, STATE_PRIVATE = 4, STATE_DESTROYED = 8, STATE_PUBLIC = 16 };
  enum tKEY_TYPE : DWORD { TYPE_RSA_PBK = 2, TYPE_RSA_PVK = 4 };
  // UseKey flags.
  enum tUSE : DWORD { USE_SIGN = 1, USE_DECIPHER = 2, USE_PUBLIC_1 = 4, USE_PUBLIC_2 = 8 };
  // Destroy parts.
  enum tDESTROY : long { DESTROY_PUBLIC = 0x02, DESTROY_PRIVATE = 0x04 };

  CPrivateObjs();
  // Waits for a background generation this interface started.
  ~CPrivateObjs();
  CPrivateObjs(const CPrivateObjs&) = delete;
  CPrivateObjs& operator=(const CPrivateObjs&) = delete;

  // Set before SetPbk: the public key goes into a new public-only key object
  // (usage 3) of the interface's slot; cleared by that SetPbk.
  BOOL m_bOnlyPublic = FALSE;

  // ---- client-side members ----
  long put_AID(const WCHAR* pAID, long lLen);
  long get_AID(long* plLen, BSTR* pbsAID);
  long put_SlotHandle(DWORD hSlot);
  long get_SlotHandle(DWORD* phSlot);
  long put_hHandle(DWORD hObj);
  long get_hHandle(DWORD* phObj);
  // A value with FIND_BY_ID set is kept as FIND_BY_ID alone.
  long put_FindCriteria(DWORD dwCriteria);
  long get_FindCriteria(DWORD* pdwCriteria);
  long put_State(DWORD dwState);
  long put_Usage(BYTE bUsage);
  // The key type FIND_BY_TYPE compares.
  long put_Type(DWORD dwType);
  long put_Size(long lSize);
  // The search label of FIND_BY_LABEL (null or empty clears it).
  long put_Label(const WCHAR* pLabel, long lLen);

  // Criteria FIND_BY_ID, FIND_BY_AID, FIND_BY_SLOT, FIND_BY_TYPE (key type),
  // FIND_BY_USAGE (key usage), FIND_BY_LABEL. The next key after position
  // *plIndex; its handle becomes current. ERR_INVALID_CRITERIA, ERR_NO_OBJ_FOUND.
  long Find(long* plIndex, DWORD* phObj);
  long IsValidHandle(DWORD hObj);

  // ---- creation ----
  // A new key on the token of hSlot (the interface's slot when set: another is
  // ERR_INVALID_CRITERIA) with its pair generated now (on the card, or in
  // software with "SoftKeyGen"). Failures: ERR_NO_SLOT_FOUND, ERR_INVALID_PARAMETER
  // (secure-auth asked on a token without a secure-authentication PIN),
  // ERR_GENERATE (nothing is left on the card or in the collection).
  long GenerateEx(DWORD hSlot, BYTE bUsage, DWORD dwModulusBits, BOOL bSecAuth, DWORD* phObj);
  // A pair for the current key (not a pair already: ERR_STATE; a usage that
  // shares no bit with the key's: ERR_KEY_USAGE).
  long Generate(BYTE bUsage);
  // The same on a background thread. The new key is current and in the
  // collection (state 1) while the thread runs. A second begin while one runs:
  // ERR_BUSY. The end calls wait at most 2 s: ERR_BUSY while it still runs,
  // else the generation's result.
  long begin_GenerateEx(DWORD hSlot, BYTE bUsage, const WCHAR* pExponent, long lExpLen, DWORD dwModulusBits,
                        BOOL bSecAuth);
  long end_GenerateEx(long lReserved, DWORD* phObj);
  long begin_Generate(long lUsage, const WCHAR* pExponent, long lExpLen);
  long end_Generate(long lReserved);

  // ---- import ----
  // A private key as modulus and exponents (leading zero octets of the
  // modulus are stripped; an empty one is ERR_INVALID_PARAMETER).
  long SetPvk(const WCHAR* pModulus, long lModLen, const WCHAR* pPrivExp, long lPrivLen, const WCHAR* pPubExp,
              long lPubLen);
  long SetPvkEx(DWORD hSlot, BYTE bUsage, const WCHAR* pModulus, long lModLen, const WCHAR* pPrivExp, long lPrivLen,
                const WCHAR* pPubExp, long lPubLen, DWORD* phObj);
  // A private key as seven parts: modulus, public exponent, p, q, dp, dq, qinv.
  long SetPvkRsa2(const WCHAR* pModulus, long lModLen, const WCHAR* pPubExp, long lPubLen, const WCHAR* pP, long lPLen,
                  const WCHAR* pQ, long lQLen, const WCHAR* pDP, long lDPLen, const WCHAR* pDQ, long lDQLen,
                  const WCHAR* pQInv, long lQInvLen);
  long SetPvkExRsa2(DWORD hSlot, BYTE bUsage, const WCHAR* pModulus, long lModLen, const WCHAR* pPubExp, long lPubLen,
                    const WCHAR* pP, long lPLen, const WCHAR* pQ, long lQLen, const WCHAR* pDP, long lDPLen,
                    const WCHAR* pDQ, long lDQLen, const WCHAR* pQInv, long lQInvLen, DWORD* phObj);
  // A public key alone (see m_bOnlyPublic).
  long SetPbk(const WCHAR* pModulus, long lModLen, const WCHAR* pExponent, long lExpLen, DWORD* phObj);

  // ---- use ----
  // flags 1 signature (PKCS #1 type 1 over the input, a DigestInfo), 2
  // decipherment, 0x81 a signature form (private key); 4 and 8 public-key
  // operations. A key guarded by the secure-authentication PIN has that PIN
  // verified first (no key operation when it fails).
  long UseKey(DWORD dwFlags, const WCHAR* pIn, long lInLen, long* plOutLen, BSTR* pbsOut);
  // Accepted and ignored: the PIN is verified inside UseKey.
  long VerifySecAuthPin(const WCHAR* pPin, long lLen);

  // ---- the current key ----
  // Public values (read back from the card once, then cached); a key without
  // the part: ERR_STATE.
  long GetPvkModule(long* plLen, BSTR* pbsModulus);
  long GetPbkModule(long* plLen, BSTR* pbsModulus);
  long GetPbkExponent(long* plLen, BSTR* pbsExponent);
  long get_ModulusBits(DWORD* pdwBits);
  // modulus bits / 8 * 2 + 14.
  long get_Size(long* plSize);
  long get_Type(DWORD* pdwType);
  long get_Usage(BYTE* pbUsage);
  long get_State(DWORD* pdwState);
  long IsSecAuthProtected(BOOL* pbFlag);
  long get_SecAuthLabel(long* plLen, BSTR* pbsLabel);
  // The label of the token's secure-authentication PIN (the interface's slot).
  long get_SecAuthLabelEx(long* plLen, BSTR* pbsLabel);
  long IsAutomaticDSI(BYTE bDSI, BOOL* pbFlag);
  long GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue);
  long SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen);
  long DelAttribute(const WCHAR* pKey, long lKeyLen);
  // Write the key's entry to the directory (ERR_SERIALIZE when that fails).
  long FlushAttributes();
  long Flush();
  long Cache(BOOL bCache);
  // Removes the private part (0x04) and/or the public part (0x02): every
  // component of the private key is overwritten at its full length, and the
  // key's folder goes with its last part. 0 only when every step succeeded.
  long Destroy(long lDestroyType);
  long get_SlotName(long* plLen, BSTR* pbsName);

 private:
  long StartGeneration(bool newKey, DWORD hSlot, BYTE bUsage, const WCHAR* pExponent, long lExpLen,
                       DWORD dwModulusBits, BOOL bSecAuth);
  long EndGeneration(DWORD* phObj);

  DWORD m_tFindCriteria = 0;
  DWORD m_hSlot = 0;
  DWORD m_hHandle = 0;
  DWORD m_dwState = 0;
  BYTE m_bUsage = 0;
  DWORD m_dwType = 0;
  long m_lSize = 0;
  std::vector<BYTE> m_pbsAID;
  std::vector<BYTE> m_pbsLabel;
  DWORD m_tExtraCriteria = 0;  // ORed into every Find while a search label is set
  // The last background generation this interface started.
  std::shared_ptr<vexa::kernel::keys::GenerationJob> m_pGeneration;
};
