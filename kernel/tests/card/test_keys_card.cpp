// Private keys through the engine against the real pcscd, on personalised
// virtual cards of an M4.0 and an M4.40 card OS: key pairs generated on the
// card and in software sign DigestInfos that OpenSSL verifies with the public
// key the engine reports, imported keys sign byte for byte as OpenSSL, a
// destroyed private key leaves none of its components in the card's image, a
// key guarded by the secure-authentication PIN sends no signature command
// before that PIN is verified, and a background generation is busy until it
// ends, works after it, and ends cleanly when the card is pulled during it.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "binding/directory_binding.h"
#include "card_engine.h"
#include "card_suite.h"
#include "directory/model.h"
#include "kernel_config.h"
#include "kernel_locks.h"
#include "keys/key_entries.h"
#include "keys/key_material.h"
#include "rsa_check.h"
#include "slot.h"
#include "slot_table.h"
#include "test_slot_env.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/kernel/slots.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using slot_test::EngineEnv;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Bytes;
using card_engine::kEngineAid;
using card_engine::Take;
using card_engine::Wide;
using rsa_check::Param;
using rsa_check::Pkey;

namespace {

const Bytes kUserPin = {'1', '2', '3', '4', '5', '6', '7', '8'};
const Bytes kSigPin = {'1', '1', '2', '2', '3', '3', '4', '4'};
// A SHA-256 DigestInfo.
const Bytes kDigestInfo = [] {
  // The first 19 octets are the DigestInfo prefix. The loop below appends its 32 digest octets, so
  // the block is 51 octets in all.
  Bytes d = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
             0x04, 0x20};
  // The digest octets are i * 7 + 1 for i from 0 to 31, which gives 1, 8, 15 and so on up to 218.
  // Each fits a BYTE, and the block is the same on every run, so signatures can be compared byte
  // for byte with OpenSSL's.
  for (int i = 0; i < 32; ++i) d.push_back(static_cast<BYTE>(i * 7 + 1));
  return d;
}();

// Commands of the card log whose INS is ins.
int CountIns(const VirtualCard& card, BYTE ins) {
  int n = 0;
  // Only commands longer than one octet are looked at, so index 1 (the INS after CLA) is never
  // read past the end. The count covers everything logged since the last ClearLog.
  for (const auto& e : card.Log())
    if (e.command.size() > 1 && e.command[1] == ins) ++n;
  return n;
}

// An RSA key of 1024 bits whose private exponent is shorter than the modulus
// by several octets (a small d and the public exponent that goes with it).
Pkey ShortExponentKey() {
  // Only the two primes of a fresh 1024-bit key are reused. The modulus, both exponents and the
  // CRT parts are all recomputed from them below.
  Pkey base = rsa_check::Generate(1024);
  const Bytes pb = Param(base.get(), OSSL_PKEY_PARAM_RSA_FACTOR1), qb = Param(base.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_bin2bn(pb.data(), static_cast<int>(pb.size()), nullptr),
         *q = BN_bin2bn(qb.data(), static_cast<int>(qb.size()), nullptr), *n = BN_new(), *p1 = BN_new(),
         *q1 = BN_new(), *phi = BN_new(), *d = BN_new(), *e = BN_new(), *dp = BN_new(), *dq = BN_new(),
         *qi = BN_new(), *g = BN_new();
  // n = p * q and phi = (p - 1)(q - 1). Both d and e are taken modulo phi, not modulo lcm(p - 1, q
  // - 1).
  BN_mul(n, p, q, ctx);
  BN_sub(p1, p, BN_value_one());
  BN_sub(q1, q, BN_value_one());
  BN_mul(phi, p1, q1, ctx);
  // BN_rand with 1000 bits and BN_RAND_TOP_ONE makes d exactly 1000 bits, which is 125 octets
  // against the modulus's 128, and BOTTOM_ODD makes it odd. The loop retries until gcd(d, phi) is
  // 1, because only then does the inverse below exist.
  do {
    BN_rand(d, 1000, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_gcd(g, d, phi, ctx);
  } while (!BN_is_one(g));
  // e is whatever the inverse of d modulo phi comes to rather than a chosen small exponent. The
  // import test passes it with whatever length it has.
  BN_mod_inverse(e, d, phi, ctx);
  // The CRT parts follow from d and the primes: dp = d mod (p - 1), dq = d mod (q - 1) and qi =
  // q^-1 mod p. These are pushed below as EXPONENT1, EXPONENT2 and COEFFICIENT1.
  BN_mod(dp, d, p1, ctx);
  BN_mod(dq, d, q1, ctx);
  BN_mod_inverse(qi, q, p, ctx);
  // All eight numbers go in as a full key pair, so OpenSSL signs with this short d, and its
  // signatures can be compared octet for octet with the card's.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pc);
  EVP_PKEY_fromdata(pc, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // BN_clear_free wipes each number before freeing it, secret ones included. The context is freed
  // only after its last use.
  for (BIGNUM* x : {p, q, n, p1, q1, phi, d, e, dp, dq, qi, g}) BN_clear_free(x);
  BN_CTX_free(ctx);
  return Pkey(key);
}

// One parameter of the suite: the personalisation profile to use, and the short name that becomes
// the suffix of each test's name.
struct CardCase {
  const char* profile;
  const char* name;
};

// Every test gets a fresh card image personalised from its parameter's profile. Each test then
// mounts a VirtualCard on that image in the testbed's reader.
class KeysCard : public card_engine::CardSuite<::testing::TestWithParam<CardCase>> {
 protected:
  void SetUp() override {
    // The base SetUp runs first, because the image path below is built from the testbed's
    // directory.
    CardSuite::SetUp();
    profile = card_engine::EngineProfile(GetParam().profile);
    image = s_bed->Dir() + "/keys-card.img";
    vexa::vcard::PersoOutputOptions out;
    // perso keeps what the personalisation produced: its directory octets, and its keys with their
    // folder ids, moduli and exponents. Later tests compare against these.
    out.writeFiles = false;
    perso = vexa::vcard::PersonaliseCard(image, profile, out);
  }
  void TearDown() override {
    // Software key generation is switched off after every test, so a test that fails between
    // turning it on and off does not leave it on for the next test.
    SetSoftKeyGen(false);
    // On failure only the last 6000 characters of the engine trace are printed. A shorter trace is
    // printed whole, since substr then starts at 0.
    if (HasFailure() && env) {
      const std::string t = env->TraceText();
      std::cerr << "---- engine trace (end) ----\n" << t.substr(t.size() > 6000 ? t.size() - 6000 : 0) << "\n";
    }
    CardSuite::TearDown();
  }
  static void SetSoftKeyGen(bool on) {
    // The whole config is read, one field is changed and the result is written back, so the other
    // settings keep their values.
    auto cfg = vexa::kernel::Config();
    cfg.softKeyGen = on;
    vexa::kernel::SetConfig(cfg);
  }
  // Every profile other than m40-v2 counts as modern. With the two instantiations below that is
  // only m440-v2x, which gets the 2048-bit cases and the secure-authentication test.
  bool Modern() const { return std::string(GetParam().profile) != "m40-v2"; }

  // Loads the slots, attaches the reader's slot with the directory 00 01 and
  // verifies the user PIN.
  DWORD Open(CSlots& s) {
    // A zero handle means no slot was opened. The PIN is then not verified, and 0 goes back to the
    // caller.
    const DWORD h = card_engine::OpenSlot(s, reader);
    if (h == 0) return 0;
    // The verify runs through OnToken, so a missing slot or token shows up here as a nonzero code
    // and a failed expectation. The handle is returned either way.
    EXPECT_EQ(OnToken(h, [](CToken& t) { return t.Verify(0x10, kUserPin); }), 0);
    return h;
  }
  // Runs f on the slot's token under the slot's lock.
  template <class F>
  static long OnToken(DWORD h, F&& f) {
    // An unknown handle gives ERR_NO_SLOT_FOUND and a slot without an opened token gives
    // ERR_NO_TOKEN; in both cases f is not called. Otherwise f's result comes back as a long.
    auto slot = vexa::kernel::FindSlot(h);
    if (!slot) return CObjDefs::ERR_NO_SLOT_FOUND;
    // The slot's recursive lock is held for the whole of f. Because it is recursive, f may call
    // engine code that takes the same lock again.
    vexa::kernel::Hold<vexa::kernel::RecursiveLock> l(slot->Lock());
    CToken* t = slot->OpenedToken();
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    return f(*t);
  }

  // The public key the engine reports for the current key.
  static Pkey ReportedKey(CPrivateObjs& k) {
    // Modulus and exponent are read from the key k currently points at. An error on either returns
    // an empty Pkey, which the tests assert against.
    long n = 0;
    BSTR s = nullptr;
    if (k.GetPbkModule(&n, &s) != 0) return nullptr;
    // Take turns the returned BSTR into octets. The length written into n is not used.
    const Bytes mod = Take(s);
    if (k.GetPbkExponent(&n, &s) != 0) return nullptr;
    const Bytes exp = Take(s);
    return rsa_check::PublicKey(mod, exp);
  }
  // The flags pick the operation. 1 (the default) signs, 2 deciphers, and the tests also pass the
  // USE_PUBLIC_* flags for public-key operations. The data goes in as a wide array.
  static long Sign(CPrivateObjs& k, const Bytes& data, Bytes& sig, DWORD flags = 1) {
    const auto w = Wide(data);
    long n = 0;
    BSTR s = nullptr;
    const long r = k.UseKey(flags, w.data(), static_cast<long>(w.size()), &n, &s);
    // On failure sig is cleared, so the output of an earlier call never stands in for a new one.
    // The engine's return code is passed back unchanged.
    sig = r == 0 ? Take(s) : Bytes{};
    return r;
  }

  // Path of this test's card image inside the testbed directory, filled in by SetUp.
  std::string image;
  vexa::vcard::CardProfile profile;
  // Result of the personalisation in SetUp. Tests read its directory octets and its list of keys.
  vexa::vcard::PersoResult perso;
};

}  // namespace

TEST_P(KeysCard, GeneratedPairsSignWhatOpenSslVerifiesWithTheReportedKey) {
  // Each test mounts its own VirtualCard on the image personalised in SetUp, so keys made here do
  // not carry into other tests.
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  struct Case {
    DWORD bits;
    bool soft;
  };
  // Each size is made twice, once on the card and once in software (soft true), so both generation
  // paths are checked against OpenSSL.
  std::vector<Case> cases = {{1024, false}, {1024, true}};
  if (Modern()) {  // keys over 1024 bits need M4.10 or later
    cases.push_back({2048, false});
    cases.push_back({2048, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << (c.soft ? " software" : " card"));
    // The software-generation switch is set per case; TearDown turns it off again.
    SetSoftKeyGen(c.soft);
    CPrivateObjs k;
    DWORD obj = 0;
    // The log is cleared so only the generation's commands are counted. A card generation must
    // send at least one 0x46 command, and a software one none.
    card.ClearLog();
    ASSERT_EQ(k.GenerateEx(h, 3, c.bits, FALSE, &obj), 0);
    EXPECT_EQ(CountIns(card, 0x46) > 0, !c.soft) << "generated where asked";
    DWORD v = 0;
    EXPECT_EQ(k.get_ModulusBits(&v), 0);
    EXPECT_EQ(v, c.bits);
    EXPECT_EQ(k.get_State(&v), 0);
    EXPECT_EQ(v, CPrivateObjs::STATE_KEY_PAIR);
    const Pkey pub = ReportedKey(k);
    ASSERT_TRUE(pub);
    // The reported key must be exactly the requested size, for example 2048 bits for the {2048,
    // true} case.
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), static_cast<int>(c.bits));
    Bytes sig;
    // The log is cleared again so the check below sees only the signature's commands.
    card.ClearLog();
    ASSERT_EQ(Sign(k, kDigestInfo, sig), 0);
    EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, sig));
    // A signature costs the folder selections, the environment and the
    // operation: no directory read, no version query.
    for (const auto& e : card.Log()) {
      const BYTE ins = e.command.size() > 1 ? e.command[1] : 0;
      EXPECT_TRUE(ins == 0xA4 || ins == 0x22 || ins == 0x2A) << "INS " << std::hex << int{ins};
    }
    // Decipherment with the same key.
    const Bytes secret(24, 0x6B);
    Bytes plain;
    ASSERT_EQ(Sign(k, rsa_check::EncryptPkcs1(pub.get(), secret), plain, 2), 0);
    EXPECT_EQ(plain, secret);
  }
  // The slots must still unload without error after every key made in the loop.
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, ImportedKeysSignByteForByteAsOpenSsl) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  // Every import signs this same block. PKCS#1 v1.5 signatures are deterministic, so each
  // signature must equal OpenSSL's exactly.
  const Bytes data = kDigestInfo;
  // 1024 bits with a private exponent shorter than the modulus.
  {
    const Pkey key = ShortExponentKey();
    ASSERT_TRUE(key);
    const Bytes n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N), d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D),
                e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    // A 1024-bit modulus is 128 octets. ShortExponentKey's d is 125 octets, below the 127 this
    // check requires.
    ASSERT_EQ(n.size(), 128u);
    ASSERT_LT(d.size(), n.size() - 1) << "a short private exponent";
    CPrivateObjs k;
    const auto wn = Wide(n), wd = Wide(d), we = Wide(e);
    DWORD obj = 0;
    // Import in modulus-and-private-exponent form. n, d and e each go in as a wide array with its
    // length, and obj receives the new key's handle.
    ASSERT_EQ(k.SetPvkEx(h, 3, wn.data(), 128, wd.data(), static_cast<long>(wd.size()), we.data(),
                         static_cast<long>(we.size()), &obj),
              0);
    Bytes sig;
    ASSERT_EQ(Sign(k, data, sig), 0);
    EXPECT_EQ(sig, rsa_check::SignPkcs1(key.get(), data));
  }
  // A modulus given with a leading zero octet: 1024 bits, not 1032.
  {
    const Pkey key = rsa_check::Generate(1024);
    // A zero octet is put in front of the bare modulus, so 129 octets go in for a 1024-bit key.
    // The engine must report 1024 bits, not 129 * 8 = 1032.
    Bytes n = {0x00};
    const Bytes bare = Param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    n.insert(n.end(), bare.begin(), bare.end());
    const Bytes d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D), e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    CPrivateObjs k;
    const auto wn = Wide(n), wd = Wide(d), we = Wide(e);
    DWORD obj = 0;
    ASSERT_EQ(k.SetPvkEx(h, 3, wn.data(), static_cast<long>(wn.size()), wd.data(), static_cast<long>(wd.size()),
                         we.data(), static_cast<long>(we.size()), &obj),
              0);
    DWORD bits = 0;
    EXPECT_EQ(k.get_ModulusBits(&bits), 0);
    EXPECT_EQ(bits, 1024u);
    Bytes sig;
    ASSERT_EQ(Sign(k, data, sig), 0);
    EXPECT_EQ(sig, rsa_check::SignPkcs1(key.get(), data));
    // An empty modulus is refused.
    EXPECT_EQ(k.SetPvkEx(h, 3, wn.data(), 0, wd.data(), static_cast<long>(wd.size()), we.data(),
                         static_cast<long>(we.size()), &obj),
              CObjDefs::ERR_INVALID_PARAMETER);
  }
  // 2048 bits in modulus-and-exponent form: cards that keep such keys as CRT
  // parts get the parts derived from it.
  if (Modern()) {
    const Pkey key = rsa_check::Generate(2048);
    const Bytes n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N), d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D),
                e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    CPrivateObjs k;
    const auto wn = Wide(n), wd = Wide(d), we = Wide(e);
    DWORD obj = 0;
    ASSERT_EQ(k.SetPvkEx(h, 3, wn.data(), static_cast<long>(wn.size()), wd.data(), static_cast<long>(wd.size()),
                         we.data(), static_cast<long>(we.size()), &obj),
              0);
    Bytes sig;
    ASSERT_EQ(Sign(k, data, sig), 0);
    // The card receives only n, d and e here, yet its signature must still match OpenSSL's octet
    // for octet.
    EXPECT_EQ(sig, rsa_check::SignPkcs1(key.get(), data));
  }
  // 2048 bits in CRT form (cards that keep such keys as CRT parts), 1024 in
  // CRT form on the others.
  {
    const Pkey key = rsa_check::Generate(Modern() ? 2048 : 1024);
    auto part = [&](const char* name) { return Param(key.get(), name); };
    // The parts are listed as n, e, p, q, dp, dq, qi, the order in which SetPvkExRsa2 takes them
    // below. No private exponent is passed.
    const std::vector<Bytes> parts = {part(OSSL_PKEY_PARAM_RSA_N),         part(OSSL_PKEY_PARAM_RSA_E),
                                      part(OSSL_PKEY_PARAM_RSA_FACTOR1),   part(OSSL_PKEY_PARAM_RSA_FACTOR2),
                                      part(OSSL_PKEY_PARAM_RSA_EXPONENT1), part(OSSL_PKEY_PARAM_RSA_EXPONENT2),
                                      part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
    std::vector<std::vector<WCHAR>> w;
    for (const auto& p : parts) w.push_back(Wide(p));
    // L(i) is the length of the i-th wide part, so each pointer is passed with its own length.
    auto L = [&](int i) { return static_cast<long>(w[static_cast<size_t>(i)].size()); };
    CPrivateObjs k;
    DWORD obj = 0;
    ASSERT_EQ(k.SetPvkExRsa2(h, 3, w[0].data(), L(0), w[1].data(), L(1), w[2].data(), L(2), w[3].data(), L(3),
                             w[4].data(), L(4), w[5].data(), L(5), w[6].data(), L(6), &obj),
              0);
    Bytes sig;
    ASSERT_EQ(Sign(k, data, sig), 0);
    EXPECT_EQ(sig, rsa_check::SignPkcs1(key.get(), data));
  }
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, ThePublicPartEnciphersAndRecoversSignatures) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  // 24 octets of 0x5D fit easily in one PKCS#1 block. A 1024-bit key can carry up to 128 - 11 =
  // 117 octets.
  const Bytes secret(24, 0x5D);
  // A pair made on the card: its public part undoes its signature and
  // enciphers what its private part deciphers.
  {
    CPrivateObjs k;
    DWORD obj = 0;
    ASSERT_EQ(k.GenerateEx(h, 3, 1024, FALSE, &obj), 0);
    const Pkey pub = ReportedKey(k);
    ASSERT_TRUE(pub);
    Bytes sig, recovered, crypt, plain;
    ASSERT_EQ(Sign(k, kDigestInfo, sig), 0);
    // USE_PUBLIC_2 applies the public key to a signature and strips the signature padding, which
    // gives back the signed DigestInfo. With 0x80 added the padding stays on, and the result is
    // the raw block that OpenSSL's bare public operation gives.
    ASSERT_EQ(Sign(k, sig, recovered, CPrivateObjs::USE_PUBLIC_2), 0);
    EXPECT_EQ(recovered, kDigestInfo);
    ASSERT_EQ(Sign(k, sig, recovered, CPrivateObjs::USE_PUBLIC_2 | 0x80), 0);
    EXPECT_EQ(recovered, rsa_check::PublicRaw(pub.get(), sig)) << "the bare block";
    // USE_PUBLIC_1 enciphers with the public part. For a 1024-bit key the result is one 128-octet
    // block, which the private part must decipher back to the secret.
    ASSERT_EQ(Sign(k, secret, crypt, CPrivateObjs::USE_PUBLIC_1), 0);
    EXPECT_EQ(crypt.size(), 128u);
    ASSERT_EQ(Sign(k, crypt, plain, CPrivateObjs::USE_DECIPHER), 0);
    EXPECT_EQ(plain, secret);
  }
  // A public key alone, of a pair OpenSSL holds.
  {
    const Pkey key = rsa_check::Generate(Modern() ? 2048 : 1024);
    const Bytes n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N), e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const auto wn = Wide(n), we = Wide(e);
    CPrivateObjs k;
    // The slot handle is given first and m_bOnlyPublic is set, so SetPbk makes a key with only its
    // public part. The matching private part exists only in OpenSSL.
    k.put_SlotHandle(h);
    k.m_bOnlyPublic = TRUE;
    DWORD obj = 0;
    ASSERT_EQ(k.SetPbk(wn.data(), static_cast<long>(wn.size()), we.data(), static_cast<long>(we.size()), &obj), 0);
    Bytes out;
    ASSERT_EQ(Sign(k, secret, out, CPrivateObjs::USE_PUBLIC_1), 0);
    EXPECT_EQ(rsa_check::DecryptPkcs1(key.get(), out), secret);
    ASSERT_EQ(Sign(k, rsa_check::SignPkcs1(key.get(), kDigestInfo), out, CPrivateObjs::USE_PUBLIC_2), 0);
    EXPECT_EQ(out, kDigestInfo);
    // A modulus-long block of 0x11 octets is not a signature of this key, so the public operation
    // finds no signature padding and must fail with ERR_PADDING.
    EXPECT_EQ(Sign(k, Bytes(n.size(), 0x11), out, CPrivateObjs::USE_PUBLIC_2), CObjDefs::ERR_PADDING)
        << "no signature block";
    // n.size() - 10 octets is one more than a PKCS#1 block can carry (n.size() - 11). For a
    // 2048-bit key that is 246 octets against at most 245, so enciphering must fail.
    EXPECT_EQ(Sign(k, Bytes(n.size() - 10, 0x11), out, CPrivateObjs::USE_PUBLIC_1), CObjDefs::ERR_PADDING)
        << "more than a block holds";
    card.ClearLog();
    // Signing needs a private part. The log shows no PSO command, so the refusal happens before
    // any card work.
    EXPECT_EQ(Sign(k, kDigestInfo, out), CObjDefs::ERR_STATE) << "no private part";
    EXPECT_EQ(CountIns(card, 0x2A), 0);
  }
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, ADestroyedKeyLeavesNoPrivateComponentInTheCardImage) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const Pkey key = rsa_check::Generate(Modern() ? 2048 : 1024);
  auto part = [&](const char* name) { return Param(key.get(), name); };
  const std::vector<Bytes> parts = {part(OSSL_PKEY_PARAM_RSA_N),         part(OSSL_PKEY_PARAM_RSA_E),
                                    part(OSSL_PKEY_PARAM_RSA_FACTOR1),   part(OSSL_PKEY_PARAM_RSA_FACTOR2),
                                    part(OSSL_PKEY_PARAM_RSA_EXPONENT1), part(OSSL_PKEY_PARAM_RSA_EXPONENT2),
                                    part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  // The secrets are d, p, q, dp, dq and qi (parts[2] to parts[6]). n and e are left out because
  // the public part may stay on the card.
  std::vector<Bytes> secrets = {part(OSSL_PKEY_PARAM_RSA_D), parts[2], parts[3], parts[4], parts[5], parts[6]};
  // Cards that keep modulus and private exponent get the exponent derived from
  // the CRT parts (modulo lcm(p - 1, q - 1)), which may differ from OpenSSL's.
  vexa::SecureBytes derived;
  // PrivateExponent takes e, p and q plus the modulus length (parts[0].size()) and fills derived.
  // A false return stops the test.
  ASSERT_TRUE(vexa::kernel::keys::PrivateExponent(parts[1], parts[2], parts[3], parts[0].size(), derived));
  secrets.emplace_back(derived.begin(), derived.end());
  // The image holds a component as hexadecimal text; a 12-octet piece of its
  // middle is enough to tell.
  auto inImage = [&](const Bytes& v) {
    std::ifstream f(image);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // The image is upper-cased so the search matches hexadecimal digits written in either case.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    static const char* hex = "0123456789ABCDEF";
    std::string piece;
    // The piece is the 12 octets around the middle: for a 64-octet prime that is indices 26 to 37,
    // a 24-character string. Every component here is far longer than 12 octets, so the range stays
    // inside v.
    for (size_t i = v.size() / 2 - 6; i < v.size() / 2 + 6; ++i) {
      piece += hex[v[i] >> 4];
      piece += hex[v[i] & 15];
    }
    return text.find(piece) != std::string::npos;
  };
  std::vector<std::vector<WCHAR>> w;
  for (const auto& p : parts) w.push_back(Wide(p));
  auto L = [&](int i) { return static_cast<long>(w[static_cast<size_t>(i)].size()); };
  // True when any one secret's piece is found. This shows the search can see the key at all before
  // the destroy is judged.
  auto seenBefore = [&] {
    bool seen = false;
    for (const auto& v : secrets) seen = seen || inImage(v);
    return seen;
  };
  // Each secret is checked on its own, and a failure names its index. 0 is d, 1 to 5 are p, q, dp,
  // dq and qi, and 6 is the derived exponent.
  auto noneAfter = [&] {
    for (size_t i = 0; i < secrets.size(); ++i) EXPECT_FALSE(inImage(secrets[i])) << "component " << i;
  };
  // Adds the CRT parts to the key k already points at. Unlike SetPvkExRsa2 it takes no slot handle
  // or key reference, which is why the first block sets the public part first.
  auto importCrt = [&](CPrivateObjs& k) {
    return k.SetPvkRsa2(w[0].data(), L(0), w[1].data(), L(1), w[2].data(), L(2), w[3].data(), L(3), w[4].data(),
                        L(4), w[5].data(), L(5), w[6].data(), L(6));
  };
  {
    SCOPED_TRACE("the private part of a pair: its folder and public part stay");
    CPrivateObjs k;
    k.put_SlotHandle(h);
    k.m_bOnlyPublic = TRUE;
    DWORD obj = 0;
    // The public part goes in first; the CRT import then turns the same object into a pair, as the
    // STATE_KEY_PAIR check confirms.
    ASSERT_EQ(k.SetPbk(w[0].data(), L(0), w[1].data(), L(1), &obj), 0);
    ASSERT_EQ(importCrt(k), 0);
    DWORD state = 0;
    ASSERT_EQ(k.get_State(&state), 0);
    ASSERT_EQ(state, CPrivateObjs::STATE_KEY_PAIR);
    const std::vector<WCHAR> label = {0x03, 0, 0, 0}, text = {'k', 'e', 'y'};
    // An attribute is set and flushed so the key's directory entry carries data. After
    // DESTROY_PRIVATE the flush must still succeed.
    ASSERT_EQ(k.SetAttribute(label.data(), 4, text.data(), 3), 0);
    ASSERT_EQ(k.FlushAttributes(), 0);
    EXPECT_TRUE(seenBefore()) << "the check sees the key before the destroy";
    // Destroying only the private part leaves the key in STATE_PUBLIC with its public key still
    // readable. Signing is then refused with ERR_STATE.
    EXPECT_EQ(k.Destroy(CPrivateObjs::DESTROY_PRIVATE), 0);
    noneAfter();
    EXPECT_EQ(k.FlushAttributes(), 0) << "the public key's entry keeps its attributes: the directory still saves";
    EXPECT_EQ(k.get_State(&state), 0);
    EXPECT_EQ(state, CPrivateObjs::STATE_PUBLIC);
    const Pkey pub = ReportedKey(k);
    EXPECT_TRUE(pub) << "the public part stays";
    Bytes sig;
    EXPECT_EQ(Sign(k, kDigestInfo, sig), CObjDefs::ERR_STATE);
    // Destroying the public part as well removes the object, so its handle is no longer found.
    EXPECT_EQ(k.Destroy(CPrivateObjs::DESTROY_PUBLIC), 0);
    EXPECT_EQ(k.IsValidHandle(obj), CObjDefs::ERR_NO_OBJ_FOUND);
  }
  {
    SCOPED_TRACE("a key's last part: the folder goes");
    CPrivateObjs k;
    DWORD obj = 0;
    ASSERT_EQ(k.SetPvkExRsa2(h, 3, w[0].data(), L(0), w[1].data(), L(1), w[2].data(), L(2), w[3].data(), L(3),
                             w[4].data(), L(4), w[5].data(), L(5), w[6].data(), L(6), &obj),
              0);
    EXPECT_TRUE(seenBefore());
    // The log is cleared so only the destroy's commands are counted. Exactly one of them must be
    // E4.
    card.ClearLog();
    EXPECT_EQ(k.Destroy(CPrivateObjs::DESTROY_PRIVATE), 0);
    EXPECT_EQ(CountIns(card, 0xE4), 1) << "the key's folder deleted";
    noneAfter();
    EXPECT_EQ(k.IsValidHandle(obj), CObjDefs::ERR_NO_OBJ_FOUND);
  }
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, AGuardedKeySignsOnlyAfterItsPinIsVerified) {
  if (!Modern()) GTEST_SKIP() << "the secure-authentication card is the M4.40 one";
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  // The PIN objects are not loaded here: the token is told its
  // secure-authentication reference and given the PIN text as the PIN layer does.
  ASSERT_EQ(OnToken(h, [](CToken& t) {
              t.SetSecAuthRef(0x13);
              t.SetSecAuthPin(kSigPin);
              return 0L;
            }),
            0);
  CPrivateObjs k;
  DWORD obj = 0;
  // The fourth argument TRUE asks for a key guarded by the secure-authentication PIN, and
  // IsSecAuthProtected must then report it as guarded.
  ASSERT_EQ(k.GenerateEx(h, 1, 1024, TRUE, &obj), 0);
  BOOL guarded = FALSE;
  EXPECT_EQ(k.IsSecAuthProtected(&guarded), 0);
  EXPECT_TRUE(guarded);
  const Pkey pub = ReportedKey(k);
  ASSERT_TRUE(pub);
  struct Case {
    const char* name;
    Bytes cached;  // the PIN text the token keeps (empty: none)
    bool signs;
  };
  // No PIN kept, a wrong one, and the right one. Only the last may lead to a PSO command and a
  // signature.
  const Case cases[] = {{"no PIN kept", {}, false},
                        {"wrong PIN kept", {'9', '9', '9', '9', '9', '9', '9', '9'}, false},
                        {"right PIN kept", kSigPin, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OnToken(h, [&](CToken& t) {
                // The kept PIN is cleared each time and set only when the case has one. An empty
                // cached value therefore leaves the token with no PIN at all.
                t.ClearSecAuthPin();
                if (!c.cached.empty()) t.SetSecAuthPin(c.cached);
                return 0L;
              }),
              0);
    card.ClearLog();
    Bytes sig;
    const long rc = Sign(k, kDigestInfo, sig);
    // With no PIN or a wrong one, the call must return nonzero and no PSO may reach the card.
    EXPECT_EQ(CountIns(card, 0x2A) > 0, c.signs) << "a signature command only after the PIN";
    if (c.signs) {
      ASSERT_EQ(rc, 0);
      EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, sig));
      const auto log = card.Log();
      // Only the first VERIFY and the first PSO in the log are compared, and the VERIFY must come
      // earlier.
      const auto verify = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.command[1] == 0x20; });
      const auto pso = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.command[1] == 0x2A; });
      EXPECT_LT(verify - log.begin(), pso - log.begin()) << "VERIFY before PSO";
    } else {
      EXPECT_NE(rc, 0);
    }
  }
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, BackgroundGenerationIsBusyUntilItEndsAndTheKeyWorksAfter) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  CPrivateObjs k;
  DWORD obj = 0;
  {
    // The slot held by this thread keeps the generation from starting its
    // card work until the busy answer is seen.
    auto slot = vexa::kernel::FindSlot(h);
    ASSERT_TRUE(slot);
    vexa::kernel::Hold<vexa::kernel::RecursiveLock> l(slot->Lock());
    // begin returns 0 at once, but its card work waits for the lock this thread holds. So
    // end_GenerateEx must answer ERR_BUSY, and a second begin is refused while the first runs.
    ASSERT_EQ(k.begin_GenerateEx(h, 3, nullptr, 0, Modern() ? 2048 : 1024, FALSE), 0);
    EXPECT_EQ(k.end_GenerateEx(0, &obj), CObjDefs::ERR_BUSY);
    EXPECT_EQ(k.begin_GenerateEx(h, 3, nullptr, 0, 1024, FALSE), CObjDefs::ERR_BUSY) << "one at a time";
  }
  long rc = CObjDefs::ERR_BUSY;
  // The lock is released once the block ends. end_GenerateEx is then polled until it answers
  // anything but ERR_BUSY; thirty busy answers in a row leave rc busy and fail the assertion.
  for (int i = 0; i < 30 && rc == CObjDefs::ERR_BUSY; ++i) rc = k.end_GenerateEx(0, &obj);
  ASSERT_EQ(rc, 0);
  DWORD current = 0;
  // After a successful end, k points at the new key, whose handle was also returned in obj.
  EXPECT_EQ(k.get_hHandle(&current), 0);
  EXPECT_EQ(current, obj);
  const Pkey pub = ReportedKey(k);
  ASSERT_TRUE(pub);
  Bytes sig;
  ASSERT_EQ(Sign(k, kDigestInfo, sig), 0);
  EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, sig));
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, ACardPulledDuringABackgroundGenerationEndsItCleanly) {
  VirtualCard card(*s_bed, reader, image);
  // The card is removed first so it can be put back with the pull armed before the slot is opened.
  card.Remove();
  card.InsertPullingOutOn(0x46, 1);  // out in the middle of GENERATE KEY PAIR
  CSlots s;
  const DWORD h = Open(s);
  CPrivateObjs k;
  ASSERT_EQ(k.begin_GenerateEx(h, 3, nullptr, 0, 1024, FALSE), 0);
  DWORD obj = 0;
  long rc = CObjDefs::ERR_BUSY;
  // Polled as in the busy test. The result must be a real error, neither success nor busy, and obj
  // must name no key.
  for (int i = 0; i < 30 && rc == CObjDefs::ERR_BUSY; ++i) rc = k.end_GenerateEx(0, &obj);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, CObjDefs::ERR_BUSY);
  EXPECT_EQ(k.IsValidHandle(obj), CObjDefs::ERR_NO_OBJ_FOUND) << "a failed creation leaves no key";
  // The card is removed again, and the slots must still unload without error.
  card.Remove();
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, TheCardsKeyEntriesBecomeKeysThatSignAndComeBackByteForByte) {
  namespace dir = vexa::kernel::directory;
  namespace kk = vexa::kernel::keys;
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  vexa::kernel::binding::DirectoryFacts facts;
  // FindDirectory fills facts; its serializer is handed to KeyFromEntry below.
  ASSERT_TRUE(vexa::kernel::binding::FindDirectory(h, {}, facts));
  dir::DirectoryV2 d;
  // The directory is decoded from the octets the personalisation produced, not read from the card,
  // so each entry can be compared with what was written.
  ASSERT_EQ(dir::DecodeV2(perso.directory, d), dir::DecodeResult::Ok);
  const auto& list = d.List(dir::ListKind::Rsa);
  // A missing list aid or path becomes empty. Both go with each key as its list location.
  const Bytes listAid = list.aid.value_or(Bytes{}), listPath = list.path.value_or(Bytes{});
  ASSERT_FALSE(list.entries.empty());
  std::size_t signedWith = 0;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto entry = dir::DecodeRsaEntry(list.entries[i].element);
    ASSERT_TRUE(entry);
    kk::PrivPtr key = kk::KeyFromEntry(*entry, h, facts.serializer, kk::RsaListLocation{listAid, listPath});
    ASSERT_TRUE(key);
    // Unchanged, the key gives its entry back as loaded (the directory then
    // writes the entry's octets as read), byte for byte where the codec
    // reproduces them.
    const dir::RsaEntry again = kk::EntryFromKey(*key, *entry, kk::RsaListLocation{listAid, listPath});
    // With the same entry and location, EntryFromKey must reproduce the entry exactly, and both
    // must encode to the same octets.
    EXPECT_EQ(again, *entry);
    Bytes asRead, back;
    ASSERT_TRUE(dir::EncodeEntry(*entry, dir::ListKind::Rsa, asRead));
    ASSERT_TRUE(dir::EncodeEntry(again, dir::ListKind::Rsa, back));
    EXPECT_EQ(back, asRead);
    // AddPrivObj registers the key so its Handle can be attached to a CPrivateObjs below.
    // RemoveAllPrivObjs at the end drops them all.
    ASSERT_EQ(kk::AddPrivObj(key), 0);
    // The key of the personalisation with the same folder signs as its public
    // key says (a key guarded by the secure-authentication PIN is left aside).
    if (entry->secAuth) continue;
    const auto it = std::find_if(perso.keys.begin(), perso.keys.end(), [&](const auto& k) {
      // A personalised key matches when its dfFid equals the entry's two pubId octets read
      // big-endian; for example, octets 3F 01 give 0x3F01. An entry without a pubId matches
      // nothing and is skipped.
      return entry->pubId && k.dfFid == ((unsigned{(*entry->pubId)[0]} << 8) | (*entry->pubId)[1]);
    });
    if (it == perso.keys.end()) continue;
    CPrivateObjs k;
    ASSERT_EQ(k.put_hHandle(key->Handle()), 0);
    const Pkey pub = rsa_check::PublicKey(it->modulus, it->exponent);
    const Pkey reported = ReportedKey(k);
    ASSERT_TRUE(reported);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), reported.get()), 1) << "the public key read from the card";
    Bytes out;
    // Bit 0 of keyUsage picks the check. When it is set the key signs the DigestInfo; when clear
    // it deciphers 16 octets of 0x2C that OpenSSL enciphered with the personalised public key.
    if (entry->keyUsage & 1) {
      ASSERT_EQ(Sign(k, kDigestInfo, out), 0);
      EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, out));
    } else {
      const Bytes secret(16, 0x2C);
      ASSERT_EQ(Sign(k, rsa_check::EncryptPkcs1(pub.get(), secret), out, 2), 0);
      EXPECT_EQ(out, secret);
    }
    ++signedWith;
  }
  // At least one entry must have gone through a signature or a decipherment. If no entry matches a
  // personalised key, the test fails here.
  EXPECT_GE(signedWith, 1u);
  kk::RemoveAllPrivObjs(h);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, AVersionOneKeyEntryBecomesAKeyThatSigns) {
  namespace dir = vexa::kernel::directory;
  namespace kk = vexa::kernel::keys;
  // The version-one profile is personalised into its own image file, so the image made in SetUp is
  // left untouched.
  auto v1 = card_engine::EngineProfile(Modern() ? "m410-v1" : "m40-v1");
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const std::string v1Image = s_bed->Dir() + "/keys-card-v1.img";
  const auto made = vexa::vcard::PersonaliseCard(v1Image, v1, out);
  VirtualCard card(*s_bed, reader, v1Image);
  CSlots s;
  const DWORD h = Open(s);
  vexa::kernel::binding::DirectoryFacts facts;
  ASSERT_TRUE(vexa::kernel::binding::FindDirectory(h, {}, facts));
  // The directory found on the card must be recognised as version one (facts.version2 false).
  EXPECT_FALSE(facts.version2);
  dir::DirectoryV1 d;
  ASSERT_EQ(dir::DecodeV1(made.directory, d), 0);
  ASSERT_TRUE(d.Section(dir::kSecRsa));
  const auto entries = dir::SectionEntries(*d.Section(dir::kSecRsa));
  ASSERT_TRUE(entries && !entries->empty());
  const Bytes& entry = (*entries)[0];
  // The first entry of the RSA section becomes a key. On the unchanged key, EntryV1FromKey must
  // give back exactly the octets read.
  kk::PrivPtr key = kk::KeyFromEntryV1(entry, 1, h, facts.serializer);
  ASSERT_TRUE(key);
  EXPECT_EQ(kk::EntryV1FromKey(*key, entry), entry) << "unchanged: the entry as read";
  ASSERT_EQ(kk::AddPrivObj(key), 0);
  CPrivateObjs k;
  ASSERT_EQ(k.put_hHandle(key->Handle()), 0);
  ASSERT_FALSE(made.keys.empty());
  // The first entry's key is checked against the first personalised key: their public keys must be
  // equal.
  const Pkey pub = rsa_check::PublicKey(made.keys[0].modulus, made.keys[0].exponent);
  const Pkey reported = ReportedKey(k);
  ASSERT_TRUE(reported);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), reported.get()), 1);
  Bytes sig;
  ASSERT_EQ(Sign(k, kDigestInfo, sig), 0);
  EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, sig));
  kk::RemoveAllPrivObjs(h);
  EXPECT_EQ(s.UnloadSlots(), 0);
}

TEST_P(KeysCard, AKeyMadeOnAVersionOneCardTakesItsPlaceInTheDirectoryAndADestroyedOneStaysMarked) {
  auto v1 = card_engine::EngineProfile(Modern() ? "m410-v1" : "m40-v1");
  vexa::vcard::PersoOutputOptions out;
  out.writeFiles = false;
  const std::string v1Image = s_bed->Dir() + "/keys-card-v1.img";
  (void)vexa::vcard::PersonaliseCard(v1Image, v1, out);
  VirtualCard card(*s_bed, reader, v1Image);
  struct Seen {
    DWORD handle, state;
    Bytes modulus;  // of a key with its public part
  };
  // Walks every private object of the slot with Find, recording each one's handle and state, and
  // its modulus when the public part can be read.
  auto keys = [](DWORD h) {
    std::vector<Seen> seen;
    CPrivateObjs k;
    k.put_SlotHandle(h);
    k.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
    long index = 0;
    DWORD obj = 0;
    while (k.Find(&index, &obj) == 0) {
      CPrivateObjs one;
      one.put_hHandle(obj);
      Seen s{obj, 0, {}};
      one.get_State(&s.state);
      long n = 0;
      BSTR b = nullptr;
      if (one.GetPbkModule(&n, &b) == 0) s.modulus = Take(b);
      seen.push_back(std::move(s));
    }
    return seen;
  };
  // Counts the keys whose modulus equals n.
  auto withModulus = [](const std::vector<Seen>& seen, const Bytes& n) {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.modulus == n; });
  };
  // Counts the keys in STATE_DESTROYED.
  auto destroyed = [](const std::vector<Seen>& seen) {
    return std::count_if(seen.begin(), seen.end(),
                         [](const Seen& s) { return s.state == CPrivateObjs::STATE_DESTROYED; });
  };
  Bytes made;
  std::size_t entries = 0;
  {
    SCOPED_TRACE("made in software: 1024 bits whatever was asked");
    CSlots s;
    const DWORD h = Open(s);
    entries = keys(h).size();
    SetSoftKeyGen(true);
    CPrivateObjs k;
    DWORD obj = 0;
    // 2048 bits are asked for with software generation on, yet the version-one card must end up
    // with a 1024-bit key, as the reported modulus confirms.
    ASSERT_EQ(k.GenerateEx(h, 3, 2048, FALSE, &obj), 0);
    SetSoftKeyGen(false);
    DWORD bits = 0;
    EXPECT_EQ(k.get_ModulusBits(&bits), 0);
    EXPECT_EQ(bits, 1024u);
    const Pkey pub = ReportedKey(k);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);
    made = Param(pub.get(), OSSL_PKEY_PARAM_RSA_N);
    // Unloading writes the directory, so the next block's fresh CSlots reads the key back from the
    // card.
    ASSERT_EQ(s.UnloadSlots(), 0);  // the directory is written
  }
  std::size_t destroyedBefore = 0;
  {
    SCOPED_TRACE("read back: the key has its entry and signs");
    CSlots s;
    const DWORD h = Open(s);
    const auto seen = keys(h);
    ASSERT_EQ(withModulus(seen, made), 1);
    // The new key takes a free entry's place or adds one more, so the count grows by at most one.
    EXPECT_LE(seen.size(), entries + 1) << "a free entry's place, else one more";
    // The destroyed count is taken before this block destroys the new key, so the last block can
    // expect exactly one more.
    destroyedBefore = static_cast<std::size_t>(destroyed(seen));
    const auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& x) { return x.modulus == made; });
    CPrivateObjs k;
    ASSERT_EQ(k.put_hHandle(it->handle), 0);
    EXPECT_EQ(it->state, CPrivateObjs::STATE_KEY_PAIR);
    const Pkey pub = ReportedKey(k);
    Bytes sig;
    ASSERT_EQ(Sign(k, kDigestInfo, sig), 0);
    EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), kDigestInfo, sig));
    // Both parts are destroyed, yet the handle must stay valid; the next block finds the entry
    // marked destroyed.
    ASSERT_EQ(k.Destroy(CPrivateObjs::DESTROY_PRIVATE | CPrivateObjs::DESTROY_PUBLIC), 0);
    EXPECT_EQ(k.IsValidHandle(it->handle), 0) << "a version-1 key keeps its place";
    ASSERT_EQ(s.UnloadSlots(), 0);
  }
  {
    SCOPED_TRACE("read back: the entry says the key is destroyed");
    CSlots s;
    const DWORD h = Open(s);
    const auto seen = keys(h);
    // After the reload no key reports the modulus made earlier, and one more key is in
    // STATE_DESTROYED.
    EXPECT_EQ(withModulus(seen, made), 0);
    EXPECT_EQ(static_cast<std::size_t>(destroyed(seen)), destroyedBefore + 1);
    EXPECT_EQ(s.UnloadSlots(), 0);
  }
}

TEST_P(KeysCard, AnEngineStoppedDuringABackgroundGenerationWaitsForIt) {
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  // The object is held by a unique_ptr so it can be released after the engine's stop, in that
  // order.
  auto k = std::make_unique<CPrivateObjs>();
  ASSERT_EQ(k->begin_GenerateEx(h, 3, nullptr, 0, Modern() ? 2048 : 1024, FALSE), 0);
  card.ClearLog();
  // Resetting env stops the engine while the generation may still be running.
  env.reset();  // the engine's stop: the generation ends first, then the slots go
  const auto log = card.Log();
  const auto gen = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.command[1] == 0x46; });
  // If a GENERATE KEY PAIR was logged after ClearLog, its response's second-to-last octet (SW1)
  // must be 0x90. If it was sent before the clear, nothing is checked.
  if (gen != log.end()) {
    EXPECT_EQ(gen->response.size() >= 2 && gen->response[gen->response.size() - 2] == 0x90, true)
        << "the generation ran to its end";
  }
  k.reset();  // nothing left to wait for
}

// Each test runs once per card, on m40-v2 (named M40) and m440-v2x (named M440). The name field
// becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Cards, KeysCard,
                         ::testing::Values(CardCase{"m40-v2", "M40"}, CardCase{"m440-v2x", "M440"}),
                         [](const auto& info) { return std::string(info.param.name); });
