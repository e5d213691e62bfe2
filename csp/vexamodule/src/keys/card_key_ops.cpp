#include "keys/card_key_ops.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "keys/key_blobs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::csp::keys {
namespace {

constexpr DWORD kCkaLabel = 0x03;
constexpr DWORD kCkaId = 0x102;

SecureWide ToWide(std::span<const BYTE> bytes) {
  SecureWide w;
  w.reserve(bytes.size());
  for (BYTE b : bytes) w.push_back(static_cast<WCHAR>(b));
  return w;
}

// The bytes of an engine result (the system string is freed, and wiped, here).
std::optional<vexa::SecureBytes> TakeSecret(BSTR bs, long len) {
  UniqueBstr owned(bs);
  if (bs == nullptr) return std::nullopt;
  return WideToSecureBytes(bs, std::min<long>(len, static_cast<long>(SysStringLen(bs))));
}

std::optional<std::vector<BYTE>> TakeBytes(BSTR bs) {
  UniqueBstr owned(bs);
  if (bs == nullptr) return std::nullopt;
  return BstrToBytes(bs);
}

std::vector<BYTE> BnBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  std::vector<BYTE> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The RSA public key of a certificate's DER (big-endian numbers).
bool CertificatePublicKey(const std::vector<BYTE>& der, std::vector<BYTE>& n, std::vector<BYTE>& e) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!x) return false;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  n = BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
  e = BnBytes(key, OSSL_PKEY_PARAM_RSA_E);
  return !n.empty() && !e.empty();
}

}  // namespace

DWORD FindContainerCertificate(CardOp& op, const std::string& container, DWORD* hCert) {
  // Certificates are found by slot and label only: the entries of a version-2
  // directory carry no application identifier of their own.
  const std::vector<WCHAR> label = WideBytes(container);
  if (label.empty()) return kScardNoSuchCertificate;
  CrtX509 certs;
  certs.put_SlotHandle(op.hSlot);
  if (certs.put_Label(label.data(), static_cast<long>(label.size())) != 0) return NTE_FAIL;
  certs.put_FindCriteria(CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_LABEL);
  long index = 0;
  DWORD h = 0;
  while (certs.Find(&index, &h) == 0 && h != 0) {
    DWORD st = 0;
    certs.put_hHandle(h);
    if (certs.get_State(&st) != 0 || IsAbsentState(st)) continue;
    *hCert = h;
    return 0;
  }
  return kScardNoSuchCertificate;
}

namespace {

DWORD ReadCertificateOf(CardOp& op, ProviderContext& ctx, std::vector<BYTE>& der) {
  DWORD hCert = 0;
  if (FindContainerCertificate(op, ctx.container, &hCert) != 0) return kScardNoSuchCertificate;
  op.certs.put_hHandle(hCert);
  for (int attempt = 0; attempt < 2; ++attempt) {
    long len = 0;
    BSTR bs = nullptr;
    const long rc = op.certs.Read(&len, &bs);
    auto bytes = TakeBytes(bs);
    if (rc == 0 && bytes && !bytes->empty()) {
      der = std::move(*bytes);
      return 0;
    }
    if (rc != kSecurityNotSatisfied || attempt == 1) break;
    // A protected certificate: the PIN first, then once more.
    Trace(2, "certificate read needs the PIN\n");
    op.state.pinVerified = false;
    if (const DWORD v = VerifyPin(op, ctx, kCardExcKey)) return v;
  }
  return kScardNoSuchCertificate;
}

bool SetLabelAttribute(CPrivateObjs& keys, DWORD type, const std::vector<WCHAR>& value) {
  const std::vector<WCHAR> key = AttributeKey(type);
  return keys.SetAttribute(key.data(), static_cast<long>(key.size()), value.data(), static_cast<long>(value.size())) ==
         0;
}

bool SetLabelAttribute(CrtX509& certs, DWORD type, const std::vector<WCHAR>& value) {
  const std::vector<WCHAR> key = AttributeKey(type);
  return certs.SetAttribute(key.data(), static_cast<long>(key.size()), value.data(),
                            static_cast<long>(value.size())) == 0;
}

void DestroyKey(CardOp& op, DWORD hKeyObj) {
  op.keys.put_hHandle(hKeyObj);
  if (const long rc = op.keys.Destroy(CPrivateObjs::DESTROY_PRIVATE | CPrivateObjs::DESTROY_PUBLIC); rc != 0)
    Trace(1, "the unlabelled key could not be destroyed %ld\n", rc);
  SaveDirectory(op);
}

}  // namespace

DWORD OpenContainerKey(CardOp& op, ProviderContext& ctx, DWORD* hKeyObj) {
  if (ctx.container.empty()) return NTE_BAD_KEYSET;
  if (op.hSlot == 0) {
    if (const DWORD rc = op.InitSlot(ctx.reader)) return rc;
  }
  const DWORD rc = op.FindLiveKey(ctx.container, hKeyObj);
  if (rc != 0) return rc;
  op.keys.put_hHandle(*hKeyObj);
  return 0;
}

DWORD ApplyPrivateKey(CardOp& op, ProviderContext& ctx, DWORD hKeyObj, HCRYPTKEY cardKey, KeyAction action,
                      std::span<const BYTE> in, vexa::SecureBytes& out) {
  Trace(2, "ApplyPrivateKey action %u %s\n", static_cast<unsigned>(action),
        IsCardKey(cardKey) ? CardKeyTraceName(cardKey) : "no remembered PIN");
  op.keys.put_hHandle(hKeyObj);
  BOOL secAuth = FALSE;
  op.keys.IsSecAuthProtected(&secAuth);
  auto verify = [&]() -> DWORD {
    if (secAuth) return VerifySecondaryAuthPin(op, ctx, hKeyObj) == 0 ? 0 : NTE_FAIL;
    return VerifyPin(op, ctx, cardKey);
  };
  if (const DWORD v = verify()) return v;
  const SecureWide wideIn = ToWide(in);
  for (int attempt = 0; attempt < 2; ++attempt) {
    op.keys.put_hHandle(hKeyObj);
    long outLen = 0;
    BSTR bs = nullptr;
    const long rc = op.keys.UseKey(static_cast<DWORD>(action), wideIn.data(), static_cast<long>(wideIn.size()),
                                   &outLen, &bs);
    auto result = TakeSecret(bs, outLen);
    if (rc == 0 && result) {
      out = std::move(*result);
      return 0;
    }
    Trace(1, "ApplyPrivateKey: the key was refused %ld\n", rc);
    // Input the key cannot take is not the PIN's fault: no second attempt.
    if (rc == CObjDefs::ERR_PADDING || rc == CObjDefs::ERR_INVALID_PARAMETER) return NTE_BAD_DATA;
    if (attempt == 1) break;
    op.state.pinVerified = false;
    if (const DWORD v = verify()) return v;
  }
  return NTE_NO_KEY;
}

DWORD ContainerKeyBits(CardOp& op, ProviderContext& ctx, DWORD* bits) {
  if (ctx.keyBits != 0) {
    *bits = ctx.keyBits;
    return 0;
  }
  DWORD hKey = 0;
  if (const DWORD rc = OpenContainerKey(op, ctx, &hKey)) return rc;
  DWORD b = 0;
  if (op.gdoVersion == 1) {
    b = 1024;  // a version-1 directory holds 1024-bit keys only
  } else if (op.keys.get_ModulusBits(&b) != 0 || b == 0) {
    return NTE_FAIL;
  }
  ctx.keyBits = b;
  *bits = b;
  return 0;
}

DWORD ContainerPublicKey(CardOp& op, ProviderContext& ctx, std::vector<BYTE>& modulus, std::vector<BYTE>& exponent) {
  DWORD hKey = 0;
  if (const DWORD rc = OpenContainerKey(op, ctx, &hKey)) {
    return rc;
  }
  DWORD st = 0;
  op.keys.get_State(&st);
  auto fromKey = [&]() -> bool {
    op.keys.put_hHandle(hKey);
    long len = 0;
    BSTR bs = nullptr;
    if (op.keys.GetPbkModule(&len, &bs) != 0) {
      TakeBytes(bs);
      return false;
    }
    auto n = TakeBytes(bs);
    bs = nullptr;
    if (op.keys.GetPbkExponent(&len, &bs) != 0) {
      TakeBytes(bs);
      return false;
    }
    auto e = TakeBytes(bs);
    if (!n || !e || n->empty() || e->empty()) return false;
    modulus = std::move(*n);
    exponent = std::move(*e);
    return true;
  };
  auto fromCertificate = [&]() -> bool {
    std::vector<BYTE> der;
    return ReadCertificateOf(op, ctx, der) == 0 && CertificatePublicKey(der, modulus, exponent);
  };
  // A key kept without its public part (new, private part only, destroyed)
  // has it in the container's certificate; else the key's own comes first.
  const bool certFirst = st == CPrivateObjs::STATE_NEW || st == CPrivateObjs::STATE_PRIVATE ||
                         st == CPrivateObjs::STATE_DESTROYED;
  const bool ok = certFirst ? (fromCertificate() || fromKey()) : (fromKey() || fromCertificate());
  if (!ok) return NTE_FAIL;
  auto first = std::find_if(modulus.begin(), modulus.end(), [](BYTE b) { return b != 0; });
  ctx.keyBits = static_cast<DWORD>((modulus.end() - first) * 8);
  return 0;
}

DWORD ContainerPublicKeyBlob(CardOp& op, ProviderContext& ctx, HCRYPTKEY h, std::vector<BYTE>& blob) {
  std::vector<BYTE> n, e;
  if (const DWORD rc = ContainerPublicKey(op, ctx, n, e)) return rc;
  return BuildPublicKeyBlob(h == kCardSigKey ? CALG_RSA_SIGN : CALG_RSA_KEYX, n, e, blob);
}

DWORD ReadContainerCertificate(CardOp& op, ProviderContext& ctx, std::vector<BYTE>& der) {
  if (op.hSlot == 0) {
    if (const DWORD rc = op.InitSlot(ctx.reader)) return rc;
  }
  return ReadCertificateOf(op, ctx, der);
}

void SaveDirectory(CardOp& op) {
  if (!op.state.syncro && op.gdoVersion == 1) return;
  CSerialize s;
  if (const long rc = s.SaveGDO(static_cast<long>(op.hSlot)); rc != 0) Trace(1, "SaveGDO failed %ld\n", rc);
}

DWORD LabelNewKey(CardOp& op, ProviderContext& ctx, DWORD hKeyObj) {
  const std::vector<WCHAR> name = WideBytes(ctx.container);
  op.keys.put_hHandle(hKeyObj);
  DWORD err = 0;
  if (!SetLabelAttribute(op.keys, kCkaLabel, name)) {
    Trace(1, "CKA_LABEL not set\n");
    err = NTE_NO_MEMORY;
  } else if (!SetLabelAttribute(op.keys, kCkaId, name)) {
    Trace(1, "CKA_ID not set\n");
    err = NTE_FAIL;
  } else if (op.keys.FlushAttributes() != 0) {
    Trace(1, "FlushAttributes failed\n");
    err = NTE_NO_MEMORY;
  }
  if (err != 0) {
    // An unlabelled key belongs to no container: it must not stay on the card.
    DestroyKey(op, hKeyObj);
    return err;
  }
  SaveDirectory(op);
  return 0;
}

namespace {

// The engine's answers that mean the card has no room for a certificate.
constexpr long kNoRoom = -0x6A84;
constexpr long kNoRoomInFile = -0x6A81;
bool IsNoRoom(long rc) { return rc == kNoRoom || rc == kNoRoomInFile; }

constexpr DWORD kCkaPrivate = 0x02;

// An attribute of the current certificate as bytes (empty when it has none).
std::vector<BYTE> CertificateAttribute(CrtX509& cert, DWORD type) {
  const std::vector<WCHAR> key = AttributeKey(type);
  long len = 0;
  BSTR bs = nullptr;
  const long rc = cert.GetAttribute(key.data(), static_cast<long>(key.size()), &len, &bs);
  auto bytes = TakeBytes(bs);
  if (rc != 0 || !bytes) return {};
  return std::move(*bytes);
}

// What it takes to put a container's certificate back as it was.
struct KeptCertificate {
  vexa::SecureBytes der;
  std::vector<BYTE> id;  // its CKA_ID (empty: the container name)
  BYTE usage = 0;
  BOOL isPrivate = FALSE;
};

// Reads the certificate hCert into kept (its contents in a wiping buffer). A
// read the card guards is repeated after the PIN. 0, or the failure.
DWORD KeepCertificate(CardOp& op, ProviderContext& ctx, HCRYPTKEY cardKey, DWORD hCert, KeptCertificate& kept) {
  CrtX509 cert;
  cert.put_hHandle(hCert);
  for (int attempt = 0; attempt < 2; ++attempt) {
    long len = 0;
    BSTR bs = nullptr;
    const long rc = cert.Read(&len, &bs);
    auto bytes = TakeSecret(bs, len);
    if (rc == 0 && bytes && !bytes->empty()) {
      kept.der = std::move(*bytes);
      break;
    }
    if (rc != kSecurityNotSatisfied || attempt == 1) return NTE_FAIL;
    op.state.pinVerified = false;
    if (const DWORD v = VerifyPin(op, ctx, cardKey)) return v;
  }
  kept.id = CertificateAttribute(cert, kCkaId);
  const std::vector<BYTE> priv = CertificateAttribute(cert, kCkaPrivate);
  kept.isPrivate = !priv.empty() && priv[0] != 0 ? TRUE : FALSE;
  if (cert.get_Usage(&kept.usage) != 0) kept.usage = 0;
  return 0;
}

}  // namespace

DWORD PutCertificate(CardOp& op, ProviderContext& ctx, HCRYPTKEY cardKey, std::span<const BYTE> der) {
  Trace(2, "PutCertificate\n");
  if (op.hSlot == 0) {
    if (op.InitSlot(ctx.reader) != 0) return NTE_FAIL;
  }
  DWORD hOld = 0;
  const bool hadOld = FindContainerCertificate(op, ctx.container, &hOld) == 0;
  const std::vector<WCHAR> name = WideBytes(ctx.container);

  // Writes contents as a new certificate file (never into the entry of the
  // certificate skip): 0 with its handle, or the engine's code.
  auto writeFile = [&](std::span<const BYTE> bytes, BYTE usage, BOOL isPrivate, DWORD skip, DWORD* hNew) -> long {
    *hNew = 0;
    const SecureWide contents = ToWide(bytes);
    if (op.gdoVersion != 1) {
      CrtX509 c;
      c.put_SlotHandle(op.hSlot);
      return c.Create(contents.data(), static_cast<long>(contents.size()), op.hSlot, usage, isPrivate, hNew);
    }
    // A version-1 directory has a fixed set of certificate entries: a free one
    // (never used, or emptied) takes the certificate.
    CrtX509 all;
    all.put_SlotHandle(op.hSlot);
    all.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
    long index = 0;
    DWORD h = 0;
    while (all.Find(&index, &h) == 0 && h != 0) {
      if (skip != 0 && h == skip) continue;
      CrtX509 entry;
      entry.put_hHandle(h);
      DWORD st = 0;
      if (entry.get_State(&st) != 0 || !(st & (CrtX509::STATE_NEW | CrtX509::STATE_DESTROYED))) continue;
      const long rc = entry.Write(contents.data(), static_cast<long>(contents.size()));
      if (rc == 0) *hNew = h;
      return rc;
    }
    return kNoRoom;
  };
  // Labels a certificate just written with the container (and CKA_ID, the
  // container's name unless one is given) and flushes its entry; a new one
  // that cannot be labelled is removed again (an old one written back stays,
  // its contents are not lost). true when labelled.
  auto label = [&](DWORD h, const std::vector<BYTE>& id, bool removeUnlabelled) -> bool {
    CrtX509 made;
    made.put_hHandle(h);
    const std::vector<WCHAR> idValue = id.empty() ? name : std::vector<WCHAR>(id.begin(), id.end());
    if (SetLabelAttribute(made, kCkaLabel, name) && SetLabelAttribute(made, kCkaId, idValue) && made.Flush() == 0)
      return true;
    Trace(1, "PutCertificate: a certificate written could not be labelled\n");
    if (removeUnlabelled) made.Destroy();
    return false;
  };
  // The new certificate written and labelled: 0 with its handle, or the
  // error for the caller (NTE_TOKEN_KEYSET_STORAGE_FULL with noRoom set when
  // the card had no room for it, NTE_NO_MEMORY, a PIN error).
  auto writeNew = [&](DWORD skip, DWORD* hNew, bool* noRoom) -> DWORD {
    *noRoom = false;
    const BYTE usage = KernelUsageOfCardKey(cardKey);
    long rc = writeFile(der, usage, FALSE, skip, hNew);
    if (rc == kSecurityNotSatisfied) {
      op.state.pinVerified = false;
      if (const DWORD v = VerifyPin(op, ctx, cardKey)) return v;
      rc = writeFile(der, usage, FALSE, skip, hNew);
    }
    if (rc != 0 || *hNew == 0) {
      Trace(1, "PutCertificate: the certificate was not written %ld\n", rc);
      *noRoom = IsNoRoom(rc);
      return *noRoom ? NTE_TOKEN_KEYSET_STORAGE_FULL : NTE_NO_MEMORY;
    }
    return label(*hNew, {}, true) ? 0 : NTE_NO_MEMORY;
  };

  // First the new one beside the old one: a failed write leaves the old.
  DWORD hNew = 0;
  bool noRoom = false;
  DWORD rc = writeNew(hadOld ? hOld : 0, &hNew, &noRoom);
  if (rc == 0) {
    // The new one is in place: only now does the old one go. When it cannot
    // go, the new one is taken out again, so the container never has two
    // certificates (a lookup could give either); the old one stays.
    if (hadOld) {
      CrtX509 old;
      old.put_hHandle(hOld);
      if (const long d = old.Destroy(); d != 0) {
        Trace(1, "PutCertificate: the old certificate could not be removed %ld; the new one is taken out\n", d);
        CrtX509 made;
        made.put_hHandle(hNew);
        if (const long m = made.Destroy(); m != 0)
          Trace(1, "PutCertificate: the new certificate could not be taken out %ld\n", m);
        SaveDirectory(op);
        return NTE_FAIL;
      }
    }
    SaveDirectory(op);
    return 0;
  }
  if (!noRoom || !hadOld) {
    SaveDirectory(op);
    return rc;
  }

  // No room for both: a card with room for one certificate renews it in its
  // place. The old one is kept in memory, removed, the new one written, and on
  // any failure the old one written back.
  Trace(1, "PutCertificate: no room beside the old certificate; it is replaced in place\n");
  KeptCertificate kept;
  if (const DWORD k = KeepCertificate(op, ctx, cardKey, hOld, kept)) {
    Trace(1, "PutCertificate: the old certificate could not be read; it stays\n");
    return k == NTE_FAIL ? NTE_TOKEN_KEYSET_STORAGE_FULL : k;
  }
  {
    CrtX509 old;
    old.put_hHandle(hOld);
    if (const long d = old.Destroy(); d != 0) {
      Trace(1, "PutCertificate: the old certificate could not be removed %ld\n", d);
      SaveDirectory(op);
      return NTE_TOKEN_KEYSET_STORAGE_FULL;
    }
  }
  rc = writeNew(0, &hNew, &noRoom);
  if (rc == 0) {
    SaveDirectory(op);
    return 0;
  }
  Trace(1, "PutCertificate: the new certificate was not written in place; the old one is written back\n");
  DWORD hBack = 0;
  const long back = writeFile(kept.der, kept.usage, kept.isPrivate, 0, &hBack);
  if (back != 0 || hBack == 0 || !label(hBack, kept.id, false))
    Trace(1, "PutCertificate: the old certificate could not be written back %ld\n", back);
  SaveDirectory(op);
  return rc;
}

DWORD ImportCardPublicKey(CardOp& op, ProviderContext& ctx, HCRYPTKEY h, HCRYPTKEY* phDelegate) {
  std::vector<BYTE> blob;
  if (const DWORD rc = ContainerPublicKeyBlob(op, ctx, h, blob)) return rc;
  HCRYPTKEY k = 0;
  if (!CryptImportKey(ctx.hProv, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) return GetLastError();
  *phDelegate = k;
  return 0;
}

void DropCardKeyCache(ProviderContext& ctx) {
  for (HCRYPTKEY& k : ctx.cachedDelegateKey) {
    if (k != 0) CryptDestroyKey(k);
    k = 0;
  }
}

}  // namespace vexa::csp::keys
