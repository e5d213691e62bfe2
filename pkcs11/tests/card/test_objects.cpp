// Token objects through the module against personalised virtual cards: the
// card's certificates, keys, data objects and 3DES key are found and read as
// the card and OpenSSL say they are; searches and their life cycle; mixed
// attribute templates; certificates (made here with OpenSSL) and data objects
// created, found by another process after the card left and came back, and
// deleted; the access rule and session objects.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "session_card.h"

namespace {

using p11_card::Bytes;
using p11_card::kUserPin;
using p11_card::Profile;

// Encodes a CK_ULONG as its sizeof(CK_ULONG) bytes in host order, which is how C_GetAttributeValue
// returns numeric attributes, so results can be compared byte for byte with Get.
Bytes U(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// The string's characters without a terminating zero, as PKCS#11 labels and values are counted,
// not terminated.
Bytes T(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Uses the usual two-call OpenSSL i2d pattern: the first call with a null output only reports the
// length, and the second writes into the buffer. A zero or negative length yields an empty result.
template <class T, class F>
Bytes Der(const T* obj, F i2d) {
  const int n = i2d(obj, nullptr);
  Bytes out(static_cast<std::size_t>(n > 0 ? n : 0));
  unsigned char* p = out.data();
  i2d(obj, &p);
  return out;
}

// A self-signed certificate made here: its DER, subject, issuer and serial encodings.
struct TestCert {
  // DER encodings as OpenSSL produces them; the module's CKA_VALUE, CKA_SUBJECT, CKA_ISSUER and
  // CKA_SERIAL_NUMBER are compared against these.
  Bytes der, subject, issuer, serial;
};
// Builds an X.509 v3 certificate (version field 2) on a fresh 1024-bit RSA key, with the same CN
// as subject and issuer. It is valid from now for 3600 seconds and signed with SHA-256, so the
// certificate is self-signed.
TestCert MakeCertificate(const std::string& cn, const char* serialHex) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  BIGNUM* s = nullptr;
  // The serial comes from hex text; BN_to_ASN1_INTEGER writes it into the certificate's existing
  // serial, after which the temporary BIGNUM is freed.
  BN_hex2bn(&s, serialHex);
  BN_to_ASN1_INTEGER(s, X509_get_serialNumber(x.get()));
  BN_free(s);
  for (X509_NAME* name : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())})
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  TestCert c;
  c.der = Der(x.get(), i2d_X509);
  c.subject = Der(X509_get_subject_name(x.get()), i2d_X509_NAME);
  c.issuer = Der(X509_get_issuer_name(x.get()), i2d_X509_NAME);
  c.serial = Der(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  return c;
}
// Parses a DER certificate and re-encodes its name and serial fields. On a parse failure it
// returns an all-empty TestCert, which callers detect through an empty subject.
TestCert Fields(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x) return {};
  return {der, Der(X509_get_subject_name(x.get()), i2d_X509_NAME), Der(X509_get_issuer_name(x.get()), i2d_X509_NAME),
          Der(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER)};
}

// The base fixture's card, reader, image and module are shared by every test here; perso keeps
// what personalisation wrote so expected values need not be read back from the module.
class P11Objects : public p11_card::CardCase {
 protected:
  // Personalises the image, inserts a virtual card built on it and then loads the module. The
  // module must come last so that it sees a token in the reader.
  void StartWith(const vexa::vcard::CardProfile& profile) {
    perso = vexa::vcard::PersonaliseCard(image, profile, {false, false});
    card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, reader, image);
    LoadModule();
  }
  // Also called on its own after module.reset() to stand in for a fresh process. It asserts inside
  // a void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void LoadModule() {
    module = std::make_unique<p11_card::Module>();
    slot = module->SlotOf(reader);
    ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
  }
  CK_FUNCTION_LIST* F() { return module->f; }

  // Every handle a search with the template finds.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t) {
    // An empty template is passed as null with count 0, which matches every object. One
    // C_FindObjects call into a 1000-entry buffer means at most 1000 handles come back.
    EXPECT_EQ(F()->C_FindObjectsInit(h, t.empty() ? nullptr : t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> out(1000);
    CK_ULONG n = 0;
    EXPECT_EQ(F()->C_FindObjects(h, out.data(), out.size(), &n), CKR_OK);
    out.resize(n);
    EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
    return out;
  }
  std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
    return Find(h, {{CKA_CLASS, &cls, sizeof cls}});
  }
  // One attribute's value (empty with *rv set on failure).
  Bytes Get(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, CK_RV* rvOut = nullptr) {
    // First call with a null pValue to learn the length, then a second call into a buffer of that
    // size. If the first call fails, the result is empty and rvOut carries the error; tests use
    // this to check CKR_ATTRIBUTE_SENSITIVE or invalid handles.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = F()->C_GetAttributeValue(h, o, &a, 1);
    if (rvOut) *rvOut = rv;
    if (rv != CKR_OK) return {};
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    rv = F()->C_GetAttributeValue(h, o, &a, 1);
    if (rvOut) *rvOut = rv;
    EXPECT_EQ(rv, CKR_OK);
    return v;
  }
  // The template holds raw pointers into the caller's buffers, so those must stay alive until this
  // returns.
  CK_RV Create(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* out) {
    return F()->C_CreateObject(h, t.data(), t.size(), out);
  }

  vexa::vcard::PersoResult perso;
};

// Non-const because CK_ATTRIBUTE::pValue is a non-const void pointer.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

TEST_F(P11Objects, TheCardsObjectsAreListedAsTheCardAndOpenSSLSayBeforeAndAfterLogin) {
  StartWith(Profile("m440-v2"));
  // A read-only session is enough for every lookup here; login later adds the private objects.
  const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
  const std::size_t keys = perso.keys.size();
  // Counts the CA certificate plus each key's certificate, skipping any whose file id is 0.
  std::size_t certs = perso.caCertFid != 0 ? 1 : 0;
  for (const auto& k : perso.keys) certs += k.certFid != 0 ? 1 : 0;

  struct Count {
    CK_OBJECT_CLASS cls;
    std::size_t before, after;
  };
  // Before login: no private keys, one data object and one secret key. After login a second data
  // object (a private one) appears, and every key's private part becomes visible.
  const Count counts[] = {{CKO_PRIVATE_KEY, 0, keys},
                          {CKO_PUBLIC_KEY, keys, keys},
                          {CKO_CERTIFICATE, certs, certs},
                          {CKO_DATA, 1, 2},
                          {CKO_SECRET_KEY, 1, 1}};
  for (const Count& c : counts) EXPECT_EQ(FindClass(h, c.cls).size(), c.before) << "class " << c.cls;
  // Everything visible before login is keys public keys, certs certificates, one data object and
  // one secret key, hence keys + certs + 2.
  EXPECT_EQ(Find(h, {}).size(), keys + certs + 2) << "every public object, nothing private";

  // Certificates: value, subject, issuer and serial as OpenSSL encodes them; each key's certificate carries its id.
  std::set<Bytes> seenCerts;
  // Each certificate's attributes are checked against OpenSSL's parse of that same certificate's
  // CKA_VALUE.
  for (const CK_OBJECT_HANDLE o : FindClass(h, CKO_CERTIFICATE)) {
    const Bytes der = Get(h, o, CKA_VALUE);
    const TestCert want = Fields(der);
    ASSERT_FALSE(want.subject.empty()) << "the value is a certificate";
    EXPECT_EQ(Get(h, o, CKA_SUBJECT), want.subject);
    EXPECT_EQ(Get(h, o, CKA_ISSUER), want.issuer);
    EXPECT_EQ(Get(h, o, CKA_SERIAL_NUMBER), want.serial);
    EXPECT_EQ(Get(h, o, CKA_CERTIFICATE_TYPE), U(CKC_X_509));
    // CKA_TRUSTED comes back as a single CK_FALSE byte.
    EXPECT_EQ(Get(h, o, CKA_TRUSTED), Bytes{CK_FALSE});
    // A key's certificate is the token user's, the issuing CA's an authority's.
    CK_ULONG category = 0;
    // Category 1 (token user) when the value equals a key's certificate, otherwise 0. The CA check
    // runs after the key loop, so a match there overrides it with 2 (authority).
    for (const auto& k : perso.keys)
      if (k.certificate == der) category = 1;
    if (der == perso.caCertificate) category = 2;
    EXPECT_EQ(Get(h, o, CKA_CERTIFICATE_CATEGORY), U(category));
    seenCerts.insert(der);
  }
  // Keys without a certificate file have no certificate object to find.
  for (const auto& k : perso.keys) {
    if (k.certFid == 0) continue;
    EXPECT_TRUE(seenCerts.count(k.certificate)) << "the certificate of " << k.label << " byte for byte";
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    Bytes id = k.id;
    // Class plus CKA_ID must single out exactly one certificate per key.
    const auto found = Find(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
    ASSERT_EQ(found.size(), 1u) << k.label;
    EXPECT_EQ(Get(h, found[0], CKA_VALUE), k.certificate);
    // The serial as its bare content octets finds it too.
    const Bytes serial = Fields(k.certificate).serial;
    // Drops the DER INTEGER tag and its one length byte, leaving the content octets. For example,
    // serial 8F0001 encodes as 02 04 00 8F 00 01, and the bare value is 00 8F 00 01. Skipping two
    // bytes is right only for short-form lengths.
    Bytes bare(serial.begin() + 2, serial.end());
    EXPECT_EQ(Find(h, {{CKA_SERIAL_NUMBER, bare.data(), bare.size()}}).size(), 1u);
  }
  // Public keys: modulus and exponent as the card holds them; labels and ids.
  for (const auto& k : perso.keys) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    Bytes id = k.id;
    const auto found = Find(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
    ASSERT_EQ(found.size(), 1u) << k.label;
    EXPECT_EQ(Get(h, found[0], CKA_MODULUS), k.modulus);
    // CKA_MODULUS_BITS is a CK_ULONG, hence the U encoding.
    EXPECT_EQ(Get(h, found[0], CKA_MODULUS_BITS), U(k.bits));
    EXPECT_EQ(Get(h, found[0], CKA_LABEL), T(k.label));
    // Only presence is checked: the key info must be non-empty.
    EXPECT_FALSE(Get(h, found[0], CKA_PUBLIC_KEY_INFO).empty());
  }

  // Login as user reveals the private objects, so the same class counts are checked again against
  // the after column.
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  for (const Count& c : counts) EXPECT_EQ(FindClass(h, c.cls).size(), c.after) << "class " << c.cls;

  // A search by class with an 8-byte value finds the private keys; with a
  // public exponent only the keys that have it.
  Bytes e = perso.keys[0].exponent;
  while (!e.empty() && e[0] == 0) e.erase(e.begin());
  // The exponent is stripped of leading zero bytes first, e.g. 00 01 00 01 becomes 01 00 01. The
  // expectation that all keys match means every card key must share the first key's exponent.
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  EXPECT_EQ(Find(h, {{CKA_CLASS, &priv, sizeof priv}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()}}).size(), keys);
  // An exponent no card key has matches no private key.
  Bytes odd = {0x03};
  EXPECT_TRUE(Find(h, {{CKA_CLASS, &priv, sizeof priv}, {CKA_PUBLIC_EXPONENT, odd.data(), odd.size()}}).empty());
  // A class attribute 4 bytes long is not a CK_ULONG, so the search matches nothing rather than
  // being refused.
  uint32_t four = CKO_PRIVATE_KEY;
  EXPECT_TRUE(Find(h, {{CKA_CLASS, &four, sizeof four}}).empty()) << "a 4-byte class is no CK_ULONG";

  // One readable, one sensitive and one unknown attribute: the first error,
  // the readable one filled, the others CK_UNAVAILABLE_INFORMATION; numbers of 8 bytes.
  const CK_OBJECT_HANDLE key = FindClass(h, CKO_PRIVATE_KEY).at(0);
  // A 64-byte label buffer and a 512-byte exponent buffer are assumed large enough; the two
  // CK_ULONG outputs are exactly sizeof CK_ULONG.
  CK_BYTE label[64], exponent[512], unknown[8];
  CK_ULONG cls = 0, bits = 0;
  CK_ATTRIBUTE mixed[] = {{CKA_LABEL, label, sizeof label},
                          {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
                          {0x7777, unknown, sizeof unknown},
                          {CKA_CLASS, &cls, sizeof cls},
                          {CKA_MODULUS_BITS, &bits, sizeof bits}};
  // A private exponent (sensitive) and an unknown type (0x7777) both fail, and the call reports
  // CKR_ATTRIBUTE_SENSITIVE. Entries after the failures are still processed, so class and bits are
  // filled.
  EXPECT_EQ(F()->C_GetAttributeValue(h, key, mixed, 5), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_GT(mixed[0].ulValueLen, 0u);
  EXPECT_NE(mixed[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // A length of 8 means CK_ULONG is 8 bytes on the platforms this runs on.
  EXPECT_EQ(mixed[3].ulValueLen, 8u);
  EXPECT_EQ(cls, CKO_PRIVATE_KEY);
  EXPECT_EQ(mixed[4].ulValueLen, 8u);
  EXPECT_EQ(bits, perso.keys[0].bits);
  // The 3DES key's value never leaves the card.
  const CK_OBJECT_HANDLE des3 = FindClass(h, CKO_SECRET_KEY).at(0);
  CK_RV rv = CKR_OK;
  Get(h, des3, CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(Get(h, des3, CKA_KEY_TYPE), U(CKK_DES3));

  // Logging out drops the private objects again.
  ASSERT_EQ(F()->C_Logout(h), CKR_OK);
  EXPECT_TRUE(FindClass(h, CKO_PRIVATE_KEY).empty());
  EXPECT_EQ(F()->C_GetAttributeValue(h, key, mixed, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11Objects, TheSameCardBackGivesItsObjectsAgainWithTheirValues) {
  StartWith(Profile("m440-v2"));
  // A read-write session is opened and logged in, so the private data object is visible.
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // Private data objects only; exactly one is expected on this profile.
  auto privateData = [&] { return Find(h, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_PRIVATE, &yes, 1}}); };
  const auto before = privateData();
  ASSERT_EQ(before.size(), 1u);
  const Bytes value = Get(h, before[0], CKA_VALUE);
  ASSERT_FALSE(value.empty());
  // The count of every object, used after reinsertion to show nothing was lost or doubled.
  const std::size_t all = Find(h, {}).size();

  // While the card is out, both attribute reads and new searches on the surviving session report
  // CKR_DEVICE_REMOVED.
  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
  CK_RV rv = CKR_OK;
  Get(h, before[0], CKA_VALUE, &rv);
  EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
  EXPECT_EQ(F()->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_REMOVED);
  card->Insert();
  // WaitForToken must succeed before any call, or the lookups below could still see the removed
  // state.
  ASSERT_TRUE(WaitForToken());
  // The session lives on (the user logged in again silently); the objects are
  // the card's again, the private contents included.
  const auto after = privateData();
  // The object may get a new handle, so it is looked up again and compared by contents.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Get(h, after[0], CKA_VALUE), value);
  EXPECT_EQ(Find(h, {}).size(), all);
}

// Each bad attribute is tried in a create, a change on an existing object, and a search.
TEST_F(P11Objects, MalformedTemplatesAreRefusedThroughTheModule) {
  StartWith(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  uint32_t shortClass = CKO_DATA;
  CK_BBOOL two = 2;
  CK_BYTE none = 0;
  Bytes label = T("x");
  struct Case {
    const char* what;
    CK_ATTRIBUTE bad;
    CK_RV create, change;
  };
  const Case cases[] = {
      {"flag of length 0", {CKA_MODIFIABLE, &none, 0}, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_READ_ONLY},
      {"flag of value 2", {CKA_TOKEN, &two, 1}, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_READ_ONLY},
      {"class of 4 bytes", {CKA_CLASS, &shortClass, sizeof shortClass}, CKR_ATTRIBUTE_VALUE_INVALID,
       CKR_ATTRIBUTE_READ_ONLY},
      {"application of length unavailable", {CKA_APPLICATION, label.data(), CK_UNAVAILABLE_INFORMATION},
       CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
      {"null value with a length", {CKA_LABEL, nullptr, 4}, CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
      {"length unavailable", {CKA_LABEL, label.data(), CK_UNAVAILABLE_INFORMATION}, CKR_ATTRIBUTE_VALUE_INVALID,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown type", {0x7777, label.data(), 1}, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  CK_OBJECT_HANDLE target = 0;
  ASSERT_EQ(Create(h, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label.data(), label.size()}}, &target),
            CKR_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sentinel handle: a refused create must leave the caller's handle unwritten.
    CK_OBJECT_HANDLE o = 0x5555;
    EXPECT_EQ(Create(h, {{CKA_CLASS, &dataClass, sizeof dataClass}, c.bad}, &o), c.create);
    EXPECT_EQ(o, 0x5555u) << "no handle for a refused template";
    // A valid label change is paired with the bad attribute. The label later reads back unchanged,
    // so a refused template applies none of its entries.
    CK_ATTRIBUTE change[] = {{CKA_LABEL, label.data(), label.size()}, c.bad};
    EXPECT_EQ(F()->C_SetAttributeValue(h, target, change, 2), c.change);
    CK_ATTRIBUTE search = c.bad;
    // A malformed search value either starts a search that finds nothing, or is refused with
    // CKR_ARGUMENTS_BAD. A refused start leaves no search behind, so C_FindObjectsFinal reports
    // CKR_OPERATION_NOT_INITIALIZED.
    const CK_RV found = F()->C_FindObjectsInit(h, &search, 1);
    if (found == CKR_OK) {
      CK_OBJECT_HANDLE out[4];
      CK_ULONG n = 9;
      EXPECT_EQ(F()->C_FindObjects(h, out, 4, &n), CKR_OK);
      EXPECT_EQ(n, 0u) << "a malformed value matches nothing";
      EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
    } else {
      EXPECT_EQ(found, CKR_ARGUMENTS_BAD);
      EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
    }
  }
  EXPECT_EQ(Get(h, target, CKA_LABEL), label);
  // A null template with a count, or a zero count with a template, is CKR_ARGUMENTS_BAD for reads,
  // writes and creation alike.
  EXPECT_EQ(F()->C_GetAttributeValue(h, target, nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_ATTRIBUTE one{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(F()->C_GetAttributeValue(h, target, &one, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_SetAttributeValue(h, target, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_CreateObject(h, nullptr, 1, &target), CKR_ARGUMENTS_BAD);
  // h + 100 is taken to name no open session.
  EXPECT_EQ(F()->C_GetAttributeValue(h + 100, target, &one, 1), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11Objects, SearchLifeCycle) {
  StartWith(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
  CK_OBJECT_HANDLE out[4];
  CK_ULONG n = 0;
  // Neither C_FindObjects nor C_FindObjectsFinal is valid before C_FindObjectsInit.
  EXPECT_EQ(F()->C_FindObjects(h, out, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  // A refused start leaves no search behind.
  EXPECT_EQ(F()->C_FindObjectsInit(h, nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_ATTRIBUTE nullValue{CKA_LABEL, nullptr, 5};
  EXPECT_EQ(F()->C_FindObjectsInit(h, &nullValue, 1), CKR_ARGUMENTS_BAD);
  // The empty template is accepted and starts the search; a second init while it runs is
  // CKR_OPERATION_ACTIVE.
  EXPECT_EQ(F()->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  EXPECT_EQ(F()->C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
  // These argument errors do not end the active search; the loop below still reads from it.
  EXPECT_EQ(F()->C_FindObjects(h, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(F()->C_FindObjects(h, out, 1, nullptr), CKR_ARGUMENTS_BAD);
  // One by one, in the order a whole search gives.
  std::vector<CK_OBJECT_HANDLE> oneByOne;
  while (F()->C_FindObjects(h, out, 1, &n) == CKR_OK && n == 1) oneByOne.push_back(out[0]);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
  // Once finished, the search is gone and C_FindObjects needs a new init.
  EXPECT_EQ(F()->C_FindObjects(h, out, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A whole search in one call returns the same handles in the same order as the one-by-one pass.
  EXPECT_EQ(Find(h, {}), oneByOne);
  EXPECT_FALSE(oneByOne.empty());
  // Handles given out are valid objects; others are not.
  CK_RV rv = CKR_OK;
  // 0x7FFFFF is taken as a handle never given out.
  Get(h, 0x7FFFFF, CKA_CLASS, &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  CK_ULONG size = 0;
  EXPECT_EQ(F()->C_GetObjectSize(h, oneByOne[0], nullptr), CKR_ARGUMENTS_BAD);
  // A card object reports a real size, neither 0 nor CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(F()->C_GetObjectSize(h, oneByOne[0], &size), CKR_OK);
  EXPECT_GT(size, 0u);
  EXPECT_NE(size, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(P11Objects, CreatedObjectsAreOnTheCardAfterItCameBackAndDeletedOnesAreGone) {
  StartWith(Profile("m440-v2"));
  // A read-write session logged in as user is needed to write token and private objects.
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  const TestCert cert = MakeCertificate("Written Here", "8F0001");
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, dataClass = CKO_DATA;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  Bytes certId = {0xC1, 0xC2}, certLabel = T("written cert"), value = cert.der;
  Bytes email = T("anna@example.org");
  CK_OBJECT_HANDLE hc = 0;
  // The vendor-defined attribute travels with the certificate; only creation success is checked
  // for it.
  ASSERT_EQ(Create(h,
                   {{CKA_CLASS, &certClass, sizeof certClass},
                    {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                    {CKA_TOKEN, &kTrue, 1},
                    {CKA_VALUE, value.data(), value.size()},
                    {CKA_ID, certId.data(), certId.size()},
                    {CKA_LABEL, certLabel.data(), certLabel.size()},
                    {CKA_VENDOR_DEFINED | 0x4E534351, email.data(), email.size()}},
                   &hc),
            CKR_OK);
  // Subject and serial were not in the template. The module derives them from the value, and they
  // must equal OpenSSL's own encodings.
  EXPECT_EQ(Get(h, hc, CKA_SUBJECT), cert.subject);
  EXPECT_EQ(Get(h, hc, CKA_SERIAL_NUMBER), cert.serial);

  Bytes dataLabel = T("written data"), app = T("app"), contents = T("secret contents");
  CK_OBJECT_HANDLE hd = 0;
  // A private, non-modifiable data object; its flags are checked after the reload.
  ASSERT_EQ(Create(h,
                   {{CKA_CLASS, &dataClass, sizeof dataClass},
                    {CKA_TOKEN, &kTrue, 1},
                    {CKA_PRIVATE, &kTrue, 1},
                    {CKA_MODIFIABLE, &kFalse, 1},
                    {CKA_LABEL, dataLabel.data(), dataLabel.size()},
                    {CKA_APPLICATION, app.data(), app.size()},
                    {CKA_VALUE, contents.data(), contents.size()}},
                   &hd),
            CKR_OK);
  // Handles grow in creation order.
  EXPECT_GT(hd, hc);
  // A modifiable public data object whose contents change after creation.
  Bytes changingLabel = T("changing data"), first = T("first contents"), second = T("second, longer contents");
  CK_OBJECT_HANDLE hm = 0;
  // Public data whose value is replaced by a longer one; the reload shows the card holds the
  // second value.
  ASSERT_EQ(Create(h,
                   {{CKA_CLASS, &dataClass, sizeof dataClass},
                    {CKA_TOKEN, &kTrue, 1},
                    {CKA_LABEL, changingLabel.data(), changingLabel.size()},
                    {CKA_VALUE, first.data(), first.size()}},
                   &hm),
            CKR_OK);
  CK_ATTRIBUTE newValue{CKA_VALUE, second.data(), second.size()};
  EXPECT_EQ(F()->C_SetAttributeValue(h, hm, &newValue, 1), CKR_OK);
  // Not modifiable: a change is refused.
  CK_ATTRIBUTE relabel{CKA_LABEL, certLabel.data(), certLabel.size()};
  // A change to an object made with CKA_MODIFIABLE false is refused with
  // CKR_TEMPLATE_INCONSISTENT.
  EXPECT_EQ(F()->C_SetAttributeValue(h, hd, &relabel, 1), CKR_TEMPLATE_INCONSISTENT);
  // The certificate's value is read-only; its label is not.
  CK_ATTRIBUTE revalue{CKA_VALUE, contents.data(), contents.size()};
  // The certificate's value is read-only, and it reads back unchanged after the refusal.
  EXPECT_EQ(F()->C_SetAttributeValue(h, hc, &revalue, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Get(h, hc, CKA_VALUE), cert.der);
  Bytes newLabel = T("renamed cert");
  CK_ATTRIBUTE rename{CKA_LABEL, newLabel.data(), newLabel.size()};
  EXPECT_EQ(F()->C_SetAttributeValue(h, hc, &rename, 1), CKR_OK);

  // The card leaves and comes back; a fresh module (as a new process) finds both.
  F()->C_CloseAllSessions(slot);
  module.reset();
  card->Remove();
  card->Insert();
  ASSERT_NO_FATAL_FAILURE(LoadModule());
  ASSERT_TRUE(WaitForToken());
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  // The certificate is found by its id, with the renamed label, not the label it was created with.
  const auto certs = Find(h, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_ID, certId.data(), certId.size()}});
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Get(h, certs[0], CKA_VALUE), cert.der);
  EXPECT_EQ(Get(h, certs[0], CKA_LABEL), newLabel);
  EXPECT_EQ(Get(h, certs[0], CKA_ISSUER), cert.issuer);
  const auto datas = Find(h, {{CKA_CLASS, &dataClass, sizeof dataClass},
                              {CKA_LABEL, dataLabel.data(), dataLabel.size()}});
  ASSERT_EQ(datas.size(), 1u);
  EXPECT_EQ(Get(h, datas[0], CKA_VALUE), contents);
  EXPECT_EQ(Get(h, datas[0], CKA_APPLICATION), app);
  EXPECT_EQ(Get(h, datas[0], CKA_PRIVATE), Bytes{CK_TRUE});
  EXPECT_EQ(Get(h, datas[0], CKA_MODIFIABLE), Bytes{CK_FALSE});
  // A search by label alone, with no class, finds the modifiable data object.
  const auto changed = Find(h, {{CKA_LABEL, changingLabel.data(), changingLabel.size()}});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(Get(h, changed[0], CKA_VALUE), second);

  // Deleted: gone at once and after the card came back.
  const std::size_t allBefore = Find(h, {}).size();
  // A second destroy of the same handle fails at once, and the total count drops by exactly one.
  EXPECT_EQ(F()->C_DestroyObject(h, certs[0]), CKR_OK);
  EXPECT_EQ(F()->C_DestroyObject(h, certs[0]), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Find(h, {}).size(), allBefore - 1);
  // The same reload cycle as above, to show that the deletion reached the card.
  F()->C_CloseAllSessions(slot);
  module.reset();
  card->Remove();
  card->Insert();
  ASSERT_NO_FATAL_FAILURE(LoadModule());
  ASSERT_TRUE(WaitForToken());
  h = Open();
  EXPECT_TRUE(Find(h, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_ID, certId.data(), certId.size()}}).empty());
}

TEST_F(P11Objects, AccessRuleAndSessionObjects) {
  StartWith(Profile("m440-v2"));
  // ro is read-only, rw read-write; neither is logged in, so private objects are refused.
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION), rw = Open();
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  Bytes label = T("session data");
  CK_OBJECT_HANDLE o = 0;
  struct Case {
    const char* what;
    CK_SESSION_HANDLE session;
    CK_BBOOL token, priv;
    CK_RV rv;
  };
  // The three refusals: a private object with no user logged in, a token object from a read-only
  // session, and a CK_BBOOL holding 2.
  const Case cases[] = {
      {"private, nobody logged in", rw, CK_FALSE, CK_TRUE, CKR_USER_NOT_LOGGED_IN},
      {"token object, read-only session", ro, CK_TRUE, CK_FALSE, CKR_SESSION_READ_ONLY},
      {"token value 2", rw, 2, CK_FALSE, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_BBOOL token = c.token, priv = c.priv;
    EXPECT_EQ(Create(c.session,
                     {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &token, 1}, {CKA_PRIVATE, &priv, 1}},
                     &o),
              c.rv);
  }
  // A null output handle is refused even for a template that is otherwise complete.
  EXPECT_EQ(Create(rw, {{CKA_CLASS, &dataClass, sizeof dataClass}}, nullptr), CKR_ARGUMENTS_BAD);
  // Without CKA_CLASS the template is incomplete.
  EXPECT_EQ(Create(rw, {{CKA_LABEL, label.data(), label.size()}}, &o), CKR_TEMPLATE_INCOMPLETE);

  // A session object: seen from the other session, gone with its own.
  const CK_SESSION_HANDLE third = Open();
  CK_OBJECT_HANDLE so = 0;
  // Without CKA_TOKEN this is a session object, owned by session third but visible from the
  // others.
  ASSERT_EQ(Create(third, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_LABEL, label.data(), label.size()}}, &so),
            CKR_OK);
  EXPECT_EQ(Get(ro, so, CKA_LABEL), label);
  CK_ULONG size = 0;
  EXPECT_EQ(F()->C_GetObjectSize(ro, so, &size), CKR_OK);
  // Session objects live only in the module, so their size is CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(size, CK_UNAVAILABLE_INFORMATION) << "a session object has no card size";
  EXPECT_EQ(Find(ro, {{CKA_LABEL, label.data(), label.size()}}), std::vector<CK_OBJECT_HANDLE>{so});
  // Closing the owning session destroys its objects; the handle and searches from ro no longer
  // find it.
  EXPECT_EQ(F()->C_CloseSession(third), CKR_OK);
  CK_RV rv = CKR_OK;
  Get(ro, so, CKA_LABEL, &rv);
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(Find(ro, {{CKA_LABEL, label.data(), label.size()}}).empty());
  // Handles are never used again.
  CK_OBJECT_HANDLE next = 0;
  // The next object's handle is larger than the destroyed one's, so handles are not reused.
  ASSERT_EQ(Create(rw, {{CKA_CLASS, &dataClass, sizeof dataClass}}, &next), CKR_OK);
  EXPECT_GT(next, so);
  // A token object cannot be deleted from a read-only session.
  const CK_OBJECT_HANDLE pub = FindClass(ro, CKO_PUBLIC_KEY).at(0);
  EXPECT_EQ(F()->C_DestroyObject(ro, pub), CKR_SESSION_READ_ONLY);
}

TEST_F(P11Objects, SecretValuesNeverReachTheTrace) {
  StartWith(Profile("m440-v2"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  // Values with a pattern no trace would hold by chance.
  const Bytes secret = {0x5E, 0xC7, 0xE1, 0xA9, 0x3B, 0x77, 0x0D, 0x91, 0x5E, 0xC7, 0xE1, 0xA9,
                        0x3B, 0x77, 0x0D, 0x92, 0x5E, 0xC7, 0xE1, 0xA9, 0x3B, 0x77, 0x0D, 0x93};
  const Bytes privateText = T("private-contents-7f3a91c2");
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY, dataClass = CKO_DATA;
  CK_KEY_TYPE des3 = CKK_DES3;
  Bytes v1 = secret, v2 = privateText, label = T("private data");
  CK_OBJECT_HANDLE key = 0, data = 0;
  // The secret key is a session object (no CKA_TOKEN); the data object goes to the card as
  // private.
  ASSERT_EQ(Create(h, {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_KEY_TYPE, &des3, sizeof des3},
                       {CKA_VALUE, v1.data(), v1.size()}},
                   &key),
            CKR_OK);
  ASSERT_EQ(Create(h, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1},
                       {CKA_LABEL, label.data(), label.size()}, {CKA_VALUE, v2.data(), v2.size()}},
                   &data),
            CKR_OK);
  EXPECT_EQ(Get(h, data, CKA_VALUE), privateText);
  // A search by the secret value finds nothing (it never matches) and is traced masked too.
  EXPECT_TRUE(Find(h, {{CKA_VALUE, v1.data(), v1.size()}}).empty());
  EXPECT_EQ(F()->C_DestroyObject(h, data), CKR_OK);

  // Lower-case hex of both values, two digits per byte.
  std::string hexSecret, hexText;
  for (const CK_BYTE b : secret) hexSecret += "0123456789abcdef"[b >> 4], hexSecret += "0123456789abcdef"[b & 15];
  for (const CK_BYTE b : privateText) hexText += "0123456789abcdef"[b >> 4], hexText += "0123456789abcdef"[b & 15];
  std::string traces = p11_card::AllTraces(*dir);
  // Confirms that templates were traced at all, so the absence checks below cannot pass on an
  // empty trace.
  ASSERT_NE(traces.find("TEMPLATE in"), std::string::npos) << "the templates were traced";
  // Lower-casing the traces catches hex written in either case.
  for (auto& c : traces) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The first 16 hex digits are the first 8 bytes, long enough to rule out a chance match.
  EXPECT_EQ(traces.find(hexSecret.substr(0, 16)), std::string::npos) << "3DES key value in a trace";
  EXPECT_EQ(traces.find(hexText.substr(0, 16)), std::string::npos) << "private data contents in a trace (hex)";
  EXPECT_EQ(traces.find("private-contents-7f3a91c2"), std::string::npos) << "private data contents in a trace";
}

TEST_F(P11Objects, KeysUnderASecondPinAlwaysAuthenticate) {
  // This profile has keys with and without a second PIN; the expectations at the end need at least
  // one of each.
  StartWith(Profile("m440-v2x"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  std::size_t guarded = 0, plain = 0;
  for (const CK_OBJECT_HANDLE k : FindClass(h, CKO_PRIVATE_KEY)) {
    // CKA_ALWAYS_AUTHENTICATE is one byte, and CKA_SECONDARY_AUTH must report the same value.
    const Bytes always = Get(h, k, CKA_ALWAYS_AUTHENTICATE);
    ASSERT_EQ(always.size(), 1u);
    EXPECT_EQ(Get(h, k, CKA_SECONDARY_AUTH), always);
    (always[0] ? guarded : plain) += 1;
    // Asking a card key to change its second-PIN guard refuses the whole template.
    CK_BBOOL flip = always[0] ? CK_FALSE : CK_TRUE;
    Bytes newLabel = T("renamed");
    // A label change is paired with a flipped guard flag. The whole template is refused read-only
    // and the label stays as it was.
    CK_ATTRIBUTE change[] = {{CKA_LABEL, newLabel.data(), newLabel.size()}, {CKA_SECONDARY_AUTH, &flip, 1}};
    EXPECT_EQ(F()->C_SetAttributeValue(h, k, change, 2), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_NE(Get(h, k, CKA_LABEL), newLabel);
  }
  EXPECT_GE(guarded, 1u);
  EXPECT_GE(plain, 1u);
}

// No PIN dialog: a second PIN comes only from the application's callback.
class P11ObjectsNoDialog : public P11Objects {
 protected:
  void SetUp() override {
    // A prompt path that does not exist means no dialog can run, so only the callback can supply a
    // second PIN.
    registryExtra = "\"Prompt\"=\"/nonexistent/vexaprompt\"\n";
    P11Objects::SetUp();
  }
};

// A plain function pointer carries no object, so the scripted answer, result and call count live
// in statics that each case resets.
struct SecondPinGiver {
  static inline std::string answer;
  static inline int result = 0;
  static inline int calls = 0;
  // arg points to the buffer size as a CK_ULONG. A nonzero result is returned as given. An answer
  // that doesn't fit with its terminator returns 1: with size 9, "99999999" (8 characters) fits
  // and 9 characters would not. Otherwise it copies, terminates and returns 0.
  static int Give(char* text, void* arg) {
    ++calls;
    const auto size = *static_cast<CK_ULONG*>(arg);
    if (result != 0 || answer.size() >= size) return result != 0 ? result : 1;
    std::copy(answer.begin(), answer.end(), text);
    text[answer.size()] = '\0';
    return 0;
  }
};

TEST_F(P11ObjectsNoDialog, DeletingAKeyUnderASecondPinAsksForIt) {
  StartWith(Profile("m440-v2x"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  using SetCallBack = CK_RV (*)(CK_ULONG, int (*)(char*, void*));
  // C_SetCallBack is not in the standard function list, so it is looked up by name from the
  // module.
  auto set = module->Vendor<SetCallBack>("C_SetCallBack");
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set(0, &SecondPinGiver::Give), CKR_OK);
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  // Searching on CKA_ALWAYS_AUTHENTICATE true finds the one guarded private key.
  auto guardedKeys = [&] { return Find(h, {{CKA_CLASS, &priv, sizeof priv}, {CKA_ALWAYS_AUTHENTICATE, &kTrue, 1}}); };
  ASSERT_EQ(guardedKeys().size(), 1u);
  Bytes id = Get(h, guardedKeys()[0], CKA_ID);
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  auto publicPart = [&] { return Find(h, {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, id.data(), id.size()}}); };
  // The number of public objects sharing the guarded key's id, which deletion of the private part
  // must not change.
  const std::size_t publics = publicPart().size();
  struct Case {
    const char* what;
    const char* answer;
    int result;
    CK_RV rv;
    bool deleted;
  };
  // Order matters: the refusal and the wrong PIN leave the key in place, so the last case can
  // still delete it.
  const Case cases[] = {
      {"the application refuses", "", 1, CKR_GENERAL_ERROR, false},
      {"a wrong second PIN", "99999999", 0, CKR_PIN_INCORRECT, false},
      {"the second PIN", "11223344", 0, CKR_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto keys = guardedKeys();
    ASSERT_EQ(keys.size(), 1u);
    SecondPinGiver::answer = c.answer;
    SecondPinGiver::result = c.result;
    SecondPinGiver::calls = 0;
    EXPECT_EQ(F()->C_DestroyObject(h, keys[0]), c.rv);
    // Each destroy asks the callback exactly once, whatever the outcome.
    EXPECT_EQ(SecondPinGiver::calls, 1);
    EXPECT_EQ(guardedKeys().size(), c.deleted ? 0u : 1u);
    EXPECT_EQ(publicPart().size(), publics) << "the public part stays";
  }
}

TEST_F(P11Objects, AVersion1CardTakesACertificateIntoAFreeEntry) {
  // This profile has spare certificate entries; the new certificate must land in one and survive
  // the reload.
  StartWith(Profile("m410-v1"));
  const CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  const std::size_t before = FindClass(h, CKO_CERTIFICATE).size();
  const TestCert cert = MakeCertificate("Version one", "0102");
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  Bytes value = cert.der, label = T("v1 cert"), id = {0x77};
  CK_OBJECT_HANDLE hc = 0;
  ASSERT_EQ(Create(h, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                       {CKA_TOKEN, &kTrue, 1}, {CKA_VALUE, value.data(), value.size()},
                       {CKA_LABEL, label.data(), label.size()}, {CKA_ID, id.data(), id.size()}},
                   &hc),
            CKR_OK);
  EXPECT_EQ(FindClass(h, CKO_CERTIFICATE).size(), before + 1);
  // The same close, reset, remove and insert cycle, so the certificate is read from the card by a
  // new module.
  F()->C_CloseAllSessions(slot);
  module.reset();
  card->Remove();
  card->Insert();
  ASSERT_NO_FATAL_FAILURE(LoadModule());
  ASSERT_TRUE(WaitForToken());
  const CK_SESSION_HANDLE h2 = Open();
  const auto found = Find(h2, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_ID, id.data(), id.size()}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Get(h2, found[0], CKA_VALUE), cert.der);
  // The serial was not given at creation; the new module derives it from the stored value.
  EXPECT_EQ(Get(h2, found[0], CKA_SERIAL_NUMBER), cert.serial);
}

// An RSA key made here: its components, big-endian.
struct RsaParts {
  Bytes n, e, d, p, q, dp, dq, qinv;
};
// Reads the key's components through OpenSSL 3 parameter names. BN_num_bytes gives the minimal
// big-endian length with no leading zero, and BN_clear_free wipes each BIGNUM.
RsaParts MakeRsa(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  auto get = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &bn);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
  };
  return {get("n"), get("e"), get("d"), get("rsa-factor1"), get("rsa-factor2"),
          get("rsa-exponent1"), get("rsa-exponent2"), get("rsa-coefficient1")};
}

TEST_F(P11Objects, ImportedKeyPairsAreOnTheCardInEitherOrder) {
  StartWith(Profile("m440-v2"));
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  const RsaParts key = MakeRsa(2048);
  // A mutable copy, because the templates point into its buffers through non-const pValue; key
  // keeps the originals for comparison.
  RsaParts k = key;
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  // The modulus given with a leading zero byte, as some applications do.
  Bytes paddedN = k.n;
  // The padded modulus appears only in the public template. Read-back expects key.n, so the zero
  // byte must not reach the card.
  paddedN.insert(paddedN.begin(), 0x00);
  // Captures by reference, so id, label and the key buffers must outlive every Create that uses
  // the returned template.
  auto pubTemplate = [&](Bytes& id, Bytes& label) {
    return std::vector<CK_ATTRIBUTE>{{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                     {CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS, paddedN.data(), paddedN.size()},
                                     {CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()}, {CKA_ID, id.data(), id.size()},
                                     {CKA_LABEL, label.data(), label.size()}};
  };
  // Entry 3 is CKA_PRIVATE and the first seven entries end at the private exponent; the refusal
  // cases below rely on both positions.
  auto privTemplate = [&](Bytes& id, Bytes& label) {
    return std::vector<CK_ATTRIBUTE>{
        {CKA_CLASS, &privClass, sizeof privClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_TOKEN, &kTrue, 1},
        {CKA_PRIVATE, &kTrue, 1},  {CKA_MODULUS, k.n.data(), k.n.size()},
        {CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()}, {CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size()},
        {CKA_PRIME_1, k.p.data(), k.p.size()}, {CKA_PRIME_2, k.q.data(), k.q.size()},
        {CKA_EXPONENT_1, k.dp.data(), k.dp.size()}, {CKA_EXPONENT_2, k.dq.data(), k.dq.size()},
        {CKA_COEFFICIENT, k.qinv.data(), k.qinv.size()}, {CKA_ID, id.data(), id.size()},
        {CKA_LABEL, label.data(), label.size()}};
  };
  struct Order {
    const char* what;
    bool publicFirst;
    Bytes id;
  };
  Order orders[] = {{"public key first", true, {0xA1}}, {"private key first", false, {0xA2}}};
  for (Order& o : orders) {
    SCOPED_TRACE(o.what);
    Bytes label = T(o.what);
    CK_OBJECT_HANDLE a = 0, b = 0;
    if (o.publicFirst) {
      ASSERT_EQ(Create(h, pubTemplate(o.id, label), &a), CKR_OK);
      ASSERT_EQ(Create(h, privTemplate(o.id, label), &b), CKR_OK);
    } else {
      ASSERT_EQ(Create(h, privTemplate(o.id, label), &a), CKR_OK);
      ASSERT_EQ(Create(h, pubTemplate(o.id, label), &b), CKR_OK);
    }
    CK_RV rv = CKR_OK;
    // Whichever order was used, the private handle's CKA_PRIME_1 reads as sensitive.
    Get(h, o.publicFirst ? b : a, CKA_PRIME_1, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
  }
  // A private key that is not private, or without its CRT values at 2048 bits, is refused.
  Bytes id = {0xA3}, label = T("refused");
  auto t = privTemplate(id, label);
  // CKA_PRIVATE set false on a private key is refused as an invalid value.
  t[3].pValue = &kFalse;
  CK_OBJECT_HANDLE none = 0;
  EXPECT_EQ(Create(h, t, &none), CKR_ATTRIBUTE_VALUE_INVALID);
  t = privTemplate(id, label);
  // Keeping the first seven entries drops the primes and CRT values; at 2048 bits this is refused
  // as inconsistent.
  t.resize(7);
  EXPECT_EQ(Create(h, t, &none), CKR_TEMPLATE_INCONSISTENT);

  // A new module after the card came back: each pair is one card key with both parts.
  F()->C_CloseAllSessions(slot);
  module.reset();
  card->Remove();
  card->Insert();
  ASSERT_NO_FATAL_FAILURE(LoadModule());
  ASSERT_TRUE(WaitForToken());
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  for (Order& o : orders) {
    SCOPED_TRACE(o.what);
    const auto pubs = Find(h, {{CKA_CLASS, &pubClass, sizeof pubClass}, {CKA_ID, o.id.data(), o.id.size()}});
    const auto privs = Find(h, {{CKA_CLASS, &privClass, sizeof privClass}, {CKA_ID, o.id.data(), o.id.size()}});
    ASSERT_EQ(pubs.size(), 1u);
    ASSERT_EQ(privs.size(), 1u);
    EXPECT_EQ(Get(h, pubs[0], CKA_MODULUS), key.n);
    EXPECT_EQ(Get(h, privs[0], CKA_MODULUS), key.n);
    EXPECT_EQ(Get(h, pubs[0], CKA_PUBLIC_EXPONENT), key.e);
    EXPECT_EQ(Get(h, pubs[0], CKA_MODULUS_BITS), U(2048));
    EXPECT_EQ(Get(h, privs[0], CKA_LABEL), T(o.what));
  }
  // Id A3 was only ever refused, so nothing with it exists.
  EXPECT_TRUE(Find(h, {{CKA_ID, id.data(), id.size()}}).empty()) << "nothing of the refused key";

  // Deleting both parts of a pair removes the key from the card.
  Bytes& gone = orders[0].id;
  // The private part is deleted first, then the public part.
  for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_OBJECT_CLASS c = cls;
    const auto found = Find(h, {{CKA_CLASS, &c, sizeof c}, {CKA_ID, gone.data(), gone.size()}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(F()->C_DestroyObject(h, found[0]), CKR_OK);
  }
  EXPECT_TRUE(Find(h, {{CKA_ID, gone.data(), gone.size()}}).empty());
  // The reload shows the first pair gone from the card while both objects of the second pair
  // remain.
  F()->C_CloseAllSessions(slot);
  module.reset();
  card->Remove();
  card->Insert();
  ASSERT_NO_FATAL_FAILURE(LoadModule());
  ASSERT_TRUE(WaitForToken());
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  EXPECT_TRUE(Find(h, {{CKA_ID, gone.data(), gone.size()}}).empty());
  EXPECT_EQ(Find(h, {{CKA_ID, orders[1].id.data(), orders[1].id.size()}}).size(), 2u) << "the other pair stays";
}

}  // namespace
