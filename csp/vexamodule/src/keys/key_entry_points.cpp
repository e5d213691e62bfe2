// The entry points that reach the container's card key: key handles 1-3 (and,
// for CPGetUserKey, CPSignHash and CPGenKey, the key spec or algorithm that
// names them) work on the card; every other key handle, and all symmetric and
// hash work, goes to the delegate with the caller's handles.
#include <algorithm>
#include <cstring>

#include "keys/card_key_ops.h"
#include "keys/digest_info.h"
#include "keys/key_blobs.h"
#include "keys/key_params.h"
#include "provider_state.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::csp::keys {

namespace {

// Card writes and private-key use need a context on a reader with an entry.
DWORD CheckCardWriteContext(Call& c) {
  if (c.ctx->mode == kModeVerify || c.ctx->mode == kModeDelete) return NTE_BAD_UID;
  if (c.state.FindReader(c.ctx->reader) == nullptr) return NTE_BAD_UID;
  return 0;
}

// The card key handle a key spec names: 2 and 3 as they are, anything else 1.
HCRYPTKEY CardKeyOfSpec(DWORD keySpec) {
  if (keySpec == AT_SIGNATURE) return kCardSigKey;
  if (keySpec == 3) return kCardEncKey;
  return kCardExcKey;
}

// The card key whose remembered PIN a signature may take: the exchange PIN for
// AT_KEYEXCHANGE, the signature PIN for AT_SIGNATURE. Any other key spec takes
// no remembered PIN (0): the PIN is asked for, unless the current one is kept.
HCRYPTKEY PinKeyOfSignature(DWORD keySpec) {
  if (keySpec == AT_KEYEXCHANGE) return kCardExcKey;
  if (keySpec == AT_SIGNATURE) return kCardSigKey;
  return 0;
}

// Answers a DWORD parameter into a caller's buffer.
BOOL AnswerDword(DWORD value, BYTE* pbData, DWORD* pcbDataLen) {
  if (pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (pbData != nullptr && *pcbDataLen < sizeof(DWORD)) {
    *pcbDataLen = sizeof(DWORD);
    return Fail(ERROR_MORE_DATA);
  }
  *pcbDataLen = sizeof(DWORD);
  if (pbData != nullptr) {
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(pbData, &v, sizeof(v));
  }
  return TRUE;
}

// Answers bytes into a caller's buffer: a null buffer asks for the length, a
// short one is ERROR_MORE_DATA with the length needed and nothing written.
BOOL AnswerBytes(std::span<const BYTE> value, BYTE* pbData, DWORD* pcbDataLen) {
  if (pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD need = static_cast<DWORD>(value.size());
  if (pbData != nullptr && *pcbDataLen < need) {
    *pcbDataLen = need;
    return Fail(ERROR_MORE_DATA);
  }
  *pcbDataLen = need;
  if (pbData != nullptr && need != 0) std::memcpy(pbData, value.data(), need);
  return TRUE;
}

}  // namespace

BOOL GetUserKey(Call& c, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  ProviderContext& ctx = *c.ctx;
  if (ctx.mode == kModeDelete) return Fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const HCRYPTKEY h = CardKeyOfSpec(dwKeySpec);
  CardOp op(c.state);
  std::vector<BYTE> n, e;
  // Reading the public key proves that the container has its card key.
  if (const DWORD rc = ContainerPublicKey(op, ctx, n, e)) return Fail(rc);
  op.Succeeded();
  ctx.lastKeySpec = static_cast<DWORD>(h);
  *phUserKey = h;
  return TRUE;
}

BOOL SignHash(Call& c, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
              DWORD* pcbSigLen) {
  ProviderContext& ctx = *c.ctx;
  if (ctx.mode == kModeVerify) return Fail(NTE_BAD_FLAGS);
  if (const DWORD rc = CheckCardWriteContext(c)) return Fail(rc);
  if (pcbSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const bool anyPpPin = std::any_of(std::begin(c.state.ppPins), std::end(c.state.ppPins),
                                    [](const auto& p) { return p.has_value(); });
  if (ctx.silent && !anyPpPin) {
    if (dwKeySpec == AT_KEYEXCHANGE) return Fail(static_cast<DWORD>(E_UNEXPECTED));
    if (dwKeySpec == AT_SIGNATURE) return Fail(NTE_SILENT_CONTEXT);
  }
  const HCRYPTKEY pinKey = PinKeyOfSignature(dwKeySpec);
  CardOp op(c.state);
  DWORD bits = 0;
  if (const DWORD rc = ContainerKeyBits(op, ctx, &bits)) return Fail(rc);
  const DWORD sigLen = bits / 8;
  if (pbSignature == nullptr) {
    *pcbSigLen = sigLen;
    op.Succeeded();
    return TRUE;
  }
  if (*pcbSigLen < sigLen) {
    *pcbSigLen = sigLen;
    return Fail(ERROR_MORE_DATA);
  }
  // The hash's value and algorithm from the delegate.
  ALG_ID alg = 0;
  DWORD len = sizeof(alg);
  if (!CryptGetHashParam(hHash, HP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0)) return FALSE;
  std::vector<BYTE> hash(64);
  len = static_cast<DWORD>(hash.size());
  if (!CryptGetHashParam(hHash, HP_HASHVAL, hash.data(), &len, 0)) return FALSE;
  hash.resize(len);

  DWORD hKey = 0;
  if (const DWORD rc = OpenContainerKey(op, ctx, &hKey)) return Fail(rc);
  // "KeySupportDSI": does the card put the DigestInfo around the hash itself?
  BOOL cardDsi = FALSE;
  if (const BYTE code = CardDigestCode(alg); code != 0) {
    if (op.keys.IsAutomaticDSI(code, &cardDsi) != 0) return Fail(NTE_FAIL);
  }
  Trace(2, "KeySupportDSI %d\n", cardDsi ? 1 : 0);
  std::vector<BYTE> toSign;
  if ((dwFlags & CRYPT_NOHASHOID) != 0) {
    if (cardDsi) return Fail(NTE_BAD_FLAGS);
    toSign = hash;
  } else if (cardDsi) {
    toSign = hash;
  } else if (const DWORD rc = MakeDigestInfo(alg, hash, toSign)) {
    return Fail(rc);
  }
  vexa::SecureBytes sig;
  if (const DWORD rc = ApplyPrivateKey(op, ctx, hKey, pinKey, KeyAction::kSign, toSign, sig)) return Fail(rc);
  if (sig.size() > *pcbSigLen) {
    *pcbSigLen = static_cast<DWORD>(sig.size());
    return Fail(ERROR_MORE_DATA);
  }
  // CryptoAPI keeps signatures least significant byte first.
  std::reverse_copy(sig.begin(), sig.end(), pbSignature);
  *pcbSigLen = static_cast<DWORD>(sig.size());
  op.Succeeded();
  return TRUE;
}

BOOL Decrypt(Call& c, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
             DWORD* pcbDataLen) {
  if (!IsCardKey(hKey)) {
    // A verify-only context deciphers nothing, not even with a key of the
    // software provider.
    if (c.ctx->mode == kModeVerify) return Fail(NTE_BAD_UID);
    return CryptDecrypt(hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen);
  }
  ProviderContext& ctx = *c.ctx;
  if (const DWORD rc = CheckCardWriteContext(c)) return Fail(rc);
  if (pbData == nullptr || pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CardOp op(c.state);
  DWORD bits = 0;
  if (const DWORD rc = ContainerKeyBits(op, ctx, &bits)) return Fail(rc);
  // A ciphertext is exactly as long as the key's modulus.
  if (*pcbDataLen != bits / 8) return Fail(NTE_BAD_LEN);
  DWORD hObj = 0;
  if (const DWORD rc = OpenContainerKey(op, ctx, &hObj)) return Fail(rc);
  std::vector<BYTE> in(pbData, pbData + *pcbDataLen);
  std::reverse(in.begin(), in.end());
  vexa::SecureBytes clear;
  // The exchange PIN, whichever card handle was named.
  if (const DWORD rc = ApplyPrivateKey(op, ctx, hObj, kCardExcKey, KeyAction::kDecipher, in, clear)) return Fail(rc);
  std::copy(clear.begin(), clear.end(), pbData);
  *pcbDataLen = static_cast<DWORD>(clear.size());
  op.Succeeded();
  return TRUE;
}

BOOL GenKey(Call& c, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (Algid < 1 || Algid > 3) return CryptGenKey(c.ctx->hProv, Algid, dwFlags, phKey);
  ProviderContext& ctx = *c.ctx;
  if (ctx.mode == kModeVerify) return Fail(NTE_PERM);
  if (const DWORD rc = CheckCardWriteContext(c)) return Fail(rc);
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const bool userProtected = (dwFlags & CRYPT_USER_PROTECTED) != 0;
  if (userProtected && ctx.silent) return Fail(NTE_SILENT_CONTEXT);
  DWORD bits = 0;
  if (const DWORD rc = KeyBitsFromFlags(dwFlags, &bits)) return Fail(rc);
  const HCRYPTKEY h = static_cast<HCRYPTKEY>(Algid);
  Trace(2, "GenKeyPair %s %u bits\n", CardKeyTraceName(h), static_cast<unsigned>(bits));
  CardOp op(c.state);
  if (op.InitSlot(ctx.reader) != 0) return Fail(NTE_FAIL);
  DWORD existing = 0;
  if (op.FindLiveKey(ctx.container, &existing) == 0) return Fail(NTE_EXISTS);
  if (op.gdoVersion == 1 && bits != kKeyBits1024) return Fail(NTE_BAD_LEN);
  // A user-protected key is made under the PIN that will guard it: the
  // token's secondary-authentication PIN, not the card's PIN.
  auto verify = [&]() -> DWORD {
    if (userProtected) return VerifySecondaryAuthPin(op, ctx, 0);
    return VerifyPin(op, ctx, h);
  };
  if (const DWORD v = verify()) return Fail(v);
  const BYTE usage = KernelUsageOfCardKey(h);
  DWORD hNew = 0;
  long rc = op.keys.GenerateEx(op.hSlot, usage, bits, userProtected ? TRUE : FALSE, &hNew);
  if (rc != 0) {
    Trace(1, "GenerateEx failed %ld: once more after the PIN\n", rc);
    c.state.pinVerified = false;
    if (const DWORD v = verify()) return Fail(v);
    rc = op.keys.GenerateEx(op.hSlot, usage, bits, userProtected ? TRUE : FALSE, &hNew);
  }
  if (rc != 0 || hNew == 0) return Fail(NTE_NO_MEMORY);
  if (const DWORD l = LabelNewKey(op, ctx, hNew)) return Fail(l);
  // The container's key changed: what was remembered of the old one goes.
  DropCardKeyCache(ctx);
  std::fill(std::begin(ctx.pubKeyBlobLen), std::end(ctx.pubKeyBlobLen), 0);
  ctx.keyBits = bits;
  *phKey = h;
  op.Succeeded();
  return TRUE;
}

BOOL ExportKey(Call& c, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
               DWORD* pcbDataLen) {
  ProviderContext& ctx = *c.ctx;
  if (!IsCardKey(hKey)) {
    if (!IsCardKey(hPubKey)) return CryptExportKey(hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen);
    // A delegate key wrapped for the card key: with the card key's public part.
    CardOp op(c.state);
    HCRYPTKEY pub = 0;
    if (const DWORD rc = ImportCardPublicKey(op, ctx, hPubKey, &pub)) return Fail(rc);
    const BOOL ok = CryptExportKey(hKey, pub, dwBlobType, dwFlags, pbData, pcbDataLen);
    const DWORD err = ok ? 0 : GetLastError();
    CryptDestroyKey(pub);
    if (!ok) return Fail(err);
    op.Succeeded();
    return TRUE;
  }
  if (ctx.mode == kModeDelete) return Fail(NTE_BAD_UID);
  if (dwBlobType != PUBLICKEYBLOB) return Fail(NTE_BAD_KEY);
  if (pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD& remembered = ctx.pubKeyBlobLen[hKey - 1];
  if (pbData == nullptr && remembered != 0) {
    *pcbDataLen = remembered;
    return TRUE;
  }
  CardOp op(c.state);
  std::vector<BYTE> blob;
  if (ContainerPublicKeyBlob(op, ctx, hKey, blob) != 0) return Fail(NTE_NO_KEY);
  remembered = static_cast<DWORD>(blob.size());
  op.Succeeded();
  return AnswerBytes(blob, pbData, pcbDataLen);
}

namespace {

// The slot initialisation every import starts with that no card key unwraps,
// whatever its blob: 0, or NTE_FAIL after telling the user (not in a silent
// context).
DWORD InitImportSlot(CardOp& op, const ProviderContext& ctx) {
  if (op.InitSlot(ctx.reader) == 0) return 0;
  Trace(1, "Errore nell'inizializzazione dello slot\n");
  if (!ctx.silent) {
    MessageBoxRequest box;
    box.text = "Errore nell'inizializzazione dello slot";
    box.caption = "Error";
    box.buttons = PromptButtons::Ok;
    box.icon = PromptIcon::Error;
    Prompt::MessageBox(box);
  }
  return NTE_FAIL;
}

// A PRIVATEKEYBLOB stored on the card for the context's container.
BOOL ImportPrivateKey(Call& c, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY* phKey) {
  ProviderContext& ctx = *c.ctx;
  PrivateKeyParts parts;
  // The whole blob is checked before anything reaches the card.
  if (const DWORD rc = ParsePrivateKeyBlob(pbData, cbDataLen, parts)) return Fail(rc);
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CardOp op(c.state);
  if (const DWORD rc = InitImportSlot(op, ctx)) return Fail(rc);
  DWORD existing = 0;
  if (op.FindLiveKey(ctx.container, &existing) == 0) return Fail(NTE_EXISTS);
  if (const DWORD v = VerifyPin(op, ctx, kCardExcKey)) return Fail(v);
  auto wide = [](const vexa::SecureBytes& b) {
    SecureWide w;
    w.reserve(b.size());
    for (BYTE x : b) w.push_back(static_cast<WCHAR>(x));
    return w;
  };
  const SecureWide n = wide(parts.modulus), e = wide(parts.publicExponent), p = wide(parts.prime1),
                   q = wide(parts.prime2), dp = wide(parts.exponent1), dq = wide(parts.exponent2),
                   qi = wide(parts.coefficient);
  auto L = [](const SecureWide& w) { return static_cast<long>(w.size()); };
  // The public part first, as a key object of its own, then the private part
  // into it: the card then holds the key as a pair whose public part can be
  // read back.
  DWORD hNew = 0;
  auto store = [&]() -> long {
    hNew = 0;
    op.keys.put_SlotHandle(op.hSlot);
    op.keys.m_bOnlyPublic = TRUE;
    long r = op.keys.SetPbk(n.data(), L(n), e.data(), L(e), &hNew);
    op.keys.m_bOnlyPublic = FALSE;
    if (r != 0) return r;
    op.keys.put_hHandle(hNew);
    r = op.keys.SetPvkRsa2(n.data(), L(n), e.data(), L(e), p.data(), L(p), q.data(), L(q), dp.data(), L(dp),
                           dq.data(), L(dq), qi.data(), L(qi));
    if (r != 0) {
      // No half key stays behind.
      op.keys.put_hHandle(hNew);
      if (const long d = op.keys.Destroy(CPrivateObjs::DESTROY_PUBLIC); d != 0)
        Trace(1, "the public part could not be removed %ld\n", d);
      hNew = 0;
    }
    return r;
  };
  long rc = store();
  if (rc != 0) {
    Trace(1, "SetPvk failed %ld: once more after the PIN\n", rc);
    c.state.pinVerified = false;
    if (const DWORD v = VerifyPin(op, ctx, kCardExcKey)) return Fail(v);
    rc = store();
  }
  if (rc != 0 || hNew == 0) {
    SaveDirectory(op);
    return Fail(rc == CObjDefs::ERR_INVALID_PARAMETER ? NTE_BAD_DATA : NTE_FAIL);
  }
  if (const DWORD l = LabelNewKey(op, ctx, hNew)) return Fail(l);
  DropCardKeyCache(ctx);
  std::fill(std::begin(ctx.pubKeyBlobLen), std::end(ctx.pubKeyBlobLen), 0);
  ctx.keyBits = parts.bitLen;
  *phKey = kCardExcKey;
  op.Succeeded();
  return TRUE;
}

// A SIMPLEBLOB unwrapped with the card key and handed to the delegate as a
// PLAINTEXTKEYBLOB, which it keeps in this context only. (Wrapping it again
// under a temporary exchange key generated in the delegate's keyset would store
// that key in the container's key file, over any exchange key of its own.)
BOOL UnwrapSimpleBlob(Call& c, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags, HCRYPTKEY* phKey) {
  ProviderContext& ctx = *c.ctx;
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CardOp op(c.state);
  DWORD bits = 0;
  if (const DWORD rc = ContainerKeyBits(op, ctx, &bits)) return Fail(rc);
  SimpleBlobParts parts;
  if (const DWORD rc = ParseSimpleBlob(pbData, cbDataLen, bits / 8, parts)) return Fail(rc);
  DWORD hObj = 0;
  if (const DWORD rc = OpenContainerKey(op, ctx, &hObj)) return Fail(rc);
  vexa::SecureBytes clear;
  if (const DWORD rc = ApplyPrivateKey(op, ctx, hObj, kCardExcKey, KeyAction::kDecipher, parts.encrypted, clear))
    return Fail(rc);
  if (clear.empty()) return Fail(NTE_BAD_DATA);
  const vexa::SecureBytes blob = BuildPlainTextBlob(parts.keyAlgId, clear);
  if (!CryptImportKey(ctx.hProv, blob.data(), static_cast<DWORD>(blob.size()), 0, dwFlags, phKey)) return FALSE;
  op.Succeeded();
  return TRUE;
}

}  // namespace

BOOL ImportKey(Call& c, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (const DWORD rc = CheckCardWriteContext(c)) return Fail(rc);
  if (IsCardKey(hPubKey)) return UnwrapSimpleBlob(c, pbData, cbDataLen, dwFlags, phKey);
  if (pbData == nullptr || cbDataLen == 0) return Fail(NTE_BAD_DATA);
  if (pbData[0] == PRIVATEKEYBLOB) return ImportPrivateKey(c, pbData, cbDataLen, phKey);
  // Any other blob goes to the delegate, after the same slot initialisation:
  // the context's card must be there and ready.
  {
    CardOp op(c.state);
    if (const DWORD rc = InitImportSlot(op, *c.ctx)) return Fail(rc);
    op.Succeeded();
  }
  return CryptImportKey(c.ctx->hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey);
}

BOOL Encrypt(Call& c, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen,
             DWORD cbBufLen) {
  if (!IsCardKey(hKey)) return CryptEncrypt(hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen);
  ProviderContext& ctx = *c.ctx;
  // The delegate key of the card key's public part is kept by this context for
  // this card handle only.
  HCRYPTKEY& cached = ctx.cachedDelegateKey[hKey - 1];
  if (cached == 0) {
    CardOp op(c.state);
    if (const DWORD rc = ImportCardPublicKey(op, ctx, hKey, &cached)) return Fail(rc);
    op.Succeeded();
  }
  const BOOL ok = CryptEncrypt(cached, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen);
  const DWORD err = ok ? 0 : GetLastError();
  // A length query keeps the key; a final block or a failure ends its use.
  const bool lengthQuery = ok && pbData == nullptr;
  if (!ok || (fFinal && !lengthQuery)) {
    CryptDestroyKey(cached);
    cached = 0;
  }
  return ok ? TRUE : Fail(err);
}

BOOL VerifySignature(Call& c, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                     LPCWSTR, DWORD dwFlags) {
  if (!IsCardKey(hPubKey)) return CryptVerifySignatureA(hHash, pbSignature, cbSigLen, hPubKey, nullptr, dwFlags);
  CardOp op(c.state);
  HCRYPTKEY pub = 0;
  if (const DWORD rc = ImportCardPublicKey(op, *c.ctx, hPubKey, &pub)) return Fail(rc);
  const BOOL ok = CryptVerifySignatureA(hHash, pbSignature, cbSigLen, pub, nullptr, dwFlags);
  const DWORD err = ok ? 0 : GetLastError();
  // A fresh key for every verification, gone after it.
  CryptDestroyKey(pub);
  if (!ok) return Fail(err);
  op.Succeeded();
  return TRUE;
}

BOOL GetKeyParam(Call& c, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  if (!IsCardKey(hKey)) return CryptGetKeyParam(hKey, dwParam, pbData, pcbDataLen, dwFlags);
  ProviderContext& ctx = *c.ctx;
  if (ctx.mode == kModeDelete) return Fail(NTE_BAD_UID);
  switch (dwParam) {
    case KP_PERMISSIONS: return AnswerDword(hKey == kCardSigKey ? 0 : 3, pbData, pcbDataLen);
    case KP_ALGID: {
      const DWORD spec = ctx.lastKeySpec != 0 ? ctx.lastKeySpec : static_cast<DWORD>(hKey);
      return AnswerDword(spec == kCardSigKey ? CALG_RSA_SIGN : CALG_RSA_KEYX, pbData, pcbDataLen);
    }
    case KP_BLOCKLEN:
    case KP_KEYLEN: {
      CardOp op(c.state);
      DWORD bits = 0;
      if (const DWORD rc = ContainerKeyBits(op, ctx, &bits)) return Fail(rc);
      op.Succeeded();
      return AnswerDword(bits, pbData, pcbDataLen);
    }
    case KP_CERTIFICATE: {
      if (pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      CardOp op(c.state);
      std::vector<BYTE> der;
      if (const DWORD rc = ReadContainerCertificate(op, ctx, der)) return Fail(rc);
      op.Succeeded();
      return AnswerBytes(der, pbData, pcbDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL SetKeyParam(Call& c, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  ProviderContext& ctx = *c.ctx;
  if (const DWORD rc = CheckCardWriteContext(c)) return Fail(rc);
  switch (dwParam) {
    case KP_CERTIFICATE: {
      if (!IsCardKey(hKey)) return Fail(NTE_BAD_KEY);
      std::size_t len = 0;
      if (const DWORD rc = CertificateLength(pbData, &len)) return Fail(rc);
      const std::span<const BYTE> der(pbData, len);
      // The whole certificate is parsed before the card is touched.
      if (const DWORD rc = CheckCertificate(der)) return Fail(rc);
      CardOp op(c.state);
      if (const DWORD rc = PutCertificate(op, ctx, hKey, der)) return Fail(rc);
      op.Succeeded();
      return TRUE;
    }
    case KP_KEYEXCHANGE_PIN:
    case KP_SIGNATURE_PIN:
    case KP_ADMIN_PIN: {
      vexa::SecureString pin;
      if (const DWORD rc = TakePinParam(pbData, pin)) return Fail(rc);
      ReaderEntry* entry = c.state.FindReader(ctx.reader);
      const HCRYPTKEY h = dwParam == KP_KEYEXCHANGE_PIN ? kCardExcKey
                          : dwParam == KP_SIGNATURE_PIN ? kCardSigKey
                                                        : kCardEncKey;
      WipePin(entry->pins[h - 1]);
      entry->pins[h - 1].emplace(std::move(pin));
      Trace(2, "%s PIN given\n", CardKeyTraceName(h));
      return TRUE;
    }
    default:
      if (IsCardKey(hKey)) return Fail(NTE_BAD_TYPE);
      return CryptSetKeyParam(hKey, dwParam, pbData, dwFlags);
  }
}

BOOL GenRandom(Call& c, DWORD cbLen, BYTE* pbBuffer) {
  if (cbLen == 0) return TRUE;
  if (pbBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ProviderContext& ctx = *c.ctx;
  // A context without a reader has no card to ask.
  if (ctx.reader.empty()) return CryptGenRandom(ctx.hProv, cbLen, pbBuffer);
  CardOp op(c.state);
  if (op.InitSlot(ctx.reader) != 0) return Fail(NTE_FAIL);
  DWORD done = 0;
  while (done < cbLen) {
    // The card answers at most a short block a time.
    long want = static_cast<long>(std::min<DWORD>(cbLen - done, 128));
    BSTR bs = nullptr;
    const long rc = op.slots.get_Random(&bs, &want);
    UniqueBstr owned(bs);
    if (rc != 0 || bs == nullptr || want <= 0) return Fail(NTE_FAIL);
    auto bytes = WideToSecureBytes(bs, std::min<long>(want, static_cast<long>(SysStringLen(bs))));
    if (!bytes || bytes->empty()) return Fail(NTE_FAIL);
    const DWORD take = std::min<DWORD>(static_cast<DWORD>(bytes->size()), cbLen - done);
    std::copy(bytes->begin(), bytes->begin() + take, pbBuffer + done);
    done += take;
  }
  op.Succeeded();
  return TRUE;
}

}  // namespace vexa::csp::keys
