// What stands behind a PCCERT_CONTEXT: the parsed certificate (shared, never
// changed once made), its properties and, for a context taken from a store, the
// entry of the store it belongs to.
#pragma once
#include "cert/guard.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vexa::capicert {

using Bytes = std::vector<BYTE>;

// One parsed certificate: the encoding and the CERT_INFO over storage of its own.
// Made by ParseCertificate and never changed afterwards; shared by every
// context of the same certificate.
struct CertData {
  CertData() = default;
  CertData(const CertData&) = delete;
  CertData& operator=(const CertData&) = delete;

  Bytes der;
  CERT_INFO info{};
  std::array<BYTE, 20> sha1{};
  std::array<BYTE, 16> md5{};
  // Storage the pointers of info point into.
  Bytes serial, sigParams, issuer, subject, pkParams, publicKey, issuerUid, subjectUid;
  std::string sigOid, pkOid;
  std::vector<std::string> extOids;
  std::vector<Bytes> extValues;
  std::vector<CERT_EXTENSION> extensions;
};

// Parses a DER certificate (nothing may follow it). Throws CapiError
// CRYPT_E_ASN1_BADTAG for bytes that are not one.
std::shared_ptr<const CertData> ParseCertificate(std::span<const BYTE> der);

// Seconds since 1970 to FILETIME and back.
FILETIME UnixToFileTime(int64_t seconds) noexcept;
int64_t FileTimeToUnix(const FILETIME& ft) noexcept;

// The key-provider information as kept in memory and in a store's properties
// file. Provider parameters stay in memory only (they may hold a PIN).
struct KeyProvInfo {
  std::u16string container, provider;
  DWORD provType = 0, flags = 0, keySpec = 0;
  struct Param {
    DWORD param = 0, flags = 0;
    Bytes data;
  };
  std::vector<Param> params;
};

// The properties of one certificate.
struct Properties {
  bool hasKeyProvInfo = false;
  KeyProvInfo keyProvInfo;
  bool hasProvHandle = false;  // in memory only
  HCRYPTPROV provHandle = 0;
  bool releaseProvHandle = false;  // release it with the last reference
  std::map<DWORD, Bytes> blobs;    // other properties, by id, as given

  // The properties a store keeps in its file, as text (no handle, no provider
  // parameters), and back. Parse throws CapiError for a malformed text.
  std::string Serialize() const;
  static Properties Parse(std::string_view text);
  // Copies from other every property this one does not have.
  void Inherit(const Properties& other);
};

// Where a context taken from a store lives: the store writes property changes
// through to its copy.
class StoreLink {
 public:
  virtual ~StoreLink() = default;
  // persist false: only the in-memory provider handle changed (never written).
  virtual void PropertiesChanged(const std::string& entry, const Properties& props, bool persist) = 0;
  virtual HCERTSTORE Handle() const noexcept = 0;
};

// The allocation behind a PCCERT_CONTEXT (the context is its first member).
struct CertObject {
  CERT_CONTEXT ctx{};
  std::shared_ptr<const CertData> data;
  std::atomic<long> refs{1};
  std::mutex mutex;  // guards props
  Properties props;
  std::shared_ptr<StoreLink> store;  // null for a context in no store
  std::string entry;                 // the store's name of the entry
};

// Makes a context (one reference) and registers it as live.
CertObject* NewContext(std::shared_ptr<const CertData> data, Properties props,
                       std::shared_ptr<StoreLink> store = nullptr, std::string entry = {});
// The live context behind p, or nullptr when p is not one this library made
// (or was already released).
CertObject* FindContext(PCCERT_CONTEXT p) noexcept;
// The parsed certificate of any context: a live one's own, or, for a copy of a
// context structure made by the caller, parsed from its encoding.
std::shared_ptr<const CertData> DataOf(PCCERT_CONTEXT p);
// A copy of a context's properties (empty for a caller's copy).
Properties PropertiesOf(PCCERT_CONTEXT p);
// Drops one reference (the last frees the context).
void Release(CertObject* obj) noexcept;
// Number of live contexts that belong to the store link (for a checked close).
size_t LiveContextsOf(const StoreLink* link) noexcept;

}  // namespace vexa::capicert
