// The container and certificate functions the system's programs call by name.
// They run in the provider's frame (its lock, the "PropCert" handshake, the
// trace) but need no CryptoAPI context: each works on the engine's slots
// directly, found by reader name or walked in the engine's order (a card put
// back into its reader, and a reader beyond the ninth, are found like any other).
#include <PCSC/pcsclite.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "names/names_text.h"
#include "provider_state.h"
#include "vexa/card/card_session.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"
#include "vexa/services/wincert.h"
#include "vexa/vexamodule/certificates.h"

namespace vexa::csp::names {
namespace {

constexpr DWORD kCkaLabel = 0x003;
constexpr DWORD kCkaId = 0x102;
// The card's answer to reading a certificate it keeps behind the PIN.
constexpr long kSecurityNotSatisfied = -0x6982;
// More slots than any machine has readers: a walk never goes on for ever.
constexpr int kMaxSlots = 1024;

using Bytes = std::vector<BYTE>;

struct CertFree {
  void operator()(PCCERT_CONTEXT p) const noexcept { CertFreeCertificateContext(p); }
};
using UniqueCert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// Runs body in the provider frame; body's code, or E_OUTOFMEMORY when it threw
// (or the frame refused before running it).
template <class F>
long Named(const char* name, F&& body) noexcept {
  long result = static_cast<long>(E_OUTOFMEMORY);
  FramedNoContext(name, [&](Call& c) -> BOOL {
    result = body(c.state);
    return result == 0 ? TRUE : Fail(static_cast<DWORD>(result));
  });
  return result;
}

// An attribute of the engine object current in obj (nullopt: none, or not bytes).
template <class Iface>
std::optional<Bytes> ReadAttribute(Iface& obj, DWORD type) {
  const std::vector<WCHAR> key = AttributeKey(type);
  long len = 0;
  BSTR value = nullptr;
  if (obj.GetAttribute(key.data(), static_cast<long>(key.size()), &len, &value) != 0) return std::nullopt;
  UniqueBstr owned(value);
  return BstrToBytes(value);
}

// The reader names of the engine's slots that hold an open token, in the
// engine's order.
std::vector<std::string> TokenReaders(ProviderState& st) {
  st.EnsureSlotsLoaded();
  std::vector<std::string> readers;
  CSlots slots;
  if (slots.put_FindCriteria(CSlots::FIND_BY_TOKEN) != 0) return readers;
  long index = 0;
  DWORD hSlot = 0;
  for (int n = 0; n < kMaxSlots && slots.Find(&index, &hSlot) == 0; ++n) {
    BSTR name = nullptr;
    if (slots.get_SlotName(&name) != 0) continue;
    UniqueBstr owned(name);
    if (auto bytes = BstrToBytes(name); bytes && !bytes->empty()) readers.emplace_back(bytes->begin(), bytes->end());
  }
  return readers;
}

// Private keys of op's slot: in the configured application when there is one.
void KeysOfSlot(CPrivateObjs& keys, const CardOp& op) {
  DWORD criteria = CObjsFind::FIND_BY_SLOT;
  keys.put_SlotHandle(op.hSlot);
  if (!op.state.aid.empty() &&
      keys.put_AID(op.state.aid.data(), static_cast<long>(op.state.aid.size())) == 0)
    criteria |= CObjsFind::FIND_BY_AID;
  keys.put_FindCriteria(criteria);
}
// Certificates of op's slot. The slot is attached to the configured
// application already; the AID is not asked of the certificates, whose entries
// in a version-2 directory carry none of their own.
void CertsOfSlot(CrtX509& certs, const CardOp& op) {
  certs.put_SlotHandle(op.hSlot);
  certs.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
}

// The container name of the certificate current in cert, as raw bytes, and
// whether it is the certificate's CKA_ID: CKA_ID with "FindCertByID" or when
// the certificate has no CKA_LABEL, else CKA_LABEL. nullopt: neither can be read.
struct ContainerLabel {
  Bytes bytes;
  bool isId = false;
};
std::optional<ContainerLabel> CertContainerLabel(CrtX509& cert, const ProviderState& st) {
  if (!st.findCertById) {
    if (auto label = ReadAttribute(cert, kCkaLabel); label && !label->empty()) return ContainerLabel{*label, false};
  }
  if (auto id = ReadAttribute(cert, kCkaId); id && !id->empty()) return ContainerLabel{*id, true};
  return std::nullopt;
}

template <class Iface>
long NextLive(Iface& obj, long* index, DWORD* hObj);

// The key spec of the live card key of a container on op's slot: found by its
// label, or, for a name taken from a certificate's CKA_ID, by the key's own
// CKA_ID. 0 with *keySpec; NTE_BAD_KEYSET when there is none; NTE_FAIL.
long KeySpecOfContainer(CardOp& op, const ContainerLabel& label, int* keySpec) {
  BYTE usage = 0;
  if (label.isId) {
    CPrivateObjs keys;
    KeysOfSlot(keys, op);
    long index = 0;
    DWORD hKey = 0;
    for (;;) {
      const long rc = NextLive(keys, &index, &hKey);
      if (rc == CObjDefs::ERR_NO_OBJ_FOUND) return static_cast<long>(NTE_BAD_KEYSET);
      if (rc != 0) return static_cast<long>(NTE_FAIL);
      if (ReadAttribute(keys, kCkaId) != label.bytes) continue;
      if (keys.get_Usage(&usage) != 0) return static_cast<long>(NTE_FAIL);
      break;
    }
  } else {
    DWORD hKey = 0;
    const DWORD rc = op.FindLiveKey(std::string(label.bytes.begin(), label.bytes.end()), &hKey);
    if (rc != 0) return static_cast<long>(rc);
    if (op.keys.put_hHandle(hKey) != 0 || op.keys.get_Usage(&usage) != 0) return static_cast<long>(NTE_FAIL);
  }
  *keySpec = static_cast<int>(CardKeyOfKernelUsage(usage));
  return 0;
}

// The next live object after *index in obj's walk: 0 with *hObj; ERR_NO_OBJ_FOUND
// at the end; another engine code on failure.
template <class Iface>
long NextLive(Iface& obj, long* index, DWORD* hObj) {
  for (;;) {
    const long rc = obj.Find(index, hObj);
    if (rc != 0) return rc;
    DWORD state = 0;
    if (obj.get_State(&state) == 0 && !IsAbsentState(state)) return 0;
  }
}

// The card key handle whose remembered PIN a key spec picks.
HCRYPTKEY CardKeyOfKeySpec(int keySpec) {
  return keySpec == AT_KEYEXCHANGE ? kCardExcKey : keySpec == AT_SIGNATURE ? kCardSigKey : kCardEncKey;
}

// The DER of the live certificate of a container on op's slot: the first
// whose container name, as GetContainerNameOfCertificate gives it, or whose
// raw label is the container (so every name handed out finds its certificate,
// a binary label's hex form and a CKA_ID with "FindCertByID" too). A
// certificate the card keeps behind the PIN is read again after PIN
// verification. 0 with *der; SCARD_E_NO_SUCH_CERTIFICATE; a PIN verification error.
long ReadContainerCert(CardOp& op, const std::string& reader, const std::string& container, int keySpec,
                       bool silent, Bytes* der) {
  CrtX509 cert;
  CertsOfSlot(cert, op);
  const Bytes wanted(container.begin(), container.end());
  long index = 0;
  DWORD hCert = 0;
  for (;;) {
    if (NextLive(cert, &index, &hCert) != 0) return SCARD_E_NO_SUCH_CERTIFICATE;
    const auto label = CertContainerLabel(cert, op.state);
    if (label && (label->bytes == wanted || ContainerNameOfLabel(label->bytes) == container)) break;
  }
  long len = 0;
  BSTR contents = nullptr;
  long rc = cert.Read(&len, &contents);
  if (rc == kSecurityNotSatisfied) {
    SysFreeString(contents);
    contents = nullptr;
    ProviderContext pinContext;  // whose reader entry keeps the PIN that the card accepted
    pinContext.reader = reader;
    pinContext.container = container;
    pinContext.silent = silent;
    if (const DWORD v = VerifyPin(op, pinContext, CardKeyOfKeySpec(keySpec)); v != 0) return static_cast<long>(v);
    rc = cert.Read(&len, &contents);
  }
  UniqueBstr owned(contents);
  if (rc != 0) return SCARD_E_NO_SUCH_CERTIFICATE;
  auto bytes = BstrToBytes(contents);
  if (!bytes || bytes->empty()) return SCARD_E_NO_SUCH_CERTIFICATE;
  *der = std::move(*bytes);
  return 0;
}

}  // namespace
}  // namespace vexa::csp::names

using namespace vexa::csp;
using namespace vexa::csp::names;

extern "C" VEXA_API long GetContainerNameOfCertificate(int* cursor, char* name, DWORD* nameLen, const char* reader,
                                                       int* keySpec) {
  if (cursor == nullptr || nameLen == nullptr || keySpec == nullptr || reader == nullptr || *reader == '\0' ||
      *cursor < 0)
    return SCARD_E_INVALID_PARAMETER;
  return Named("GetContainerNameOfCertificate", [&](ProviderState& st) -> long {
    CardOp op(st);
    if (op.InitSlot(reader) != 0) return VEXA_NAMES_NO_SLOT;
    CrtX509 certs;
    CertsOfSlot(certs, op);
    long index = *cursor;
    DWORD hCert = 0;
    const long found = NextLive(certs, &index, &hCert);
    if (found == CObjDefs::ERR_NO_OBJ_FOUND) {
      ::Trace(2, "Sono finiti gli oggetti da scandire nella carta\n");
      op.Succeeded();
      return VEXA_NAMES_END_OF_OBJECTS;
    }
    if (found != 0) return static_cast<long>(NTE_NO_MEMORY);
    const auto label = CertContainerLabel(certs, st);
    if (!label) {
      *cursor = static_cast<int>(index);
      return static_cast<long>(NTE_BAD_KEYSET);
    }
    int spec = 0;
    const long keyRc = KeySpecOfContainer(op, *label, &spec);
    if (keyRc != 0 && keyRc != static_cast<long>(NTE_BAD_KEYSET)) {
      *cursor = static_cast<int>(index);  // a caller that goes on is not stuck on this certificate
      return keyRc;
    }
    if (const long copied = CopyText(ContainerNameOfLabel(label->bytes), name, nameLen); copied != 0) return copied;
    *cursor = static_cast<int>(index);
    op.Succeeded();
    if (keyRc != 0) {
      ::Trace(2, "No relative private object\n");
      return VEXA_NAMES_NO_PRIVATE_KEY;
    }
    *keySpec = spec;
    return 0;
  });
}

extern "C" VEXA_API long GetCertificate(const char* container, const char* reader, int keySpec, unsigned char* out,
                                        DWORD* len, int silent) {
  if (container == nullptr || *container == '\0' || len == nullptr) return SCARD_E_INVALID_PARAMETER;
  return Named("GetCertificate", [&](ProviderState& st) -> long {
    std::vector<std::string> readers;
    if (reader != nullptr && *reader != '\0')
      readers.emplace_back(reader);
    else
      readers = TokenReaders(st);
    for (const auto& r : readers) {
      CardOp op(st);
      if (op.InitSlot(r) != 0) continue;
      Bytes der;
      const long rc = ReadContainerCert(op, r, container, keySpec, silent != 0, &der);
      if (rc == SCARD_E_NO_SUCH_CERTIFICATE) continue;
      if (rc != 0) return rc;
      const long copied = CopyBytes(der, out, len);
      if (copied == 0) op.Succeeded();
      return copied;
    }
    return SCARD_E_NO_SUCH_CERTIFICATE;
  });
}

extern "C" VEXA_API long GetContainerName(int* cursor, char* name, DWORD* nameLen, const char* reader, int* keySpec) {
  if (cursor == nullptr || nameLen == nullptr || keySpec == nullptr || reader == nullptr || *reader == '\0' ||
      *cursor < 0)
    return SCARD_E_INVALID_PARAMETER;
  return Named("GetContainerName", [&](ProviderState& st) -> long {
    CardOp op(st);
    if (op.InitSlot(reader) != 0) return VEXA_NAMES_NO_SLOT;
    CPrivateObjs keys;
    KeysOfSlot(keys, op);
    long index = *cursor;
    DWORD hKey = 0;
    for (;;) {
      const long rc = NextLive(keys, &index, &hKey);
      if (rc == CObjDefs::ERR_NO_OBJ_FOUND) {
        op.Succeeded();
        return VEXA_NAMES_END_OF_OBJECTS;
      }
      if (rc != 0) return static_cast<long>(NTE_FAIL);
      const auto label = ReadAttribute(keys, kCkaLabel);
      if (!label || label->empty()) continue;  // a key without a label is no container
      BYTE usage = 0;
      if (keys.get_Usage(&usage) != 0) return static_cast<long>(NTE_FAIL);
      if (const long copied = CopyText(ContainerNameOfLabel(*label), name, nameLen); copied != 0) return copied;
      *cursor = static_cast<int>(index);
      *keySpec = static_cast<int>(CardKeyOfKernelUsage(usage));
      op.Succeeded();
      return 0;
    }
  });
}

extern "C" VEXA_API long SCardDialog(char** reader, long* length, int silent) {
  try {
    if (reader == nullptr || *reader == nullptr || length == nullptr || *length < 0) return 0;
    DWORD cch = static_cast<DWORD>(*length);
    const int chosen = CCardSession::SmartCardDialog(*reader, &cch, silent != 0 ? TRUE : FALSE);
    *length = static_cast<long>(cch);
    return chosen;
  } catch (...) {
    return 0;
  }
}

VEXA_API long GetAllCertContext(CCertificatesListList& list) {
  return Named("GetAllCertContext", [&](ProviderState& st) -> long {
    for (const auto& reader : TokenReaders(st)) {
      CardOp op(st);
      if (op.InitSlot(reader) != 0) continue;  // no card of the application there
      CrtX509 certs;
      CertsOfSlot(certs, op);
      long index = 0;
      DWORD hCert = 0;
      while (NextLive(certs, &index, &hCert) == 0) {
        CrtX509 cert;
        cert.put_hHandle(hCert);
        long len = 0;
        BSTR contents = nullptr;
        const long rc = cert.Read(&len, &contents);
        vexa::UniqueBstr owned(contents);
        auto der = rc == 0 ? vexa::BstrToBytes(contents) : std::nullopt;
        if (!der || der->empty()) return 1;
        UniqueCert ctx(CertCreateCertificateContext(X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size())));
        if (!ctx) return 1;
        DWORD cls = CCertificatesList::CLASS_END_ENTITY;
        const auto label = CertContainerLabel(certs, st);
        int spec = 0;
        if (!label || KeySpecOfContainer(op, *label, &spec) != 0) cls = CCertificatesList::ClassOf(ctx.get());
        list.emplace_back(cls, reader, ctx.get());  // the item takes its own reference
      }
      op.Succeeded();
    }
    return 0;
  });
}
