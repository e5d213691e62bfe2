// 3DES keys through the engine against the real pcscd: the key a personalised
// card holds and keys the engine makes encipher as OpenSSL's DES-EDE3 (CBC, zero
// IV, zero padding) does with the same key value, the caller's buffer is never
// written past its capacity, a made key is written into the directory's 3DES
// list and found again after a reload, and its destroy removes its folder. The
// PIN entries the directory keeps answer which reference protects a data object.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "card_engine.h"
#include "card_suite.h"
#include "directory/model.h"
#include "objects/object_backend.h"
#include "test_slot_env.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Bytes;
using card_engine::Count;
using card_engine::kEngineAid;
using card_engine::Wide;

namespace {

const std::vector<WCHAR> kLabelKey = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL

Bytes Narrow(const std::vector<WCHAR>& w, long n) {
  Bytes out;
  for (long i = 0; i < n; ++i) out.push_back(static_cast<BYTE>(w[static_cast<size_t>(i)]));
  return out;
}
Bytes KeyValue(BYTE seed) {
  Bytes k(24);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<BYTE>(seed + 37 * i);
  return k;
}

// What the card must answer: DES-EDE3-CBC, zero IV, the data padded with zero
// bytes to whole blocks.
Bytes OpenSslDes3(const Bytes& key, Bytes data, bool encipher) {
  while (data.size() % 8 != 0) data.push_back(0);
  const unsigned char iv[8] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 8);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, key.data(), iv, encipher ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

class Des3Objects : public card_engine::CardSuite<> {
 protected:
  void SetUp() override {
    CardSuite::SetUp();
    profile = card_engine::EngineProfile("m440-v2");
    ASSERT_FALSE(profile.des3.empty());
    profile.des3[0].value = vexa::SecureBytes(persoKey.begin(), persoKey.end());
    image = s_bed->Dir() + "/des3.img";
    perso = vexa::vcard::PersonaliseCard(image, profile);
  }

  // Loads the slots and attaches the reader's slot with the directory 00 01.
  DWORD Open(CSlots& s) { return card_engine::OpenSlot(s, reader); }

  // The 3DES key labelled label on the slot (0: none).
  static DWORD KeyByLabel(DWORD h, const std::string& label) {
    Des3 k;
    k.put_SlotHandle(h);
    const auto l = Wide(label);
    k.put_Label(l.data(), static_cast<long>(l.size()));
    k.put_FindCriteria(CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_LABEL);
    long index = 0;
    DWORD obj = 0;
    return k.Find(&index, &obj) == 0 ? obj : 0;
  }

  // Enciphers or deciphers through the key of handle obj; the result's code.
  static long Cipher(DWORD obj, bool encipher, const Bytes& in, Bytes& out, long capacity = 255) {
    Des3 k;
    EXPECT_EQ(k.put_hHandle(obj), 0);
    const auto w = Wide(in);
    std::vector<WCHAR> buf(static_cast<size_t>(std::max<long>(capacity, 1)), 0xAAAA);
    long len = capacity;
    const long rc = encipher ? k.Encrypt(w.data(), static_cast<long>(w.size()), buf.data(), &len)
                             : k.Decrypt(w.data(), static_cast<long>(w.size()), buf.data(), &len);
    out = rc == 0 ? Narrow(buf, len) : Bytes{};
    return rc;
  }

  const Bytes persoKey = KeyValue(0x5A);
  std::string image;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
};

TEST_F(Des3Objects, ThePersonalisedKeyEnciphersAsOpenSslAndDecipherRestores) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD key = KeyByLabel(h, profile.des3[0].label);
  ASSERT_NE(key, 0u);
  // Whole blocks, a part block (zero padded by the card) and one byte.
  for (const size_t n : {16u, 13u, 1u, 248u}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<BYTE>(i * 11 + 3);
    Bytes enc, dec;
    ASSERT_EQ(Cipher(key, true, plain, enc), 0) << n;
    EXPECT_EQ(enc, OpenSslDes3(persoKey, plain, true)) << n;
    ASSERT_EQ(Cipher(key, false, enc, dec), 0) << n;
    Bytes padded = plain;
    while (padded.size() % 8 != 0) padded.push_back(0);
    EXPECT_EQ(dec, padded) << n;
  }
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_F(Des3Objects, TheCallersCapacityBoundsTheOutput) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const DWORD key = KeyByLabel(h, profile.des3[0].label);
  ASSERT_NE(key, 0u);
  const Bytes plain(20, 0x42);  // 24 bytes out
  struct Case {
    long capacity;
    long rc;
    long lenAfter;
  };
  const Case cases[] = {{24, 0, 24}, {255, 0, 24}, {23, CObjDefs::ERR_INVALID_PARAMETER, 24},
                        {1, CObjDefs::ERR_INVALID_PARAMETER, 24}, {0, CObjDefs::ERR_INVALID_PARAMETER, 24}};
  for (const bool encipher : {true, false}) {
    for (const Case& c : cases) {
      Des3 k;
      ASSERT_EQ(k.put_hHandle(key), 0);
      const auto in = Wide(encipher ? plain : OpenSslDes3(persoKey, plain, true));
      std::vector<WCHAR> buf(static_cast<size_t>(c.capacity) + 8, 0xAAAA);
      long len = c.capacity;
      const long rc = encipher ? k.Encrypt(in.data(), static_cast<long>(in.size()), buf.data(), &len)
                               : k.Decrypt(in.data(), static_cast<long>(in.size()), buf.data(), &len);
      EXPECT_EQ(rc, c.rc) << "capacity " << c.capacity << (encipher ? " encipher" : " decipher");
      EXPECT_EQ(len, c.lenAfter) << "capacity " << c.capacity;
      // Nothing past the capacity, and nothing at all on a refusal.
      const size_t written = rc == 0 ? static_cast<size_t>(len) : 0;
      for (size_t i = written; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAAAA) << "unit " << i << " capacity " << c.capacity;
    }
  }
  // More than one command's worth of input is refused before the card.
  Bytes out;
  card.ClearLog();
  EXPECT_EQ(Cipher(key, true, Bytes(256, 1), out), CObjDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(Count(card, {0x00, 0x2A}), 0);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_F(Des3Objects, AMadeKeyIsWrittenIntoTheDirectoryAndFoundAfterAReload) {
  VirtualCard card(*s_bed, reader, image);
  const Bytes madeKey = KeyValue(0x13);
  const std::string label = "made by the engine";
  const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes enc;
  {
    CSlots s;
    const DWORD h = Open(s);
    Des3 k;
    const auto w = Wide(madeKey);
    DWORD obj = 0;
    card.ClearLog();
    ASSERT_EQ(k.Create(w.data(), static_cast<long>(w.size()), h, 3, FALSE, &obj), 0);
    EXPECT_EQ(Count(card, {0x00, 0xE0}, true), 1) << "one folder made: the key's";
    const auto l = Wide(label);
    ASSERT_EQ(k.SetAttribute(kLabelKey.data(), 4, l.data(), static_cast<long>(l.size())), 0);
    ASSERT_EQ(k.Flush(), 0);
    ASSERT_EQ(KeyByLabel(h, label), obj);
    ASSERT_EQ(Cipher(obj, true, plain, enc), 0);
    EXPECT_EQ(enc, OpenSslDes3(madeKey, plain, true));
    // The card's own key stays as it was.
    Bytes other;
    ASSERT_EQ(Cipher(KeyByLabel(h, profile.des3[0].label), true, plain, other), 0);
    EXPECT_EQ(other, OpenSslDes3(persoKey, plain, true));
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);
    EXPECT_GE(Count(card, {0x00, 0xD6}), 1) << "the directory is written at the close";
    // The 3DES list holds the card's entry as it was and the new key's.
    const Bytes written = card_engine::Written(card.Log());
    namespace dir = vexa::kernel::directory;
    dir::DirectoryV2 was, now;
    ASSERT_EQ(dir::DecodeV2(perso.directory, was), dir::DecodeResult::Ok);
    ASSERT_EQ(dir::DecodeV2(written, now), dir::DecodeResult::Ok);
    const auto& before = was.List(dir::ListKind::Des3).entries;
    const auto& after = now.List(dir::ListKind::Des3).entries;
    ASSERT_EQ(after.size(), before.size() + 1);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].element, before[i].element) << i;
    const auto made = dir::DecodeFileEntry(dir::ListKind::Des3, after.back().element);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->usage, 3);
    EXPECT_EQ(made->id[0], 0x00) << "a 3DES folder takes an identifier 00 xx";
  }
  {
    CSlots s;
    const DWORD h = Open(s);
    const DWORD obj = KeyByLabel(h, label);
    ASSERT_NE(obj, 0u) << "the made key is back after the reload";
    Bytes again, dec;
    ASSERT_EQ(Cipher(obj, true, plain, again), 0);
    EXPECT_EQ(again, enc);
    ASSERT_EQ(Cipher(obj, false, enc, dec), 0);
    EXPECT_EQ(dec, plain);
    ASSERT_NE(KeyByLabel(h, profile.des3[0].label), 0u);
    Des3 k;
    ASSERT_EQ(k.put_hHandle(obj), 0);
    card.ClearLog();
    ASSERT_EQ(k.Destroy(), 0);
    EXPECT_EQ(Count(card, {0x00, 0xE4}, true), 1) << "DELETE FILE of the key's folder";
    EXPECT_EQ(KeyByLabel(h, label), 0u);
    ASSERT_EQ(s.UnloadSlots(), 0);
  }
  {
    CSlots s;
    const DWORD h = Open(s);
    EXPECT_EQ(KeyByLabel(h, label), 0u) << "its entry is gone";
    Bytes still;
    ASSERT_EQ(Cipher(KeyByLabel(h, profile.des3[0].label), true, plain, still), 0);
    EXPECT_EQ(still, OpenSslDes3(persoKey, plain, true));
    EXPECT_EQ(s.UnloadSlots(), 0);
  }
}

TEST_F(Des3Objects, AKeyWithoutAValueGetsARandomOne) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  Bytes enc[2];
  const Bytes plain(16, 0x77);
  for (auto& e : enc) {
    Des3 k;
    DWORD obj = 0;
    ASSERT_EQ(k.Create(nullptr, 0, h, 3, FALSE, &obj), 0);
    ASSERT_EQ(Cipher(obj, true, plain, e), 0);
    Bytes dec;
    ASSERT_EQ(Cipher(obj, false, e, dec), 0);
    EXPECT_EQ(dec, plain);
  }
  EXPECT_NE(enc[0], enc[1]) << "two drawn keys differ";
  EXPECT_NE(enc[0], OpenSslDes3(Bytes(24, 0), plain, true)) << "not a zero key";
  EXPECT_EQ(s.UnloadSlots(), 0);
}

// The PIN entries the directory keeps as read give the reference of a PIN by
// its label, for the data objects it protects.
TEST_F(Des3Objects, ThePinEntriesAnswerWhichReferenceALabelNames) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  auto backend = vexa::kernel::objects::GetObjectBackend();
  ASSERT_TRUE(backend);
  struct Case {
    const char* label;
    long rc;
    BYTE ref;
  };
  for (const Case& c : {Case{"PIN", 0, 0x10}, Case{"PUK", 0, 0x12}, Case{"PI", CObjDefs::ERR_NO_OBJ_FOUND, 0},
                        Case{"NOPE", CObjDefs::ERR_NO_OBJ_FOUND, 0}}) {
    BYTE ref = 0;
    EXPECT_EQ(backend->FindSecurityObject(h, kEngineAid, c.label, ref), c.rc) << c.label;
    EXPECT_EQ(ref, c.ref) << c.label;
  }
  BYTE ref = 0;
  EXPECT_EQ(backend->FindSecurityObject(h, Bytes{0xA0, 0x00}, "PIN", ref), CObjDefs::ERR_NO_OBJ_FOUND)
      << "another application's directory is not loaded";

  // A PIN-protected data object needs a PIN of that label: with none, nothing
  // is made on the card.
  for (const char* pin : {"NOPE", "PIN"}) {
    DataObj d;
    const auto aid = Wide(kEngineAid);
    ASSERT_EQ(d.put_AID(aid.data(), static_cast<long>(aid.size())), 0);
    ASSERT_EQ(d.put_SlotHandle(h), 0);
    const auto l = Wide(std::string("protected by ") + pin);
    ASSERT_EQ(d.put_Label(l.data(), static_cast<long>(l.size())), 0);
    ASSERT_EQ(d.put_Tipologia(DataObj::TIPOLOGIA_PIN_PROTECTED | 0x02), 0);
    const std::string pinLabel = pin;
    BSTR sl = vexa::BytesToBstr(Bytes(pinLabel.begin(), pinLabel.end()));
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(d.put_SecurityLabel(sl), 0);
    SysFreeString(sl);
    const auto value = Wide(Bytes{1, 2, 3});
    card.ClearLog();
    const long rc = d.Create(value.data(), static_cast<long>(value.size()));
    if (std::string(pin) == "PIN") {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(Count(card, {0x00, 0xE0}, true), 1);
    } else {
      EXPECT_EQ(rc, CObjDefs::ERR_NO_OBJ_FOUND);
      EXPECT_EQ(Count(card, {0x00, 0xE0}), 0);
    }
  }
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_F(Des3Objects, AVersion1DirectorysSecuritySectionAnswersToo) {
  auto v1 = card_engine::EngineProfile("m410-v1");
  const std::string v1Image = s_bed->Dir() + "/pins-v1.img";
  vexa::vcard::PersonaliseCard(v1Image, v1);
  VirtualCard card(*s_bed, reader, v1Image);
  CSlots s;
  const DWORD h = Open(s);
  auto backend = vexa::kernel::objects::GetObjectBackend();
  ASSERT_TRUE(backend);
  for (const auto& [label, want] : {std::pair<const char*, BYTE>{"PIN", 0x10}, {"PUK", 0x12}}) {
    BYTE ref = 0;
    EXPECT_EQ(backend->FindSecurityObject(h, kEngineAid, label, ref), 0) << label;
    EXPECT_EQ(ref, want) << label;
  }
  BYTE ref = 0;
  EXPECT_EQ(backend->FindSecurityObject(h, kEngineAid, "NOPE", ref), CObjDefs::ERR_NO_OBJ_FOUND);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

}  // namespace
