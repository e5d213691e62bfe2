// Importing an RSA private key made by OpenSSL onto a card with a version-1
// directory through C_CreateObject: refused while every key entry is taken,
// then the entry of a deleted key takes it, its
// public attributes read back as OpenSSL made them, it signs through the
// module with signatures OpenSSL verifies, and it is all still there after the
// card was taken out and put back.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "rsa_check.h"
#include "session_card.h"

namespace {

using p11_card::Bytes;
using p11_card::kUserPin;
using p11_card::Profile;

Bytes T(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes U(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

CK_BBOOL kTrue = CK_TRUE;

// A SHA-256 DigestInfo of text, as a caller of CKM_RSA_PKCS signs it.
Bytes DigestInfo(const std::string& text) {
  Bytes out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
               0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

class P11ObjectsV1 : public p11_card::CardCase {
 protected:
  CK_FUNCTION_LIST* F() { return module->f; }
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t) {
    EXPECT_EQ(F()->C_FindObjectsInit(h, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(64);
    CK_ULONG n = 0;
    EXPECT_EQ(F()->C_FindObjects(h, out.data(), out.size(), &n), CKR_OK);
    out.resize(n);
    EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
    return out;
  }
  Bytes Get(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (F()->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(F()->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    return v;
  }
  // The PKCS #1 signature of data under key (empty on failure).
  Bytes Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, const Bytes& data) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    if (F()->C_SignInit(h, &m, key) != CKR_OK) return {};
    Bytes sig(512);
    CK_ULONG len = sig.size();
    if (F()->C_Sign(h, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &len) != CKR_OK) return {};
    sig.resize(len);
    return sig;
  }
  void Reload() {
    F()->C_CloseAllSessions(slot);
    module.reset();
    card->Remove();
    card->Insert();
    module = std::make_unique<p11_card::Module>();
    slot = module->SlotOf(reader);
    ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
    ASSERT_TRUE(WaitForToken());
  }
};

}  // namespace

TEST_F(P11ObjectsV1, AnImportedKeyTakesAFreeEntrySignsAndStays) {
  Start(Profile("m410-v1"));
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);

  const rsa_check::Pkey made = rsa_check::Generate(1024);
  ASSERT_TRUE(made);
  const Bytes n = rsa_check::Param(made.get(), "n"), e = rsa_check::Param(made.get(), "e"),
              d = rsa_check::Param(made.get(), "d"), p = rsa_check::Param(made.get(), "rsa-factor1"),
              q = rsa_check::Param(made.get(), "rsa-factor2"), dp = rsa_check::Param(made.get(), "rsa-exponent1"),
              dq = rsa_check::Param(made.get(), "rsa-exponent2"), qi = rsa_check::Param(made.get(), "rsa-coefficient1");
  ASSERT_EQ(n.size(), 128u);
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  Bytes id = {0xB1}, label = T("imported v1");
  std::vector<CK_ATTRIBUTE> t = {
      {CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_TOKEN, &kTrue, 1},
      {CKA_PRIVATE, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}, {CKA_ID, id.data(), id.size()},
      {CKA_LABEL, label.data(), label.size()}, {CKA_MODULUS, const_cast<CK_BYTE*>(n.data()), n.size()},
      {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(e.data()), e.size()},
      {CKA_PRIVATE_EXPONENT, const_cast<CK_BYTE*>(d.data()), d.size()},
      {CKA_PRIME_1, const_cast<CK_BYTE*>(p.data()), p.size()}, {CKA_PRIME_2, const_cast<CK_BYTE*>(q.data()), q.size()},
      {CKA_EXPONENT_1, const_cast<CK_BYTE*>(dp.data()), dp.size()},
      {CKA_EXPONENT_2, const_cast<CK_BYTE*>(dq.data()), dq.size()},
      {CKA_COEFFICIENT, const_cast<CK_BYTE*>(qi.data()), qi.size()}};
  // Every key entry of the personalised card is taken: no room.
  const auto cardKeys = Find(h, {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_SIGN, &kTrue, 1}});
  ASSERT_FALSE(cardKeys.empty());
  const std::size_t before = Find(h, {{CKA_CLASS, &privClass, sizeof privClass}}).size();
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(F()->C_CreateObject(h, t.data(), t.size(), &key), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Find(h, {{CKA_CLASS, &privClass, sizeof privClass}}).size(), before);
  EXPECT_TRUE(Find(h, {{CKA_ID, id.data(), id.size()}}).empty());
  // A signing key deleted, both parts, leaves its entry free for the import.
  const Bytes oldId = Get(h, cardKeys[0], CKA_ID);
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  const auto oldPublic =
      Find(h, {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, const_cast<CK_BYTE*>(oldId.data()), oldId.size()}});
  ASSERT_EQ(F()->C_DestroyObject(h, cardKeys[0]), CKR_OK);
  for (const CK_OBJECT_HANDLE o : oldPublic) ASSERT_EQ(F()->C_DestroyObject(h, o), CKR_OK);
  ASSERT_NO_FATAL_FAILURE(Reload());
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(F()->C_CreateObject(h, t.data(), t.size(), &key), CKR_OK);
  EXPECT_EQ(Find(h, {{CKA_CLASS, &privClass, sizeof privClass}}).size(), before);
  EXPECT_EQ(Find(h, {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_ID, id.data(), id.size()}}),
            std::vector<CK_OBJECT_HANDLE>{key});
  // Its public part, as clients write it next to the private key.
  std::vector<CK_ATTRIBUTE> pt = {
      {CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_TOKEN, &kTrue, 1},
      {CKA_VERIFY, &kTrue, 1}, {CKA_ID, id.data(), id.size()}, {CKA_LABEL, label.data(), label.size()},
      {CKA_MODULUS, const_cast<CK_BYTE*>(n.data()), n.size()},
      {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(e.data()), e.size()}};
  CK_OBJECT_HANDLE pub = 0;
  ASSERT_EQ(F()->C_CreateObject(h, pt.data(), pt.size(), &pub), CKR_OK);

  // The public attributes as OpenSSL made them, the private ones never shown;
  // and a signature OpenSSL verifies, in this process and after the card was
  // put back.
  for (const bool putBack : {false, true}) {
    SCOPED_TRACE(putBack ? "after the card came back" : "just imported");
    if (putBack) {
      ASSERT_NO_FATAL_FAILURE(Reload());
      h = Open();
      ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
      const auto found = Find(h, {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_ID, id.data(), id.size()}});
      ASSERT_EQ(found.size(), 1u);
      key = found[0];
      const auto pubs = Find(h, {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, id.data(), id.size()}});
      ASSERT_EQ(pubs.size(), 1u);
      pub = pubs[0];
    }
    for (const CK_OBJECT_HANDLE o : {key, pub}) {
      EXPECT_EQ(Get(h, o, CKA_MODULUS), n);
      EXPECT_EQ(Get(h, o, CKA_PUBLIC_EXPONENT), e);
      EXPECT_EQ(Get(h, o, CKA_MODULUS_BITS), U(1024));
      EXPECT_EQ(Get(h, o, CKA_LABEL), label);
    }
    for (const CK_ATTRIBUTE_TYPE secret : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT}) {
      CK_ATTRIBUTE a{secret, nullptr, 0};
      EXPECT_EQ(F()->C_GetAttributeValue(h, key, &a, 1), CKR_ATTRIBUTE_SENSITIVE) << secret;
      EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    }
    const Bytes data = DigestInfo(putBack ? "signed after the card came back" : "signed just after the import");
    const Bytes sig = Sign(h, key, data);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(rsa_check::VerifyPkcs1(made.get(), data, sig));
  }
}
