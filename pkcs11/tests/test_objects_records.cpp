// The object records on their own: malformed template values, the factory,
// what each class takes at creation and in a change, what it answers (and
// keeps to itself), modulus and exponent forms, matching, and certificate
// fields in the certificate's own encodings.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "objects/records.h"

namespace {

using namespace vexa::p11::obj;
using Bytes = std::vector<CK_BYTE>;

// Template entries over values the test owns.
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
  bool nullValue = false;  // pValue null with value.size() as length
  // The result points into value, so the Attr must outlive the CK_ATTRIBUTE. nullValue keeps the
  // length while passing a null pointer, to test null-with-length handling.
  CK_ATTRIBUTE Get() {
    return {type, nullValue ? nullptr : value.data(), static_cast<CK_ULONG>(value.size())};
  }
};
// The native byte image of a CK_ULONG, sizeof(CK_ULONG) bytes long. This is the only length the
// records take for numbers; shorter forms are refused below.
Bytes U(CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
// A one-byte CK_BBOOL of 0 or 1.
Bytes B(bool v) { return {static_cast<CK_BYTE>(v)}; }
// Text bytes without a terminating NUL.
Bytes T(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Takes attrs by reference because each entry points into attrs' own buffers. A copy would leave
// the template pointing into a temporary.
std::vector<CK_ATTRIBUTE> Template(std::vector<Attr>& attrs) {
  std::vector<CK_ATTRIBUTE> t;
  for (auto& a : attrs) t.push_back(a.Get());
  return t;
}

// attrs is held by value for the whole call, so the pointers Template makes stay valid while the
// factory reads them. version2 is passed through; false limits modulus bits to 1024.
CK_RV Make(std::vector<Attr> attrs, std::unique_ptr<CCardObject>& out, bool version2 = true) {
  auto t = Template(attrs);
  return RecordFromTemplate(t.data(), static_cast<CK_ULONG>(t.size()), version2, out);
}

std::unique_ptr<CCardObject> MakeOk(std::vector<Attr> attrs, bool version2 = true) {
  std::unique_ptr<CCardObject> rec;
  // On failure this returns null after a failed expectation. Callers that dereference it assert
  // non-null first.
  EXPECT_EQ(Make(std::move(attrs), rec, version2), CKR_OK);
  return rec;
}

// Reads the way C_GetAttributeValue callers do: a null pointer first to get the length, then a
// buffer of that length. A refused read must also report CK_UNAVAILABLE_INFORMATION as its length.
Bytes Read(const CCardObject& rec, CK_ATTRIBUTE_TYPE type, CK_RV expect = CKR_OK) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  EXPECT_EQ(rec.ReadValue(a), expect) << std::hex << type;
  if (expect != CKR_OK) {
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    return {};
  }
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  EXPECT_EQ(rec.ReadValue(a), CKR_OK);
  return out;
}

// A small RSA modulus with its top bit set, and an exponent.
Bytes Modulus(std::size_t n) {
  Bytes m(n, 0x5A);
  m[0] = 0xC3;
  return m;
}
// A three-byte exponent with no leading zero, so it reads back unchanged.
const Bytes kE = {0x01, 0x00, 0x01};

// A minimal RSA public key template with ID 01. The modulus and exponent can be replaced for the
// form tests.
std::vector<Attr> PublicKey(Bytes modulus = Modulus(128), Bytes e = kE) {
  return {{CKA_CLASS, U(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U(CKK_RSA)}, {CKA_MODULUS, modulus},
          {CKA_PUBLIC_EXPONENT, e}, {CKA_ID, {0x01}}};
}
// A CKA_ALLOWED_MECHANISMS value.
Bytes Mechanisms(std::initializer_list<CK_MECHANISM_TYPE> list) {
  Bytes b;
  for (const CK_MECHANISM_TYPE t : list) {
    const Bytes one = U(t);
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}
// The RSA mechanisms in the module's list order.
const std::initializer_list<CK_MECHANISM_TYPE> kEveryRsa = {
    CKM_RSA_PKCS,           CKM_RSA_X_509,           CKM_RSA_PKCS_OAEP,       CKM_RSA_PKCS_PSS,
    CKM_SHA1_RSA_PKCS,      CKM_SHA224_RSA_PKCS,     CKM_SHA256_RSA_PKCS,     CKM_SHA384_RSA_PKCS,
    CKM_SHA512_RSA_PKCS,    CKM_SHA1_RSA_PKCS_PSS,   CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};

// Carries a private exponent and a prime so the sensitivity, read and search tests have values
// that must stay hidden.
std::vector<Attr> PrivateKey(Bytes modulus = Modulus(128)) {
  return {{CKA_CLASS, U(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, U(CKK_RSA)}, {CKA_MODULUS, modulus},
          {CKA_PUBLIC_EXPONENT, kE},      {CKA_PRIVATE_EXPONENT, Bytes(128, 0x11)},
          {CKA_PRIME_1, Bytes(64, 0x22)}, {CKA_ID, {0x01}}};
}

TEST(P11ObjectRecords, MalformedValuesAreRefusedNeverRead) {
  struct Case {
    const char* what;
    Attr bad;
    CK_RV rv;
  };
  const Case cases[] = {
      {"flag of length 0", {CKA_TOKEN, {}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"flag of length 2", {CKA_TOKEN, {1, 0}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"flag of value 2", {CKA_TOKEN, {2}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"flag null with a length", {CKA_PRIVATE, {1}, true}, CKR_ARGUMENTS_BAD},
      {"number of length 4", {CKA_KEY_TYPE, {0, 0, 0, 0}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"number of length 0", {CKA_KEY_TYPE, {}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"bytes null with a length", {CKA_LABEL, {1, 2, 3}, true}, CKR_ARGUMENTS_BAD},
      {"unknown type", {0x7777, {1}}, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CCardObject> rec;
    // Each bad entry sits beside a valid data class, so any refusal comes from that entry. The
    // record must stay null: a failed template never leaves a partial record.
    EXPECT_EQ(Make({{CKA_CLASS, U(CKO_DATA)}, c.bad}, rec), c.rv);
    EXPECT_EQ(rec, nullptr);
  }
  // The class itself: a short number is no class.
  std::unique_ptr<CCardObject> rec;
  // Four bytes is shorter than a CK_ULONG, so it is not a number even for the class.
  EXPECT_EQ(Make({{CKA_CLASS, {0, 0, 0, 0}}}, rec), CKR_ATTRIBUTE_VALUE_INVALID);
  // Dates of 8 bytes or none; 5 bytes refused.
  EXPECT_EQ(Make({{CKA_CLASS, U(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, U(CKK_RSA)}, {CKA_START_DATE, T("20261")}}, rec),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // A null template with a count.
  EXPECT_EQ(RecordFromTemplate(nullptr, 2, true, rec), CKR_ARGUMENTS_BAD);
}

TEST(P11ObjectRecords, FactoryGivesTheClassRecordOrRefuses) {
  struct Case {
    const char* what;
    std::vector<Attr> t;
    CK_RV rv;
    CK_OBJECT_CLASS cls;
  };
  // Read off the rows: only RSA is accepted as a key type. A secret key is accepted only as a
  // session object with a value. A certificate must be X.509 and carry a value. Two different
  // classes in one template are inconsistent.
  const Case cases[] = {
      {"no class", {{CKA_LABEL, T("x")}}, CKR_TEMPLATE_INCOMPLETE, 0},
      {"data", {{CKA_CLASS, U(CKO_DATA)}}, CKR_OK, CKO_DATA},
      {"private DSA key", {{CKA_CLASS, U(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, U(CKK_DSA)}}, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"private key without type", {{CKA_CLASS, U(CKO_PRIVATE_KEY)}}, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"public key without type", {{CKA_CLASS, U(CKO_PUBLIC_KEY)}}, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"class 7", {{CKA_CLASS, U(7)}}, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"generic secret session key", {{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_VALUE, Bytes(16, 1)}}, CKR_OK,
       CKO_SECRET_KEY},
      {"generic secret token key", {{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_TOKEN, B(true)}},
       CKR_TEMPLATE_INCONSISTENT, 0},
      {"3DES key without value", {{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U(CKK_DES3)}},
       CKR_TEMPLATE_INCONSISTENT, 0},
      {"vendor record", {{CKA_CLASS, U(CKO_VENDOR_DEFINED)}}, CKR_OK, CKO_VENDOR_DEFINED},
      {"certificate without value",
       {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(CKC_X_509)}, {CKA_SUBJECT, T("s")}},
       CKR_TEMPLATE_INCONSISTENT, 0},
      {"certificate of another type", {{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(1)}},
       CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {"two different classes", {{CKA_CLASS, U(CKO_DATA)}, {CKA_CLASS, U(CKO_CERTIFICATE)}},
       CKR_TEMPLATE_INCONSISTENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CCardObject> rec;
    // ASSERT, not EXPECT: the record is dereferenced just below whenever creation was expected to
    // succeed.
    ASSERT_EQ(Make(c.t, rec), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(Read(*rec, CKA_CLASS), U(c.cls));
    }
  }
}

TEST(P11ObjectRecords, DefaultsOfEachClass) {
  auto priv = MakeOk(PrivateKey());
  auto pub = MakeOk(PublicKey());
  auto data = MakeOk({{CKA_CLASS, U(CKO_DATA)}});
  auto secret = MakeOk({{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_VALUE, Bytes(16, 1)}});
  struct Case {
    const CCardObject* rec;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  // The defaults taken by templates that leave these attributes out. Modulus bits come from the
  // 128-byte modulus (128 × 8 = 1024). The secret key's value length comes from its 16-byte value.
  const Case cases[] = {
      {data.get(), CKA_TOKEN, B(false)},      {data.get(), CKA_PRIVATE, B(false)},
      {data.get(), CKA_MODIFIABLE, B(true)},  {data.get(), CKA_LABEL, {}},
      {priv.get(), CKA_PRIVATE, B(true)},     {priv.get(), CKA_SENSITIVE, B(true)},
      {priv.get(), CKA_SIGN, B(true)},        {priv.get(), CKA_EXTRACTABLE, B(false)},
      {priv.get(), CKA_NEVER_EXTRACTABLE, B(true)}, {priv.get(), CKA_ALWAYS_AUTHENTICATE, B(false)},
      {priv.get(), CKA_KEY_TYPE, U(CKK_RSA)}, {priv.get(), CKA_MODULUS_BITS, U(1024)},
      {pub.get(), CKA_VERIFY, B(true)},       {pub.get(), CKA_WRAP, B(true)},
      {pub.get(), CKA_MODULUS_BITS, U(1024)}, {pub.get(), CKA_ALLOWED_MECHANISMS, Mechanisms(kEveryRsa)},
      {secret.get(), CKA_KEY_TYPE, U(CKK_GENERIC_SECRET)}, {secret.get(), CKA_SENSITIVE, B(true)},
      {secret.get(), CKA_EXTRACTABLE, B(false)}, {secret.get(), CKA_VALUE_LEN, U(16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type));
    EXPECT_EQ(Read(*c.rec, c.type), c.value);
  }
}

TEST(P11ObjectRecords, AllowedMechanismsFollowTheKeysUses) {
  // The PKCS #1 v1.5 signing mechanisms: every RSA mechanism except raw X.509, OAEP and PSS.
  const auto pkcs1 = {CKM_RSA_PKCS,        CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS,
                      CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
  // Appends extra entries. The base templates set none of these flags, so no attribute appears
  // twice.
  auto with = [](std::vector<Attr> base, std::vector<Attr> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    const char* what;
    std::vector<Attr> t;
    bool cardDigestInfo;
    Bytes want;
  };
  const Case cases[] = {
      {"a key that signs and decrypts", PrivateKey(), false, Mechanisms(kEveryRsa)},
      {"a sign-only key: the card's PKCS #1 padding alone",
       with(PrivateKey(), {{CKA_DECRYPT, B(false)}}), false, Mechanisms(pkcs1)},
      {"a card that adds the SHA-1 DigestInfo: no raw signature, no PSS", PrivateKey(), true,
       Mechanisms({CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP, CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
                   CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS})},
      {"a key under a second PIN that decrypts too",
       with(PrivateKey(), {{CKA_SECONDARY_AUTH, B(true)}}), false,
       Mechanisms({CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP, CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
                   CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS})},
      {"a decryption key", with(PrivateKey(), {{CKA_SIGN, B(false)}}), false,
       Mechanisms({CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP})},
      {"a key for nothing", with(PrivateKey(), {{CKA_SIGN, B(false)}, {CKA_DECRYPT, B(false)}}), false, {}},
      {"a public key that verifies",
       with(PublicKey(), {{CKA_ENCRYPT, B(false)}, {CKA_WRAP, B(false)}, {CKA_VERIFY_RECOVER, B(false)}}), false,
       Mechanisms({CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
                   CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_SHA1_RSA_PKCS_PSS,
                   CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                   CKM_SHA512_RSA_PKCS_PSS})},
      {"a public key that encrypts",
       with(PublicKey(), {{CKA_VERIFY, B(false)}, {CKA_WRAP, B(false)}, {CKA_VERIFY_RECOVER, B(false)}}), false,
       Mechanisms({CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP})},
      {"a public key that wraps",
       with(PublicKey(), {{CKA_VERIFY, B(false)}, {CKA_ENCRYPT, B(false)}, {CKA_VERIFY_RECOVER, B(false)}}), false,
       Mechanisms({CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP})},
      {"a secret key", {{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_VALUE, Bytes(16, 1)}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = MakeOk(c.t);
    ASSERT_TRUE(rec);
    // Set after creation, because it is a field the record consults when answering, not a template
    // attribute.
    rec->cardDigestInfo = c.cardDigestInfo;
    EXPECT_EQ(Read(*rec, CKA_ALLOWED_MECHANISMS), c.want);
    // A buffer one mechanism short gets nothing.
    if (c.want.empty()) continue;
    // One CK_MECHANISM_TYPE short. For example, a 14-mechanism answer of 112 bytes gets a 104-byte
    // buffer.
    Bytes shortBuf(c.want.size() - sizeof(CK_MECHANISM_TYPE), 0xEE);
    CK_ATTRIBUTE a{CKA_ALLOWED_MECHANISMS, shortBuf.data(), static_cast<CK_ULONG>(shortBuf.size())};
    EXPECT_EQ(rec->ReadValue(a), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The refused read leaves the sentinel bytes untouched: nothing is partly copied.
    EXPECT_EQ(shortBuf, Bytes(shortBuf.size(), 0xEE));
  }
  // The attribute belongs to keys only, and no template sets it.
  auto cert = CreateCardObject(CKO_CERTIFICATE, std::nullopt);
  // Certificates do not answer this attribute at all.
  Read(*cert, CKA_ALLOWED_MECHANISMS, CKR_ATTRIBUTE_TYPE_INVALID);
  std::unique_ptr<CCardObject> rec;
  // The list is derived from the key's uses, so giving it at creation is refused as read-only.
  EXPECT_EQ(Make(with(PrivateKey(), {{CKA_ALLOWED_MECHANISMS, Mechanisms({CKM_RSA_PKCS})}}), rec),
            CKR_ATTRIBUTE_READ_ONLY);
}

TEST(P11ObjectRecords, CreateAndChangeModes) {
  struct Case {
    const char* what;
    std::vector<Attr> base;
    Attr change;
    CK_RV rv;
    bool changed;  // the value reads back as given
  };
  const Case cases[] = {
      {"label of data", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_LABEL, T("new")}, CKR_OK, true},
      {"value of data", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_VALUE, T("v")}, CKR_OK, true},
      {"class", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_CLASS, U(CKO_DATA)}, CKR_ATTRIBUTE_READ_ONLY, false},
      {"token flag", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_TOKEN, B(true)}, CKR_ATTRIBUTE_READ_ONLY, false},
      {"private flag", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_PRIVATE, B(true)}, CKR_ATTRIBUTE_READ_ONLY, false},
      {"sign of a private key", PrivateKey(), {CKA_SIGN, B(false)}, CKR_ATTRIBUTE_READ_ONLY, false},
      {"derive of a key", PrivateKey(), {CKA_DERIVE, B(true)}, CKR_ATTRIBUTE_READ_ONLY, false},
      {"sensitive of a private key", PrivateKey(), {CKA_SENSITIVE, B(false)}, CKR_OK, true},
      {"id of a key", PrivateKey(), {CKA_ID, {9, 9}}, CKR_OK, true},
      {"subject of a private key (no effect)", PrivateKey(), {CKA_SUBJECT, T("x")}, CKR_OK, false},
      {"verify of a public key", PublicKey(), {CKA_VERIFY, B(false)}, CKR_OK, true},
      {"modulus bits of a v2 public key", PublicKey(), {CKA_MODULUS_BITS, U(3000)}, CKR_ATTRIBUTE_VALUE_INVALID,
       false},
      {"key type of a certificate", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_KEY_TYPE, U(CKK_RSA)},
       CKR_ATTRIBUTE_TYPE_INVALID, false},
      {"module bits of a private key", PrivateKey(), {CKA_MODULUS_BITS, U(1024)}, CKR_ATTRIBUTE_READ_ONLY, false},
      {"vendor attribute in a change", {{CKA_CLASS, U(CKO_DATA)}}, {CKA_VENDOR_DEFINED | 0x4e534351, T("a@b")},
       CKR_ATTRIBUTE_TYPE_INVALID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = MakeOk(c.base);
    ASSERT_NE(rec, nullptr);
    Attr a = c.change;
    // entry points into a.value, so the copy a must live until the change is applied.
    const CK_ATTRIBUTE entry = a.Get();
    Value before;
    // The answer before the change is kept so that a refused or ineffective change can be compared
    // on both code and value.
    const CK_RV beforeRv = rec->Answer(a.type, before);
    // ChangeRecord takes the owning pointer and applies the whole template or none of it.
    EXPECT_EQ(ChangeRecord(rec, &entry, 1), c.rv);
    Value after;
    const CK_RV afterRv = rec->Answer(a.type, after);
    if (c.changed) {
      EXPECT_EQ(Bytes(after.begin(), after.end()), a.value);
    } else {
      // For unchanged cases, the return code must match as well as the bytes. A change must not
      // make a missing attribute appear, or a present one vanish.
      EXPECT_EQ(afterRv, beforeRv);
      EXPECT_EQ(Bytes(after.begin(), after.end()), Bytes(before.begin(), before.end()));
    }
  }
  // Vendor attributes at creation (NSS's e-mail address) are taken and dropped.
  auto rec = MakeOk({{CKA_CLASS, U(CKO_DATA)}, {CKA_VENDOR_DEFINED | 0x4e534351, T("a@b")}});
  ASSERT_NE(rec, nullptr);
  Read(*rec, CKA_VENDOR_DEFINED | 0x4e534351, CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(P11ObjectRecords, AChangeIsWholeOrNothing) {
  auto rec = MakeOk({{CKA_CLASS, U(CKO_DATA)}, {CKA_LABEL, T("old")}, {CKA_VALUE, T("v1")}});
  std::vector<Attr> change = {{CKA_LABEL, T("new")}, {CKA_VALUE, T("v2")}, {CKA_TOKEN, B(true)}};
  auto t = Template(change);
  // The third entry is read-only, so the whole change is refused. The label and value before it
  // keep their old contents, as read just below.
  EXPECT_EQ(ChangeRecord(rec, t.data(), 3), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Read(*rec, CKA_LABEL), T("old"));
  EXPECT_EQ(Read(*rec, CKA_VALUE), T("v1"));

  // A token key's second-PIN flag is the card's: asking to change it refuses
  // the whole template, with nothing of it applied.
  auto key = MakeOk(PrivateKey());
  // Makes the key a token object. The second-PIN flag is read-only only on token keys.
  key->SetFlag(CKA_TOKEN, true);
  std::vector<Attr> second = {{CKA_LABEL, T("k")}, {CKA_SECONDARY_AUTH, B(true)}};
  t = Template(second);
  EXPECT_EQ(ChangeRecord(key, t.data(), 2), CKR_ATTRIBUTE_READ_ONLY);
  // The label in the refused template was not applied either, so the label stays empty.
  EXPECT_EQ(Read(*key, CKA_LABEL), Bytes{});
}

TEST(P11ObjectRecords, ReadOfMixedTemplateFillsWhatItCanAndGivesTheFirstError) {
  auto rec = MakeOk(PrivateKey());
  rec->Set(CKA_LABEL, Value{'k', '1'});
  CK_BYTE label[16], exp[256], unknown[8];
  CK_ULONG bits = 0, cls = 0;
  CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label},
                      {CKA_PRIVATE_EXPONENT, exp, sizeof exp},
                      {0x7777, unknown, sizeof unknown},
                      {CKA_MODULUS_BITS, &bits, sizeof bits},
                      {CKA_CLASS, &cls, sizeof cls}};
  CK_RV first = CKR_OK;
  // Mirrors C_GetAttributeValue: every entry is attempted, and only the first error is kept.
  for (auto& a : t)
    if (const CK_RV rv = rec->ReadValue(a); rv != CKR_OK && first == CKR_OK) first = rv;
  // The first error comes from the private exponent at index 1, ahead of the unknown type at index
  // 2. Both still get an unavailable length.
  EXPECT_EQ(first, CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(t[0].ulValueLen, 2u);
  EXPECT_EQ(std::memcmp(label, "k1", 2), 0);
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[3].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(bits, 1024u);
  // The class is read as a full CK_ULONG, 8 bytes where that type is 64-bit.
  EXPECT_EQ(t[4].ulValueLen, 8u);
  EXPECT_EQ(cls, CKO_PRIVATE_KEY);

  // Too small a buffer.
  CK_BYTE small[1];
  CK_ATTRIBUTE a{CKA_LABEL, small, sizeof small};
  // The two-byte label cannot fit a one-byte buffer.
  EXPECT_EQ(rec->ReadValue(a), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST(P11ObjectRecords, SecretValuesStayInsideUnlessExtractableAndNotSensitive) {
  struct Case {
    const char* what;
    bool sensitive, extractable;
    CK_RV rv;
  };
  // Only the "not sensitive, extractable" row exposes the value. Either setting alone keeps it
  // hidden.
  const Case cases[] = {
      {"default (sensitive, not extractable)", true, false, CKR_ATTRIBUTE_SENSITIVE},
      {"sensitive and extractable", true, true, CKR_ATTRIBUTE_SENSITIVE},
      {"not sensitive, not extractable", false, false, CKR_ATTRIBUTE_SENSITIVE},
      {"not sensitive, extractable", false, true, CKR_OK},
  };
  // The same 24-byte value is used for both key types checked below.
  const Bytes key(24, 0x3C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const CK_KEY_TYPE type : {CKK_DES3, CKK_GENERIC_SECRET}) {
      auto rec = MakeOk({{CKA_CLASS, U(CKO_SECRET_KEY)},
                         {CKA_KEY_TYPE, U(type)},
                         {CKA_VALUE, key},
                         {CKA_SENSITIVE, B(c.sensitive)},
                         {CKA_EXTRACTABLE, B(c.extractable)}});
      ASSERT_NE(rec, nullptr);
      const Bytes got = Read(*rec, CKA_VALUE, c.rv);
      if (c.rv == CKR_OK) {
        EXPECT_EQ(got, key);
      }
      // The length stays readable in every case, even when the value is hidden.
      EXPECT_EQ(Read(*rec, CKA_VALUE_LEN), U(24));
      CK_ATTRIBUTE want{CKA_VALUE, const_cast<CK_BYTE*>(key.data()), key.size()};
      // Matching follows readability. Otherwise a search could confirm a guessed hidden value.
      EXPECT_EQ(rec->Match(want), c.rv == CKR_OK) << "a secret value matches only when it may be read";
    }
  }
}

TEST(P11ObjectRecords, ModulusAndExponentForms) {
  struct Case {
    const char* what;
    Bytes modulus, exponent;
    CK_RV rv;
    std::size_t modLen;
    Bytes expRead;
  };
  // A zero byte in front of a 128-byte modulus gives 129 bytes. The leading zero is stripped, and
  // 128 bytes are stored.
  Bytes lead = Modulus(128);
  lead.insert(lead.begin(), 0x00);
  // Read off the rows: a 129-byte modulus is accepted only with a leading zero. Exponent leading
  // zeros are stripped (00 01 00 01 reads back as 01 00 01). An exponent may be 1 to 8 bytes. A
  // 100-byte modulus is refused on a version-2 directory.
  const Case cases[] = {
      {"128 bytes", Modulus(128), kE, CKR_OK, 128, kE},
      {"129 bytes with a leading zero", lead, kE, CKR_OK, 128, kE},
      {"129 bytes without a leading zero", Modulus(129), kE, CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
      {"exponent 00 01 00 01", Modulus(128), {0, 1, 0, 1}, CKR_OK, 128, kE},
      {"exponent of 1 byte", Modulus(128), {3}, CKR_OK, 128, {3}},
      {"exponent of 8 bytes", Modulus(128), Bytes(8, 0x7F), CKR_OK, 128, Bytes(8, 0x7F)},
      {"exponent of 9 bytes", Modulus(128), Bytes(9, 0x7F), CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
      {"empty exponent", Modulus(128), {}, CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
      {"v2 modulus of 100 bytes", Modulus(100), kE, CKR_ARGUMENTS_BAD, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CCardObject> rec;
    ASSERT_EQ(Make(PublicKey(c.modulus, c.exponent), rec), c.rv);
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(Read(*rec, CKA_MODULUS).size(), c.modLen);
    EXPECT_EQ(Read(*rec, CKA_PUBLIC_EXPONENT), c.expRead);
    // The bits follow the stored length: 128 bytes gives 1024.
    EXPECT_EQ(Read(*rec, CKA_MODULUS_BITS), U(c.modLen * 8));
  }
  // The private side takes the same modulus rule.
  std::unique_ptr<CCardObject> rec;
  EXPECT_EQ(Make(PrivateKey(Modulus(129)), rec), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Make(PrivateKey(lead), rec), CKR_OK);
  EXPECT_EQ(Read(*rec, CKA_MODULUS).size(), 128u);
  // Modulus bits on a card whose directory is not version 2: only 1024.
  auto pub = PublicKey();
  pub.push_back({CKA_MODULUS_BITS, U(2048)});
  // With version2 false, modulus bits other than 1024 are refused.
  EXPECT_EQ(Make(pub, rec, false), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(P11ObjectRecords, PublicKeyInfoIsTheKeysDer) {
  auto rec = MakeOk(PublicKey());
  // The attribute holds the DER SubjectPublicKeyInfo, which d2i_PUBKEY parses.
  const Bytes info = Read(*rec, CKA_PUBLIC_KEY_INFO);
  const unsigned char* p = info.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(info.size())),
                                                           EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "n", &n), 1);
  // BN_num_bytes gives the minimal length. The modulus's first byte is non-zero, so it is all 128
  // bytes and compares equal.
  Bytes nb(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, nb.data());
  BN_free(n);
  EXPECT_EQ(nb, Modulus(128));
}

TEST(P11ObjectRecords, SearchMatchesWhatTheObjectHas) {
  auto pub = MakeOk(PublicKey());
  auto other = MakeOk(PublicKey(Modulus(128), {3}));
  auto priv = MakeOk(PrivateKey());
  auto secret = MakeOk({{CKA_CLASS, U(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, U(CKK_DES3)}, {CKA_VALUE, Bytes(24, 1)}});
  struct Case {
    const char* what;
    Attr a;
    bool pub, other, priv, secret;
  };
  // The first 4 bytes of a CK_ULONG: a class given at the wrong length matches nothing.
  CK_ULONG cls4 = CKO_PRIVATE_KEY;
  Bytes four(4);
  std::memcpy(four.data(), &cls4, 4);
  // Read off the rows: values are compared by exact length and content (ID 01 02 is no prefix
  // match). Malformed flags match nothing. The private exponent and prime never match, even on the
  // key that holds them.
  const Case cases[] = {
      {"class private key (8 bytes)", {CKA_CLASS, U(CKO_PRIVATE_KEY)}, false, false, true, false},
      {"class private key (4 bytes)", {CKA_CLASS, four}, false, false, false, false},
      {"class secret key", {CKA_CLASS, U(CKO_SECRET_KEY)}, false, false, false, true},
      {"public exponent 01 00 01", {CKA_PUBLIC_EXPONENT, kE}, true, false, true, false},
      {"public exponent 03", {CKA_PUBLIC_EXPONENT, {3}}, false, true, false, false},
      {"private exponent", {CKA_PRIVATE_EXPONENT, Bytes(128, 0x11)}, false, false, false, false},
      {"prime", {CKA_PRIME_1, Bytes(64, 0x22)}, false, false, false, false},
      {"sign true", {CKA_SIGN, B(true)}, false, false, true, false},
      {"verify true", {CKA_VERIFY, B(true)}, true, true, false, false},
      {"verify of length 0", {CKA_VERIFY, {}}, false, false, false, false},
      {"sign of value 2", {CKA_SIGN, {2}}, false, false, false, false},
      {"id 01", {CKA_ID, {1}}, true, true, true, false},
      {"id 01 02", {CKA_ID, {1, 2}}, false, false, false, false},
      {"key type DES3", {CKA_KEY_TYPE, U(CKK_DES3)}, false, false, false, true},
      {"unknown type", {0x7777, {}}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attr a = c.a;
    const CK_ATTRIBUTE entry = a.Get();
    EXPECT_EQ(pub->Match(entry), c.pub);
    EXPECT_EQ(other->Match(entry), c.other);
    EXPECT_EQ(priv->Match(entry), c.priv);
    EXPECT_EQ(secret->Match(entry), c.secret);
  }
}

// A certificate made here with OpenSSL: a serial whose first byte has its top
// bit set (so its DER carries a leading zero).
Bytes MakeCertificate() {
  // Signed with its own key, though issuer and subject names differ. Only the fields' encodings
  // are checked.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // Version field 2 is X.509 v3, since the field counts from zero.
  X509_set_version(x.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(nullptr, BN_free);
  BIGNUM* s = nullptr;
  // Six content bytes whose first has its top bit set. DER puts a zero in front to keep the
  // INTEGER positive, giving tag, length 7 and then 00 8A 01 02 03 04 05.
  BN_hex2bn(&s, "8A0102030405");
  serial.reset(s);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Anna Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Issuing CA"), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  // The first call, with a null buffer, only measures. The second writes the encoding and advances
  // p.
  const int n = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

TEST(P11ObjectRecords, CertificateFieldsAreTheCertificatesOwnEncodings) {
  const Bytes der = MakeCertificate();
  auto rec = MakeOk({{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(CKC_X_509)}, {CKA_VALUE, der}});
  ASSERT_NE(rec, nullptr);
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // The same measure-then-write i2d pattern, for any OpenSSL object and encoder.
  auto encode = [](auto* obj, auto i2d) {
    const int n = i2d(obj, nullptr);
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* q = out.data();
    i2d(obj, &q);
    return out;
  };
  const Bytes serial = encode(X509_get0_serialNumber(x.get()), i2d_ASN1_INTEGER);
  EXPECT_EQ(serial, (Bytes{0x02, 0x07, 0x00, 0x8A, 0x01, 0x02, 0x03, 0x04, 0x05}));
  // CKA_SERIAL_NUMBER answers the full DER INTEGER, including tag and length.
  EXPECT_EQ(Read(*rec, CKA_SERIAL_NUMBER), serial);
  EXPECT_EQ(Read(*rec, CKA_SUBJECT), encode(X509_get_subject_name(x.get()), i2d_X509_NAME));
  EXPECT_EQ(Read(*rec, CKA_ISSUER), encode(X509_get_issuer_name(x.get()), i2d_X509_NAME));
  EXPECT_EQ(Read(*rec, CKA_VALUE), der);
  EXPECT_EQ(Read(*rec, CKA_CERTIFICATE_CATEGORY), U(0));
  EXPECT_EQ(Read(*rec, CKA_TRUSTED), B(false));

  // Searched by the DER serial and by its bare content octets.
  Attr full{CKA_SERIAL_NUMBER, serial};
  // Skipping tag and length leaves the content octets 00 8A 01 02 03 04 05. The next value also
  // drops the 00, so it no longer matches.
  Attr bare{CKA_SERIAL_NUMBER, Bytes(serial.begin() + 2, serial.end())};
  Attr wrong{CKA_SERIAL_NUMBER, Bytes(serial.begin() + 3, serial.end())};
  EXPECT_TRUE(rec->Match(full.Get()));
  EXPECT_TRUE(rec->Match(bare.Get()));
  EXPECT_FALSE(rec->Match(wrong.Get()));

  // Values that are no certificate, without a subject: refused, never read past.
  Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  Bytes trailing = der;
  trailing.push_back(0x00);
  Bytes longLength = {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  // Values that cannot be parsed as a certificate: cut short, followed by an extra byte, declaring
  // a length far past their end, or of another shape.
  const Bytes garbage[] = {{0x30, 0x03}, truncated, trailing, longLength, {0x02, 0x01, 0x05}, Bytes(300, 0x30)};
  for (const Bytes& g : garbage) {
    std::unique_ptr<CCardObject> bad;
    // Without a subject given, an unparsable value leaves nothing to derive the subject from, so
    // the template is refused.
    EXPECT_EQ(Make({{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(CKC_X_509)}, {CKA_VALUE, g}}, bad),
              CKR_TEMPLATE_INCONSISTENT)
        << g.size() << " bytes";
  }
  // With a subject given, an unparsable value is kept as given.
  std::unique_ptr<CCardObject> given;
  EXPECT_EQ(Make({{CKA_CLASS, U(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U(CKC_X_509)}, {CKA_VALUE, truncated},
                  {CKA_SUBJECT, T("s")}},
                 given),
            CKR_OK);
  // Its value and subject cannot change; the id can.
  Attr value{CKA_VALUE, {1}};
  const CK_ATTRIBUTE v = value.Get();
  // The value of a created certificate is read-only, and the stored DER reads back unchanged.
  EXPECT_EQ(ChangeRecord(rec, &v, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Read(*rec, CKA_VALUE), der);
}

}  // namespace
