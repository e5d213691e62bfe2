// CToken: the engine's model of one card in one reader. A slot creates it when
// a card is seen and deletes it when the card goes. It owns the card command
// object, connects to the card, keeps the card OS version for the connection
// and selects the card application.
//
// Results are 0, a kernel code, or a card / PC/SC code passed through
// ToKernelStatus (a status word arrives negated, a PC/SC error unchanged).
// A token is used under its slot's lock: a client reaches it only inside
// CSlots::WithToken, and neither the token nor its card session may be kept
// past that call. Multi-command card work runs inside a card transaction
// (LockSC / UnlockSC) so that other processes do not interleave commands.
//
// The exported methods let no exception out (ERR_MEMORY). The ones marked
// VEXA_TOKEN_INTERNAL serve the engine's own classes and are not exported.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vexa/card/tavrix_m410.h"
#include "vexa/platform/export.h"
#include "vexa/platform/globaldata.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

// A method of an exported class that stays inside the engine.
#define VEXA_TOKEN_INTERNAL [[gnu::visibility("hidden")]]

class VEXA_API CToken {
 public:
  // Card OS version codes kept by the version checks (0 = not yet known).
  enum tVERSION : int {
    V_UNKNOWN = 0,
    V_M40 = 1,
    V_M401 = 2,
    V_M401A = 3,
    V_M410 = 10,
    V_M420 = 20,
    V_M42B = 43,
    V_M440 = 64,
  };
  // Size of the per-reader shared block: its header (see SharedHeader) and the
  // largest directory a card file can hold (a 16-bit file size).
  static constexpr DWORD kSharedHeaderSize = 320;
  static constexpr DWORD kSharedBlockSize = 4 + kSharedHeaderSize + 0xFFFF;
  // The largest directory or certificate that a compressed file inflates into.
  static constexpr DWORD kInflateLimit = 4096;

  // One attached application: its AID, the directory path, the directory bytes
  // as last read or written (inflated), the form found on the card and the
  // modified flag. The directory layer keeps its own object beside it.
  struct AppRecord {
    std::vector<BYTE> aid;
    std::vector<BYTE> path;
    std::vector<BYTE> bytes;
    bool compressed = false;
    bool modified = false;
  };

  // Where an object lives: its own AID and path, else its list's, else the
  // token's current AID and no path.
  struct Location {
    std::span<const BYTE> objAid, objPath, listAid, listPath;
  };

  // Creates the card object and the shared block "API24_" + reader name.
  CToken(DWORD hSlot, std::string readerName);
  // Disconnects when connected and releases the context.
  virtual ~CToken();
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  // Establishes the context (-1 when none can be had) and connects to the reader
  // in shared mode. SCARD_W_REMOVED_CARD means the reader is empty.
  long OpenToken();
  // Drops the application records and the attribute store, disconnects and
  // releases the context. The directory layer's close hook writes its pending
  // directories first (bFlag TRUE: the card left, no box). uid: the UID the
  // slot read.
  long CloseToken(std::span<const BYTE> uid, BOOL bFlag);

  // Finds the card OS version (the checks in the order M3, M4.0 ... M4.40);
  // ERR_GENERIC for a card that answers none of them or a failing query.
  VEXA_TOKEN_INTERNAL long DetectVersion();
  // Remembers aid as the current AID (empty: the configured "AID") and selects
  // it by DF name.
  long SelectAID(std::span<const BYTE> aid = {});
  // Attaches to the application: selects the AID. A directory path needs the
  // directory layer: ERR_NOT_SUPPORTED until it is there.
  long AttachAID(std::span<const BYTE> aid, std::span<const BYTE> gdoPath);
  // A 2-byte path is absolute exactly when it is 3F 00, a longer one when
  // bAbsolute says so: SELECT mode 8 when absolute, else mode 9.
  long SelectFolder(std::span<const BYTE> path, BOOL bAbsolute);
  // Selects an object's folder under the card transaction (version-2 layout).
  VEXA_TOKEN_INTERNAL long SelectLocation(const Location& loc);
  // Selects a key's folder keyId in its location (the location's folder, then
  // keyId in it unless the location's path ends with it), with the result of
  // SelectLocation and SelectFolder(keyId) but in one SELECT by path from the
  // MF once the application's place under the MF is known. The place is
  // learnt once per token from the card's control parameters (the first use
  // costs one selection more); an application that is not right under the
  // MF, or an absolute path, keeps the two selections, and a folder the path
  // does not reach is looked for with them. The card's current folder is
  // never assumed: other applications use the card between transactions.
  VEXA_TOKEN_INTERNAL long SelectKeyFolder(const Location& loc, const BYTE keyId[2]);

  // Free identifiers. The caller's create callback gets each candidate whose
  // SELECT answered 6A82 (only that answer means free); a create that answers
  // 6A89 (exists) moves on, any other failure ends the search with it. The end
  // of the range is ERR_CREATE_DF. fid receives the identifier created.
  //   EFs: 00 00 upwards (SELECT mode 2); key DFs: 00 01 upwards (mode 1, the
  //   parent re-selected with mode 3 after each hit); 3DES DFs: 00 01 .. 00 FF.
  enum class FreeKind { EF, KeyDF, Des3DF };
  VEXA_TOKEN_INTERNAL long CreateAtFreeId(FreeKind kind, BYTE fid[2],
                                          const std::function<LONG(const BYTE* fid)>& create);

  // ---- the directory file ----
  // Reads the directory (AID selected when given; path mode 9 with an AID, else
  // mode 8) with the fewest READ BINARY the answer size allows, inflates it when
  // it was stored compressed, stores it in the shared block and adds the record.
  long LoadObj(std::span<const BYTE> gdoPath, std::span<const BYTE> aid);
  // Adds the record from given directory bytes (the shared block's).
  long LoadObjEx(std::span<const BYTE> bytes, std::span<const BYTE> gdoPath, std::span<const BYTE> aid);
  // Writes the directory: 0x6A84 (negated) when the bytes actually written do
  // not fit the file less 5 bytes, or a compressed form over kInflateLimit;
  // else VERIFY of the directory-write PIN and UPDATE BINARY from offset 0.
  long SaveGDO(std::span<const BYTE> aid, std::span<const BYTE> gdoPath, std::span<const BYTE> bytes);
  // Reconnects and writes only when the card's UID is uid; another card:
  // SCARD_E_UNKNOWN_CARD, nothing written.
  long RestoreGDO(std::span<const BYTE> aid, std::span<const BYTE> gdoPath, std::span<const BYTE> bytes,
                  std::span<const BYTE> uid);
  // RestoreGDO of a directory another token of this reader loaded (this one
  // has no record of it): the file gets the form that token found, compressed
  // (1) or not (0), not this token's guess.
  VEXA_TOKEN_INTERNAL long RestoreGDOForm(std::span<const BYTE> aid, std::span<const BYTE> gdoPath,
                                          std::span<const BYTE> bytes, std::span<const BYTE> uid, int compressed);
  // The directory layer's hook: builds its directory object from a record that
  // is about to be added (0, or an error that keeps the record out). Until one
  // is installed, AttachAID with a directory path answers ERR_NOT_SUPPORTED.
  using DirectoryHook = std::function<long(CToken&, AppRecord&)>;
  VEXA_TOKEN_INTERNAL static void SetDirectoryHook(DirectoryHook hook);
  // The directory layer's close hook: called as the token closes (CloseToken,
  // or its destruction without one) to write back what its directories still
  // have pending; removed: the card left (no box is shown).
  using CloseHook = std::function<void(CToken&, bool removed)>;
  VEXA_TOKEN_INTERNAL static void SetCloseHook(CloseHook hook);
  // The loaded application record for aid (nullptr when none).
  VEXA_TOKEN_INTERNAL AppRecord* FindRecord(std::span<const BYTE> aid);
  // The directory bytes of this card in the shared block, when its header
  // names this card's UID, aid and path; false otherwise.
  VEXA_TOKEN_INTERNAL bool TakeShared(std::span<const BYTE> uid, std::span<const BYTE> aid,
                                      std::span<const BYTE> path, std::vector<BYTE>& bytes,
                                      bool* pbCompressed = nullptr);

  // ---- PINs ----
  // VERIFY; reference 0x10 with a text shorter than 8 bytes is padded with FF.
  long Verify(BYTE bRef, std::span<const BYTE> pin, const SMFLAGS* pSM = nullptr);
  // PIN-pad VERIFY, then reconnect (the VERIFY result is returned).
  long VerifyPinPadOn(BYTE bRef);
  // CHANGE REFERENCE DATA with P1 01 (the text as the caller arranged it).
  long ChangePin(BYTE bRef, std::span<const BYTE> data, const SMFLAGS* pSM = nullptr);
  long ResetRetryCounter(BYTE bRef, const SMFLAGS* pSM = nullptr);
  // The secondary-authentication PIN text (wiped on clear, close and removal).
  VEXA_TOKEN_INTERNAL void SetSecAuthPin(std::span<const BYTE> pin);
  VEXA_TOKEN_INTERNAL void ClearSecAuthPin() noexcept;
  VEXA_TOKEN_INTERNAL bool HasSecAuthPin() const noexcept { return !m_SecAuthPin.empty(); }
  // VERIFY of the secondary-authentication reference with the kept text; a
  // failure clears the text.
  VEXA_TOKEN_INTERNAL long VerifySecAuth();

  // ---- RSA keys ----
  // Key type flags.
  static constexpr DWORD KEY_PUBLIC = 0x02, KEY_PRIVATE = 0x04, KEY_DES3 = 0x40;
  // The key pair's folder in the current folder: ERR_CREATE_DF on failure.
  long CreateRSADF(const BYTE keyId[2], DWORD bits, BOOL bSecAuth);
  // The public-key record file of 300 bytes (KEY_PUBLIC only; ERR_FILE_EXISTS, ERR_KEY_TYPE).
  long CreateKey(const BYTE keyId[2], DWORD type);
  // KEY_PUBLIC: the public-key EF in the key folder; KEY_PRIVATE: the private-key
  // object (reference keyId[1]); *pbAlgo receives its algorithm byte.
  long CreateKeyEx(const BYTE keyId[2], BYTE* pbAlgo, DWORD type, DWORD bits, DWORD usage, BOOL bSecAuth);
  // As CreateKeyEx; keys over 1024 bits on M4.10 and later get the five CRT parts.
  long CreateKeyExRsa2(const BYTE keyId[2], BYTE* pbAlgo, DWORD type, DWORD bits, DWORD usage, BOOL bSecAuth,
                       const std::array<std::span<const BYTE>, 5>& comps);
  // Folder, private object, public EF, then GENERATE KEY PAIR on the card.
  long GenerateKeyEx(const BYTE keyId[2], DWORD bits, DWORD usage, std::span<const BYTE> exponent, BOOL bSecAuth,
                     BYTE* pbAlgo = nullptr);
  // The older form for a key folder whose private object exists: the public
  // record file is made again, then a 1024-bit pair is generated.
  long GenerateKey(const BYTE keyId[2], DWORD type, DWORD usage, std::span<const BYTE> exponent, BOOL bSecAuth);
  // KEY_PRIVATE: (modulus, private exponent); KEY_PUBLIC: (modulus, public exponent).
  long UpdateKey(const BYTE keyId[2], std::span<const BYTE> v1, std::span<const BYTE> v2, DWORD type);
  long DestroyKey(const BYTE keyId[2], DWORD type, DWORD len);
  // The public exponent from the public-key EF of the current key folder.
  long ReadPublicExponent(const BYTE keyId[2], std::vector<BYTE>& exponent);
  // algo 6: raw RSA (action 1 sign with PKCS #1 type 1, action 2 decipher and
  // remove type 2; action 0x40: no padding); 2: card-padded signature; 4.
  long UseKey(BYTE algo, DWORD action, DWORD type, DWORD usage, BYTE keyRef, DWORD keyLen,
              std::span<const BYTE> data, std::vector<BYTE>& out);

  // ---- 3DES keys ----
  // In the current application: a folder of 46 bytes at the first free
  // identifier 00 01 .. 00 FF (fid receives it) holding the key object
  // (reference fid[1]) with value, or with 24 random bytes and 8 zero bytes
  // (a failed random draw: ERR_GENERIC). The directory's 3DES list records fid.
  long CreateDes3Key(std::span<const BYTE> value, BYTE fid[2]);
  // *pdwLen: the capacity of pbOut on entry, the length on return; an answer
  // that does not fit is ERR_INVALID_PARAMETER with nothing written (*pdwLen
  // then holds the length needed).
  long EncryptDes3(BYTE env, BYTE keyRef, std::span<const BYTE> data, BYTE* pbOut, DWORD* pdwLen);
  long DecryptDes3(BYTE env, BYTE keyRef, std::span<const BYTE> data, BYTE* pbOut, DWORD* pdwLen);
  VEXA_TOKEN_INTERNAL DWORD Des3KeyCount() const noexcept { return m_dwDes3Count; }

  // ---- certificate and data files ----
  long WriteCertificate(const BYTE fid[2], std::span<const BYTE> cert, BOOL bProtected);
  long ReadCertificate(const BYTE fid[2], std::vector<BYTE>& cert);
  long WriteData(const BYTE fid[2], std::span<const BYTE> data, BOOL bProtected);
  long ReadData(const BYTE fid[2], std::vector<BYTE>& data);
  // 6A82 on SELECT: absent, 0. Else DELETE FILE.
  long DeleteFile(const BYTE fid[2]);
  // DELETE FILE; 6A82 counts as success.
  long DeleteDF(const BYTE fid[2]);
  long DestroyCertificate(const BYTE fid[2]);
  // Decreases the data-object counter (never below 0), then DeleteFile.
  long DestroyData(const BYTE fid[2]);
  VEXA_TOKEN_INTERNAL DWORD DataObjectCount() const noexcept { return m_dwDataCount; }
  VEXA_TOKEN_INTERNAL void SetDataObjectCount(DWORD n) noexcept { m_dwDataCount = n; }
  // The 7-byte card identifier (05 and six serial bytes).
  long GetUID(std::vector<BYTE>& uid);
  // The UID this connection last read (empty until read), without card access.
  VEXA_TOKEN_INTERNAL const std::vector<BYTE>& KnownUID() const noexcept { return m_UID; }
  // 1 when the card's ATR has that length and those bytes, else 0.
  long IsSameATR(std::span<const BYTE> atr);
  // len random bytes from the card (GET CHALLENGE); ERR_GENERIC on failure.
  long GetRandom(BYTE* pbBuf, DWORD len);
  // M4.20 family memory size: kilobytes (32 or 64) into *pdwKB; ERR_GENERIC.
  VEXA_TOKEN_INTERNAL long GetMemoryKB(DWORD* pdwKB);

  // The token attribute store: ordered keys, each with one value.
  // ERR_NO_ATTRIBUTE_FOUND for an absent key (or an empty key / value on set).
  long GetTokenAttribute(std::span<const BYTE> key, std::vector<BYTE>& value) const;
  long SetTokenAttribute(std::span<const BYTE> key, std::span<const BYTE> value);
  // The whole store, in order (the version-1 directory writes it back).
  VEXA_TOKEN_INTERNAL const std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>>& TokenAttributes()
      const noexcept {
    return m_Attributes;
  }

  // Version checks: *pbIs 1 when the card has that version, else 0. A known
  // version is answered from the cache (IsM420 also says yes for M4.2b); an
  // unknown one asks the card and caches a match (never M3). A failing query:
  // ERR_GENERIC.
  long IsM3(BOOL* pbIs);
  long IsM4(BOOL* pbIs);
  long IsM401(BOOL* pbIs);
  long IsM401a(BOOL* pbIs);
  long IsM410(BOOL* pbIs);
  long IsM420(BOOL* pbIs);
  long IsM42b(BOOL* pbIs);
  long IsM440(BOOL* pbIs);
  // (major, minor) of the card OS, asked once and kept; ERR_GENERIC.
  VEXA_TOKEN_INTERNAL long GetTokenVersion(long* plMajor, long* plMinor);

  bool IsConnected() const noexcept { return m_bConnected; }
  int TavrixVersion() const noexcept { return m_nTavrixVersion; }
  const std::string& ReaderName() const noexcept { return m_szReader; }
  DWORD SlotHandle() const noexcept { return m_hSlot; }
  // The secondary-authentication PIN reference (0 = none), set while the PIN
  // objects are loaded.
  BYTE SecAuthRef() const noexcept { return m_bSecAuthRef; }
  void SetSecAuthRef(BYTE ref) noexcept { m_bSecAuthRef = ref; }
  // The card's match-on-card capability.
  bool MocEnabled() const noexcept { return m_bMoc; }
  void SetMocEnabled(bool on) noexcept { m_bMoc = on; }
  // The card command object and the shared directory block: valid only while
  // the slot's lock is held (inside CSlots::WithToken for a client).
  CTavrixM410& Card() noexcept { return *m_pCard; }
  CGlobalData& SharedData() noexcept { return m_shData; }
  const std::vector<BYTE>& CurrentAID() const noexcept { return m_CurrentAID; }
  // Directory-file size and the size of the directory bytes last read or written.
  DWORD GdoFileSize() const noexcept { return m_dwGdoFileSize; }
  DWORD GdoSize() const noexcept { return m_dwGdoSize; }

 private:
  using CardCheck = LONG (CCardSM::*)();
  VEXA_TOKEN_INTERNAL long Check(int code, CardCheck check, bool cache, BOOL* pbIs);
  VEXA_TOKEN_INTERNAL long ReadEncoding(std::vector<BYTE>& out, DWORD limit);
  VEXA_TOKEN_INTERNAL long WriteFileEF(const BYTE fid[2], std::span<const BYTE> body, BOOL bProtected);
  // form: -1 the application record's, 0 plain, 1 compressed.
  VEXA_TOKEN_INTERNAL long SaveGDOLocked(std::span<const BYTE> aid, std::span<const BYTE> gdoPath,
                                         std::span<const BYTE> bytes, int form = -1);
  VEXA_TOKEN_INTERNAL void StoreShared(std::span<const BYTE> aid, std::span<const BYTE> path,
                                       std::span<const BYTE> bytes, bool compressed, bool bSaved);
  VEXA_TOKEN_INTERNAL long EnsureUID();
  VEXA_TOKEN_INTERNAL long AddRecord(std::span<const BYTE> aid, std::span<const BYTE> path,
                                     std::vector<BYTE> bytes, bool compressed);
  VEXA_TOKEN_INTERNAL bool IsM410OrLater();
  VEXA_TOKEN_INTERNAL long CreateKeyPart(const BYTE keyId[2], BYTE* pbAlgo, DWORD type, DWORD bits, DWORD usage,
                                         BOOL bSecAuth, const std::array<std::span<const BYTE>, 5>* comps);
  VEXA_TOKEN_INTERNAL long SendKeyData(BYTE ref, BYTE cls, std::span<const BYTE> block);
  // The AID SelectAID(aid) selects, made the current one (no card command);
  // nullptr when there is none (no aid and no configured one).
  VEXA_TOKEN_INTERNAL const std::vector<BYTE>* MakeCurrentAID(std::span<const BYTE> aid);
  // The path from the MF of the application aid (empty: not right under the
  // MF, or not known), kept from the card's answers; a PC/SC error only when
  // the card is gone.
  VEXA_TOKEN_INTERNAL long AppPathFromMF(const std::vector<BYTE>& aid, std::vector<BYTE>& path);

  // An application's place under the MF as the card answered it.
  struct AppPlace {
    std::vector<BYTE> aid;
    std::vector<BYTE> path;  // its file identifier from the MF; empty: not right under the MF
  };

  long m_lMajor = -1;                     // cached card OS version pair (-1: not asked)
  long m_lMinor = -1;
  CGlobalData m_shData;                   // "API24_" + reader name: directory bytes for other processes
  int m_nTavrixVersion = V_UNKNOWN;       // version code, 0 until a check matched
  BYTE m_bSecAuthRef = 0;                 // secondary-authentication PIN reference
  std::string m_szReader;                 // reader name
  bool m_bConnected = false;              // OpenToken connected
  bool m_bMoc = false;                    // match-on-card card
  DWORD m_hSlot;                          // the slot handle this token was made for
  std::unique_ptr<CTavrixM410> m_pCard;   // the card command object
  std::vector<BYTE> m_CurrentAID;         // current AID (empty until first selected)
  std::vector<BYTE> m_PreviousAID;        // AID selected before the current one
  std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>> m_Attributes;  // token attribute store
  std::vector<AppRecord> m_Records;       // attached applications
  std::vector<AppPlace> m_AppPlaces;      // applications' places under the MF, as learnt
  std::vector<BYTE> m_UID;                // the card's UID, read once per connection
  DWORD m_dwGdoFileSize = 0;              // size of the directory file
  DWORD m_dwGdoSize = 0;                  // size of the directory bytes last read or written
  DWORD m_dwDataCount = 0;                // data-object counter of the version-1 token section
  DWORD m_dwDes3Count = 0;                // 3DES key folders this token created
  vexa::SecureBytes m_SecAuthPin;              // secondary-authentication PIN text
  long m_lAttachMark = 0;                 // refresh mark at the last successful attach
  DWORD m_dwSharedGen = 0;                // save generation of the shared block this token knows
  bool m_bClosed = false;                 // CloseToken ran (the close hook was called)
};
