// The engine's object interfaces: the collection of certificates, data objects
// and 3DES keys (CObjs), and the interfaces of each kind (CrtX509, DataObj,
// Des3). Each is a small client-side record (criteria, slot handle, current
// handle); any number may exist at once and all share the one process-wide
// collection behind them. An object is named by its handle: a number from the
// process-wide counter (from 1, never reused; a directory reload of the same
// card keeps every handle).
//
// Results: 0 or a negative kernel status code (status.h); card errors arrive
// as negated status words. No method throws (ERR_MEMORY). Every method traces
// "IN  -> <Class>::<method>" and "OUT -> <Class>::<method>" at level 1.
//
// Byte strings (attribute keys and values, AIDs, labels, contents, key values)
// cross as wide byte buffers: one 16-bit unit per byte, the length counting
// units. A unit that is no byte gives ERR_MEMORY. Results are system strings
// the caller frees with SysFreeString.
//
// Methods on "the current object" look the current handle (put_hHandle, or the
// last Create or Find) up in the collection: ERR_NO_OBJ_FOUND when it is not
// there, or when the object's slot no longer holds the same card.
#pragma once

#include <string>
#include <vector>

#include "vexa/kernel/status.h"
#include "vexa/platform/export.h"
#include "vexa/platform/wintypes.h"

// Find criteria (m_tFindCriteria bits; every set bit must hold).
struct CObjsFind {
  enum tFIND_CRITERIA : DWORD {
    FIND_BY_AID = 0x0001,           // token objects of the AID criterion (put_AID)
    FIND_BY_ID = 0x0004,            // the object of the current handle; alone
    FIND_BY_SLOT = 0x0008,          // token objects of the slot (put_SlotHandle)
    FIND_BY_USAGE = 0x0010,         // private keys of a usage
    FIND_BY_TYPE = 0x0020,          // CObjs: objects of a type (put_Type)
    FIND_TOKEN_OBJECTS = 0x0040,    // CObjs: any token object
    FIND_SESSION_BY_SLOT = 0x0200,  // certificates, 3DES keys: session objects of the slot
    FIND_BY_LABEL = 0x0400,         // token objects whose CKA_LABEL (or CKA_ID) is the search label
  };
};

class VEXA_API CObjs : public CObjsFind {
 public:
  // Object types (put_Type, get_Type).
  enum tTYPE : DWORD { TYPE_PRIVATE_KEY = 6, TYPE_CERTIFICATE = 8, TYPE_DATA = 16, TYPE_DES3 = 64 };

  CObjs();
  ~CObjs();
  CObjs(const CObjs&) = delete;
  CObjs& operator=(const CObjs&) = delete;

  // A value with FIND_BY_ID set is kept as FIND_BY_ID alone.
  long put_FindCriteria(DWORD dwCriteria);
  long get_FindCriteria(DWORD* pdwCriteria);
  long put_SlotHandle(DWORD hSlot);
  long get_SlotHandle(DWORD* phSlot);
  long put_Type(DWORD dwType);
  long put_hHandle(DWORD hObj);
  long get_hHandle(DWORD* phObj);
  // The AID criterion; null or empty clears it.
  long put_AID(const WCHAR* pAID, long lLen);
  // The AID criterion as a system string; *plLen is left as it is.
  long get_AID(long* plLen, BSTR* pbsAID);

  // The next object after position *plIndex (0: from the start) that meets
  // every criterion; its position and handle (which becomes current).
  // ERR_INVALID_CRITERIA: no criteria, or a criterion without its value.
  // ERR_NO_OBJ_FOUND: no further object.
  long Find(long* plIndex, DWORD* phObj);
  // 0 when hObj is in the collection, else ERR_NO_OBJ_FOUND.
  long IsValidHandle(DWORD hObj);
  // Type of the current object.
  long get_Type(DWORD* pdwType);

  // Certificates / data objects in the collection.
  static long GetCertsCount();
  static long GetDataCount();

 private:
  DWORD m_tFindCriteria = 0;
  DWORD m_hSlot = 0;
  DWORD m_dwType = 0;
  DWORD m_hHandle = 0;
  std::vector<BYTE> m_pbsAID;
};

class VEXA_API CrtX509 : public CObjsFind {
 public:
  // Certificate states (get_State).
  enum tSTATE : DWORD { STATE_NEW = 1, STATE_ON_CARD = 2, STATE_DESTROYED = 8 };

  CrtX509();
  ~CrtX509();
  CrtX509(const CrtX509&) = delete;
  CrtX509& operator=(const CrtX509&) = delete;

  // Writes a new certificate file on the token of hSlot (the interface's slot
  // when it has one: another hSlot is ERR_INVALID_CRITERIA) with the given
  // usage, protected when bPrivate, and tells the certificate monitor. The new
  // handle becomes current. ERR_NO_SLOT_FOUND for an unknown slot (the current
  // handle is left as it was). A failure leaves no object and no file.
  long Create(const WCHAR* pContents, long lLen, DWORD hSlot, BYTE bUsage, BOOL bPrivate, DWORD* phObj);
  // Writes the contents of a certificate that has none yet (ERR_STATE).
  long Write(const WCHAR* pContents, long lLen);
  // The contents (ERR_STATE unless on the card); cached after the first read.
  long Read(long* plLen, BSTR* pbsContents);
  // Brings the directory up to date and leaves cached mode.
  long Flush();
  // Cached mode: Write and Destroy leave the directory to the next Flush.
  long Cache(BOOL bCache);
  // Deletes the certificate file (ERR_STATE unless on the card), then tells
  // the monitor.
  long Destroy();
  long GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue);
  long SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen);
  long DelAttribute(const WCHAR* pKey, long lKeyLen);
  // As CObjs::Find over certificates.
  long Find(long* plIndex, DWORD* phObj);
  long get_State(DWORD* pdwState);
  long get_Usage(BYTE* pbUsage);
  // Length of the contents plus 16.
  long get_Size(long* plSize);
  // Reader name of the current object's slot.
  long get_SlotName(long* plLen, BSTR* pbsName);
  // The search label of FIND_BY_LABEL (replaces the previous one; null or
  // empty clears it). While set, every Find also asks FIND_BY_LABEL.
  long put_Label(const WCHAR* pLabel, long lLen);
  long put_AID(const WCHAR* pAID, long lLen);
  long put_FindCriteria(DWORD dwCriteria);
  long get_FindCriteria(DWORD* pdwCriteria);
  long put_SlotHandle(DWORD hSlot);
  long put_hHandle(DWORD hObj);
  long get_hHandle(DWORD* phObj);

 private:
  DWORD m_tFindCriteria = 0;
  DWORD m_hSlot = 0;
  DWORD m_hHandle = 0;
  std::vector<BYTE> m_pbsAID;
  DWORD m_tExtraCriteria = 0;  // ORed into every Find
  std::vector<BYTE> m_pbsLabel;
};

class VEXA_API DataObj : public CObjsFind {
 public:
  // Access class bit: the file is protected by the PIN named by the security label.
  enum tTIPOLOGIA : BYTE { TIPOLOGIA_PIN_PROTECTED = 0x04 };

  DataObj();
  ~DataObj();
  DataObj(const DataObj&) = delete;
  DataObj& operator=(const DataObj&) = delete;

  // Makes a data file with the contents on the token of the interface's slot,
  // in the application of its AID, with the access class, label and security
  // label set before. ERR_INVALID_PARAMETER without AID or slot, or PIN-protected
  // without security label; ERR_NO_SLOT_FOUND for an unknown slot (current
  // handle unchanged); -1 without a directory for the AID. The new handle
  // becomes current. A failure leaves no object and no file.
  long Create(const WCHAR* pContents, long lLen);
  long Write(const WCHAR* pContents, long lLen);
  long Read(long* plLen, BSTR* pbsContents);
  long Flush();
  long Cache(BOOL bCache);
  // Deletes the data file (a file already gone counts as deleted); on failure
  // the object stays under its handle.
  long Destroy();
  long GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue);
  long SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen);
  long DelAttribute(const WCHAR* pKey, long lKeyLen);
  long get_Size(long* plSize);
  // The current object's label, access class and security label.
  long get_Label(long* plLen, BSTR* pbsLabel);
  long get_Tipologia(BYTE* pbTipologia);
  long get_SecurityLabel(BSTR* pbsLabel);
  // For Create (the label also for Flush of a version-1 directory).
  long put_AID(const WCHAR* pAID, long lLen);
  long put_Label(const WCHAR* pLabel, long lLen);
  long put_Tipologia(BYTE bTipologia);
  long put_SecurityLabel(BSTR bsLabel);
  long put_FindCriteria(DWORD dwCriteria);
  long get_FindCriteria(DWORD* pdwCriteria);
  long put_SlotHandle(DWORD hSlot);
  long put_hHandle(DWORD hObj);
  long get_hHandle(DWORD* phObj);

 private:
  DWORD m_tFindCriteria = 0;
  DWORD m_hSlot = 0;
  DWORD m_hHandle = 0;
  std::vector<BYTE> m_pbsAID;
  BYTE m_bTipologia = 0;
  std::string m_szSecurityLabel;
  std::vector<BYTE> m_pbsLabel;
};

class VEXA_API Des3 : public CObjsFind {
 public:
  enum tSTATE : DWORD { STATE_NEW = 1, STATE_ON_CARD = 2, STATE_DESTROYED = 8 };

  Des3();
  ~Des3();
  Des3(const Des3&) = delete;
  Des3& operator=(const Des3&) = delete;

  // Stores the key value (none: the card's token makes one) as a 3DES key on
  // the token of hSlot; slot rules as CrtX509::Create.
  long Create(const WCHAR* pKey, long lLen, DWORD hSlot, BYTE bUsage, BOOL bPrivate, DWORD* phObj);
  // 3DES encipher / decipher of at most 255 bytes on the card. *plOutLen is the
  // capacity of pOut in units on entry and the count written on return; a
  // capacity below the result is ERR_INVALID_PARAMETER with nothing written
  // and *plOutLen set to the length needed.
  long Encrypt(const WCHAR* pIn, long lInLen, WCHAR* pOut, long* plOutLen);
  long Decrypt(const WCHAR* pIn, long lInLen, WCHAR* pOut, long* plOutLen);
  long Flush();
  long Destroy();
  long GetAttribute(const WCHAR* pKey, long lKeyLen, long* plValueLen, BSTR* pbsValue);
  long SetAttribute(const WCHAR* pKey, long lKeyLen, const WCHAR* pValue, long lValueLen);
  long DelAttribute(const WCHAR* pKey, long lKeyLen);
  long Find(long* plIndex, DWORD* phObj);
  long get_State(DWORD* pdwState);
  long get_Usage(BYTE* pbUsage);
  // 46 for any key.
  long get_Size(long* plSize);
  long get_SlotName(long* plLen, BSTR* pbsName);
  long put_Label(const WCHAR* pLabel, long lLen);
  long put_AID(const WCHAR* pAID, long lLen);
  long put_FindCriteria(DWORD dwCriteria);
  long get_FindCriteria(DWORD* pdwCriteria);
  long put_SlotHandle(DWORD hSlot);
  long put_hHandle(DWORD hObj);
  long get_hHandle(DWORD* phObj);

 private:
  DWORD m_tFindCriteria = 0;
  DWORD m_hSlot = 0;
  DWORD m_hHandle = 0;
  std::vector<BYTE> m_pbsAID;
  std::vector<BYTE> m_pbsLabel;
};
