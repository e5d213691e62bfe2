// The engine's private keys without a card: the key object and its collection
// (handles from the shared counter, the find criteria), generation, import,
// use with the secure-authentication PIN, destroy, the public values, the
// directory entries a key is loaded from and saved to, backup and restore,
// and the background generation (busy answers, waits, ownership).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/model.h"
#include "kernel_config.h"
#include "directory/tlv.h"
#include "keys/key_entries.h"
#include "keys/key_generation.h"
#include "keys/key_material.h"
#include "keys/private_obj.h"
#include "objects/iface_util.h"
#include "objects/object.h"
#include "rsa_check.h"
#include "test_keys_fake.h"
#include "test_slot_env.h"
#include "vexa/kernel/privobjs.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/widebytes.h"

using namespace keys_test;
using vexa::kernel::Hold;
using vexa::kernel::PlainLock;
namespace kk = vexa::kernel::keys;
namespace dir = vexa::kernel::directory;

namespace {

// Each byte becomes one char16_t with the same value from 0 to 255. The tests pass byte strings to
// the interface's WCHAR parameters in this form.
std::u16string W(const Bytes& b) { return std::u16string(b.begin(), b.end()); }
// The pointer stays valid only while s lives, so callers keep the widened strings in named
// variables across the call.
const WCHAR* P(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.data()); }
long L(const std::u16string& s) { return static_cast<long>(s.size()); }
// The BSTR is converted and then freed. A failed conversion gives empty bytes rather than a
// missing value.
Bytes Take(BSTR s) {
  auto b = vexa::BstrToBytes(s);
  SysFreeString(s);
  return b ? *b : Bytes{};
}
// Has needs an exact log line, while IndexOf matches a prefix and returns the first position or
// -1. Tests compare IndexOf results to check the order of card calls.
bool Has(const std::vector<std::string>& log, const std::string& what) {
  return std::find(log.begin(), log.end(), what) != log.end();
}
long IndexOf(const std::vector<std::string>& log, const std::string& prefix) {
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  return -1;
}

// Each test starts with an empty key collection and a new FakeKeys installed as the key backend.
class Keys : public slot_test::EngineSuite {
 protected:
  void SetUp() override {
    kk::RemoveAllPrivObjs(0);
    fake = std::make_shared<FakeKeys>();
    kk::SetKeyBackend(fake);
  }
  void TearDown() override {
    // Background generations are stopped before the backend is removed, so no generation thread is
    // still running when the backend is set to null.
    kk::StopKeyGenerations();
    kk::SetKeyBackend(nullptr);
    kk::RemoveAllPrivObjs(0);
  }

  // A key pair generated on slot A through the interface (it becomes current).
  DWORD Generated(CPrivateObjs& k, DWORD bits = 1024, BYTE usage = 3, BOOL secAuth = FALSE) {
    DWORD h = 0;
    // A failed generation is recorded by EXPECT_EQ, and the 0 handle it returns makes the tests'
    // ASSERT_NE on the handle stop the test.
    EXPECT_EQ(k.GenerateEx(kSlotA, usage, bits, secAuth, &h), 0);
    return h;
  }
  // A key put straight into the collection in a state, as a directory load does.
  kk::PrivPtr Loaded(DWORD state, BYTE algo = 0x12, bool secAuth = false, BYTE usage = 3) {
    // The object is built by hand rather than through the interface. Its fields are written under
    // its m_fields lock, the same lock the tests take before reading them.
    auto o = std::make_shared<kk::CPrivateObj>();
    o->m_hS = kSlotA;
    {
      Hold<PlainLock> f(o->m_fields);
      o->m_dwState = state;
      o->m_bKeyAlgo = algo;
      o->m_bUsage = usage;
      // The ID ends in 05 and the private ID is 5, matching the fake folder 5 set up below.
      // Serializer 7 is the one KeysToSave(kSlotA, 7) is asked about.
      o->m_ID = {0x00, 0x05};
      o->m_bPrivateId = 0x05;
      o->m_dwModulusBits = 1024;
      o->m_bSecAuth = secAuth;
      if (secAuth) o->m_secAuthLabel = Bytes{'S', 'I', 'G', 'P', 'I', 'N'};
      o->m_dwSerializer = 7;
    }
    EXPECT_EQ(kk::AddPrivObj(o), 0);
    // The fake card's folder 5 gets a private and a public part exactly where the state says the
    // key has them, so the card and the object agree.
    fake->folders[5].privatePart = kk::CPrivateObj::HasPrivate(state);
    fake->folders[5].publicPart = kk::CPrivateObj::HasPublic(state);
    return o;
  }
  Bytes Value(CPrivateObjs& k, long (CPrivateObjs::*get)(long*, BSTR*), long* rc = nullptr) {
    long n = 0;
    BSTR s = nullptr;
    // get is called through a member pointer, so one helper serves every getter that returns a
    // length and a BSTR. The bytes come back only on 0, and rc receives the raw result when given.
    const long r = (k.*get)(&n, &s);
    if (rc) *rc = r;
    return r == 0 ? Take(s) : Bytes{};
  }
  long Use(CPrivateObjs& k, DWORD flags, const Bytes& in, Bytes* out = nullptr) {
    const auto w = W(in);
    long n = 0;
    BSTR s = nullptr;
    // The input goes in widened. The output BSTR is taken and freed only on success and copied to
    // out when out is given.
    const long r = k.UseKey(flags, P(w), L(w), &n, &s);
    if (r == 0) {
      Bytes b = Take(s);
      if (out) *out = b;
    }
    return r;
  }

  std::shared_ptr<FakeKeys> fake;
};

}  // namespace

TEST_F(Keys, KeysTakeHandlesFromTheCounterOfEveryObject) {
  vexa::kernel::objects::CCrtX509 cert;
  kk::CPrivateObj key;
  vexa::kernel::objects::CDes3Key des3;
  // The three objects are made one after another with no other object in between. Handles that
  // differ by one show that certificates, private keys and DES3 keys count from the same counter.
  EXPECT_EQ(key.Handle(), cert.Handle() + 1);
  EXPECT_EQ(des3.Handle(), key.Handle() + 1);
  EXPECT_EQ(key.Type(), vexa::kernel::objects::TYPE_PRIVATE_KEY);
}

TEST_F(Keys, GeneratedPairTakesThePublicValuesTheCardHolds) {
  CPrivateObjs k;
  // The fake card answers with exponent 03 of its own, and the checks below expect the key to
  // report that exponent rather than any other.
  fake->cardExponent = {0x03};  // the card's own default, not what was asked
  fake->listPath = {0x3F, 0x00, 0x40, 0x00};
  const DWORD h = Generated(k, 2048);
  ASSERT_NE(h, 0u);
  {
    auto o = kk::FindPrivObj(h);
    Hold<PlainLock> f(o->m_fields);
    // The new key's path is the one the fake gives for the RSA list.
    EXPECT_EQ(o->m_path, fake->listPath) << "a new key goes where the RSA list is";
  }
  DWORD v = 0;
  EXPECT_EQ(k.get_hHandle(&v), 0);
  EXPECT_EQ(v, h);
  EXPECT_EQ(k.get_State(&v), 0);
  EXPECT_EQ(v, CPrivateObjs::STATE_KEY_PAIR);
  EXPECT_EQ(k.get_Type(&v), 0);
  EXPECT_EQ(v, CPrivateObjs::TYPE_RSA_PVK);
  EXPECT_EQ(k.get_ModulusBits(&v), 0);
  EXPECT_EQ(v, 2048u);
  long size = 0;
  EXPECT_EQ(k.get_Size(&size), 0);
  EXPECT_EQ(size, 526);
  EXPECT_EQ(Value(k, &CPrivateObjs::GetPbkExponent), (Bytes{0x03}));
  const Bytes n = Value(k, &CPrivateObjs::GetPbkModule);
  ASSERT_EQ(n.size(), 256u);
  EXPECT_EQ(n[0], 0xC1);
  // The private and public moduli of one pair are the same bytes.
  EXPECT_EQ(Value(k, &CPrivateObjs::GetPvkModule), n);
  // Cached: asked again, the card is not read.
  const auto reads = std::count(fake->log.begin(), fake->log.end(), "read-public");
  EXPECT_EQ(Value(k, &CPrivateObjs::GetPbkModule), n);
  EXPECT_EQ(std::count(fake->log.begin(), fake->log.end(), "read-public"), reads);
  EXPECT_TRUE(Has(fake->log, "modified"));
  EXPECT_EQ(k.IsValidHandle(h), 0);
}

TEST_F(Keys, FailedGenerationLeavesNothingOnTheCardNorInTheCollection) {
  struct Case {
    const char* name;
    long FakeKeys::*result;
  };
  // Each case makes a different step of generation fail. All three must report ERR_GENERATE,
  // delete the folder and leave the collection empty.
  const Case cases[] = {{"generation", &FakeKeys::generateResult},
                        {"public key read back", &FakeKeys::readResult},
                        {"directory mark", &FakeKeys::setModifiedResult}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so folders and log entries from one case do not reach the next.
    fake = std::make_shared<FakeKeys>();
    kk::SetKeyBackend(fake);
    (*fake).*(c.result) = -0x6581;
    CPrivateObjs k;
    DWORD h = 0;
    EXPECT_EQ(k.GenerateEx(kSlotA, 3, 1024, FALSE, &h), CObjDefs::ERR_GENERATE);
    EXPECT_TRUE(fake->folders.empty()) << "the key folder is removed";
    EXPECT_TRUE(Has(fake->log, "delete-folder"));
    EXPECT_EQ(kk::PrivObjs().Size(), 0u);
  }
}

TEST_F(Keys, CreationSlotAndSecureAuthenticationRules) {
  CPrivateObjs k;
  DWORD h = 0;
  EXPECT_EQ(k.GenerateEx(kUnknownSlot, 3, 1024, FALSE, &h), CObjDefs::ERR_NO_SLOT_FOUND);
  // The fake's secAuthRef is still unset at this point, and a secure-authentication request is
  // refused as an invalid parameter.
  EXPECT_EQ(k.GenerateEx(kSlotA, 3, 1024, TRUE, &h), CObjDefs::ERR_INVALID_PARAMETER)
      << "no secure-authentication PIN on the token";
  EXPECT_EQ(k.put_SlotHandle(kSlotA), 0);
  // Once the interface holds slot A, a generation on slot B is refused as a criteria clash.
  EXPECT_EQ(k.GenerateEx(kSlotB, 3, 1024, FALSE, &h), CObjDefs::ERR_INVALID_CRITERIA);
  fake->secAuthRef = 0x13;
  // Slot 0 succeeds after put_SlotHandle(kSlotA). With secAuthRef set, the PIN request now
  // succeeds as well.
  ASSERT_EQ(k.GenerateEx(0, 1, 1024, TRUE, &h), 0);
  BOOL guarded = FALSE;
  EXPECT_EQ(k.IsSecAuthProtected(&guarded), 0);
  EXPECT_TRUE(guarded);
  EXPECT_EQ(Value(k, &CPrivateObjs::get_SecAuthLabel), fake->secAuthLabel);
  EXPECT_EQ(Value(k, &CPrivateObjs::get_SecAuthLabelEx), fake->secAuthLabel);
  // The earlier calls were refused, so only this key was added.
  EXPECT_EQ(kk::PrivObjs().Size(), 1u);
}

TEST_F(Keys, ImportStripsLeadingZerosAndRefusesAnEmptyModulus) {
  rsa_check::Pkey key = rsa_check::Generate(1024);
  const Bytes n = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  const Bytes d = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  const Bytes e = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  // Two zero bytes before the modulus make it 130 bytes long, but it must still count as 1024
  // bits.
  Bytes padded = {0x00, 0x00};
  padded.insert(padded.end(), n.begin(), n.end());
  CPrivateObjs k;
  DWORD h = 0;
  const auto wn = W(padded), wd = W(d), we = W(e);
  ASSERT_EQ(k.SetPvkEx(kSlotA, 3, P(wn), L(wn), P(wd), L(wd), P(we), L(we), &h), 0);
  DWORD bits = 0;
  EXPECT_EQ(k.get_ModulusBits(&bits), 0);
  EXPECT_EQ(bits, 1024u) << "leading zeros count no bits";
  const FakeFolder& f = fake->folders.begin()->second;
  // The card receives the modulus with its leading zeros removed, both in the key parts and in the
  // stored n.
  EXPECT_EQ(Bytes(f.parts.modulus.begin(), f.parts.modulus.end()), n);
  EXPECT_EQ(f.n, n);
  EXPECT_EQ(f.bits, 1024u);
  DWORD state = 0;
  EXPECT_EQ(k.get_State(&state), 0);
  // An import of n, d and e gives a key with only its private part.
  EXPECT_EQ(state, CPrivateObjs::STATE_PRIVATE);
  EXPECT_EQ(Value(k, &CPrivateObjs::GetPvkModule), n);

  // Empty and all-zero moduli, and a key that has its private part already.
  const std::u16string none, zeros = W(Bytes(128, 0));
  // The key imported above is still current, so SetPvk on the same interface is refused because
  // the private part already exists.
  EXPECT_EQ(k.SetPvkEx(kSlotA, 3, P(none), 0, P(wd), L(wd), P(we), L(we), &h), CObjDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(k.SetPvkEx(kSlotA, 3, P(zeros), L(zeros), P(wd), L(wd), P(we), L(we), &h),
            CObjDefs::ERR_INVALID_PARAMETER);
  EXPECT_EQ(k.SetPvk(P(wn), L(wn), P(wd), L(wd), P(we), L(we)), CObjDefs::ERR_STATE);
}

TEST_F(Keys, CrtImportGivesTheCardEveryPartAndAWorkingPrivateExponent) {
  rsa_check::Pkey key = rsa_check::Generate(1024);
  auto part = [&](const char* name, size_t len = 0) { return rsa_check::Param(key.get(), name, len); };
  const Bytes n = part(OSSL_PKEY_PARAM_RSA_N), e = part(OSSL_PKEY_PARAM_RSA_E);
  const Bytes p = part(OSSL_PKEY_PARAM_RSA_FACTOR1), q = part(OSSL_PKEY_PARAM_RSA_FACTOR2);
  const Bytes dp = part(OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = part(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const Bytes qi = part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  std::vector<std::u16string> w = {W(n), W(e), W(p), W(q), W(dp), W(dq), W(qi)};
  CPrivateObjs k;
  DWORD h = 0;
  ASSERT_EQ(k.SetPvkExRsa2(kSlotA, 3, P(w[0]), L(w[0]), P(w[1]), L(w[1]), P(w[2]), L(w[2]), P(w[3]), L(w[3]),
                           P(w[4]), L(w[4]), P(w[5]), L(w[5]), P(w[6]), L(w[6]), &h),
            0);
  const FakeFolder& f = fake->folders.begin()->second;
  ASSERT_TRUE(f.parts.IsCrt());
  // The modulus is 128 bytes, and each of the five CRT values reaches the card as 64 bytes.
  for (const auto& c : f.parts.crt) EXPECT_EQ(c.size(), 64u) << "half the key, padded";
  // p is compared with the last bytes of the first CRT value, so shorter values are padded at the
  // front.
  EXPECT_EQ(Bytes(f.parts.crt[0].end() - static_cast<long>(p.size()), f.parts.crt[0].end()), p);
  // The derived private exponent undoes the public one: (m^e)^d = m.
  ASSERT_EQ(f.parts.exponent.size(), n.size());
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
         *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
         *bd = BN_bin2bn(f.parts.exponent.data(), static_cast<int>(f.parts.exponent.size()), nullptr),
         *m = BN_new(), *c = BN_new(), *back = BN_new();
  // m is far below n, so encrypting with e and then applying the derived d must give m back
  // exactly.
  BN_set_word(m, 0x1234567);
  BN_mod_exp(c, m, be, bn, ctx);
  BN_mod_exp(back, c, bd, bn, ctx);
  EXPECT_EQ(BN_cmp(back, m), 0);
  for (BIGNUM* x : {bn, be, bd, m, c, back}) BN_free(x);
  BN_CTX_free(ctx);
  // A CRT value longer than half the key is refused, leaving nothing behind.
  const std::u16string longP = W(Bytes(65, 0x11));
  const auto before = kk::PrivObjs().Size();
  EXPECT_EQ(k.SetPvkExRsa2(kSlotA, 3, P(w[0]), L(w[0]), P(w[1]), L(w[1]), P(longP), L(longP), P(w[3]), L(w[3]),
                           P(w[4]), L(w[4]), P(w[5]), L(w[5]), P(w[6]), L(w[6]), &h),
            CObjDefs::ERR_GENERATE);
  EXPECT_EQ(kk::PrivObjs().Size(), before);
}

// The key of the seven values as OpenSSL takes them (null when refused).
rsa_check::Pkey CrtKey(const Bytes& n, const Bytes& e, const Bytes& d, const std::array<vexa::SecureBytes, 5>& crt) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<BIGNUM*> bns;
  auto bn = [&](std::span<const BYTE> v) {
    bns.push_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    return bns.back();
  };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn(n));
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn(e));
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn(d));
  for (std::size_t i = 0; i < crt.size(); ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], bn(crt[i]));
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  rsa_check::Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) == 1) EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The BIGNUMs are freed only after OSSL_PARAM_BLD_to_param has built params from them.
  for (BIGNUM* b : bns) BN_clear_free(b);
  return rsa_check::Pkey(key);
}

TEST_F(Keys, KeysOver1024BitsInModulusAndExponentFormGetTheirCrtValues) {
  const Bytes digestInfo(35, 0x4E);
  // 1024 is the size at which no CRT values are expected. 2048 and 1536 must get them.
  for (const unsigned bits : {1024u, 2048u, 1536u}) {
    SCOPED_TRACE(bits);
    // Folders are cleared on each pass, so folders.begin() below finds this pass's key.
    fake->folders.clear();
    const rsa_check::Pkey key = rsa_check::Generate(bits);
    const Bytes n = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_N),
                d = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_D),
                e = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const auto wn = W(n), wd = W(d), we = W(e);
    CPrivateObjs k;
    DWORD h = 0;
    ASSERT_EQ(k.SetPvkEx(kSlotA, 3, P(wn), L(wn), P(wd), L(wd), P(we), L(we), &h), 0);
    const FakeFolder& f = fake->folders.begin()->second;
    EXPECT_EQ(Bytes(f.parts.exponent.begin(), f.parts.exponent.end()), d) << "the exponent form as given";
    if (bits <= 1024) {
      EXPECT_FALSE(f.parts.IsCrt());
      continue;
    }
    ASSERT_TRUE(f.parts.IsCrt());
    for (const auto& c : f.parts.crt) EXPECT_EQ(c.size(), n.size() / 2) << "half the key, padded";
    // The derived values make the key OpenSSL made: the same signature.
    const rsa_check::Pkey derived = CrtKey(n, e, d, f.parts.crt);
    ASSERT_TRUE(derived);
    // PKCS#1 v1.5 signatures are deterministic, so equal signatures show that the derived CRT
    // values perform the same private operation as the key OpenSSL generated.
    EXPECT_EQ(rsa_check::SignPkcs1(derived.get(), digestInfo), rsa_check::SignPkcs1(key.get(), digestInfo));
  }
  // Values that are no key: refused, nothing left behind.
  fake->folders.clear();
  const rsa_check::Pkey key = rsa_check::Generate(2048);
  {
    SCOPED_TRACE("the private part of a key whose public part is on the card: its own exponent");
    const Bytes n = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_N),
                e = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_E),
                d = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_D);
    // A public-only key is loaded, and the fake card's folder 5 gets its n and e. SetPvk is given
    // no exponent, so the CRT values can only come from the e the card holds.
    auto o = Loaded(kk::KEY_STATE_PUBLIC);
    {
      Hold<PlainLock> f(o->m_fields);
      o->m_dwModulusBits = 2048;
    }
    fake->folders[5].n = n;
    fake->folders[5].e = e;
    CPrivateObjs k;
    k.put_hHandle(o->Handle());
    const auto wn = W(n), wd = W(d);
    ASSERT_EQ(k.SetPvk(P(wn), L(wn), P(wd), L(wd), nullptr, 0), 0);
    const FakeFolder& f = fake->folders[5];
    ASSERT_TRUE(f.parts.IsCrt());
    const rsa_check::Pkey derived = CrtKey(n, e, d, f.parts.crt);
    ASSERT_TRUE(derived);
    EXPECT_EQ(rsa_check::SignPkcs1(derived.get(), digestInfo), rsa_check::SignPkcs1(key.get(), digestInfo));
    // The collection and folders are emptied before the refused case below starts.
    kk::RemoveAllPrivObjs(0);
    fake->folders.clear();
  }
  const Bytes n = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_N),
              e = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  Bytes d = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_D);
  // Flipping one bit of d's last byte gives a d that does not belong to n and e. The import must
  // fail with nothing on the card and no new key.
  d.back() ^= 0x02;
  const auto wn = W(n), wd = W(d), we = W(e);
  CPrivateObjs k;
  DWORD h = 0;
  const auto before = kk::PrivObjs().Size();
  EXPECT_EQ(k.SetPvkEx(kSlotA, 3, P(wn), L(wn), P(wd), L(wd), P(we), L(we), &h), CObjDefs::ERR_GENERATE);
  EXPECT_TRUE(fake->folders.empty());
  EXPECT_EQ(kk::PrivObjs().Size(), before);
}

TEST_F(Keys, FailedImportRemovesItsFolderAndAddsNoKey) {
  // The fake's publicResult is set to a failing code. The import must report ERR_GENERATE, remove
  // its folder and add no key.
  fake->publicResult = -0x6A84;
  CPrivateObjs k;
  DWORD h = 0;
  const auto n = W(Bytes(128, 0xC3)), d = W(Bytes(128, 0x11)), e = W(Bytes{1, 0, 1});
  EXPECT_EQ(k.SetPvkEx(kSlotA, 3, P(n), L(n), P(d), L(d), P(e), L(e), &h), CObjDefs::ERR_GENERATE);
  EXPECT_TRUE(fake->folders.empty());
  EXPECT_EQ(kk::PrivObjs().Size(), 0u);
}

TEST_F(Keys, PublicKeyAloneMakesAPublicOnlyKey) {
  CPrivateObjs k;
  k.put_SlotHandle(kSlotA);
  // m_bOnlyPublic is set before the call and must be cleared by it.
  k.m_bOnlyPublic = TRUE;
  const auto n = W(Bytes{0x00, 0xC5, 0x01, 0x02}), e = W(Bytes{0x01, 0x00, 0x01});
  DWORD h = 0;
  ASSERT_EQ(k.SetPbk(P(n), L(n), P(e), L(e), &h), 0);
  EXPECT_FALSE(k.m_bOnlyPublic);
  DWORD state = 0;
  EXPECT_EQ(k.get_State(&state), 0);
  EXPECT_EQ(state, CPrivateObjs::STATE_PUBLIC);
  // The leading 00 of the modulus is removed: 00 C5 01 02 comes back as C5 01 02.
  EXPECT_EQ(Value(k, &CPrivateObjs::GetPbkModule), (Bytes{0xC5, 0x01, 0x02}));
  long rc = 0;
  Value(k, &CPrivateObjs::GetPvkModule, &rc);
  EXPECT_EQ(rc, CObjDefs::ERR_STATE);
  // A second public part: refused.
  EXPECT_EQ(k.SetPbk(P(n), L(n), P(e), L(e), &h), CObjDefs::ERR_STATE);
}

TEST_F(Keys, UseKeyNeedsThePartItUsesAndPassesTheKeysAlgorithm) {
  struct Case {
    DWORD state;
    BYTE algo;
    DWORD flags;
    long result;
    const char* call;  // the card call expected, or none
  };
  // Flags 1, 2 and 0x81 need the private part. Flag 4 works with only the public part. Flag 8 is
  // refused on a private-only key. New and destroyed keys refuse every flag.
  const Case cases[] = {
      {kk::KEY_STATE_PAIR, 0x12, 1, 0, "use:6:1:4:128:5"},
      {kk::KEY_STATE_PAIR, 0x08, 2, 0, "use:4:2:4:128:5"},
      {kk::KEY_STATE_PRIVATE, 0x88, 0x81, 0, "use:2:129:4:128:5"},
      {kk::KEY_STATE_PUBLIC, 0x12, 1, CObjDefs::ERR_STATE, nullptr},
      {kk::KEY_STATE_PUBLIC, 0x12, 4, 0, "use:6:4:2:128:5"},
      {kk::KEY_STATE_PRIVATE, 0x12, 8, CObjDefs::ERR_STATE, nullptr},
      {kk::KEY_STATE_NEW, 0x12, 1, CObjDefs::ERR_STATE, nullptr},
      {kk::KEY_STATE_DESTROYED, 0x12, 2, CObjDefs::ERR_STATE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " flags " << c.flags);
    fake->log.clear();
    auto o = Loaded(c.state, c.algo);
    CPrivateObjs k;
    k.put_hHandle(o->Handle());
    Bytes out;
    EXPECT_EQ(Use(k, c.flags, Bytes(35, 0x30), &out), c.result);
    if (c.call) {
      EXPECT_TRUE(Has(fake->log, c.call)) << (fake->log.empty() ? "" : fake->log.back());
      // The fake answers with the complement of each input byte: 35 bytes of 0x30 come back as 35
      // bytes of 0xCF.
      EXPECT_EQ(out, Bytes(35, 0xCF));
    } else {
      // A refused use must not reach the card at all.
      EXPECT_EQ(IndexOf(fake->log, "use:"), -1);
    }
    // The collection is emptied on each pass, so the next Loaded key is the only one there.
    kk::RemoveAllPrivObjs(0);
  }
}

TEST_F(Keys, GuardedKeyVerifiesItsPinBeforeAnyKeyOperation) {
  fake->secAuthRef = 0x13;
  auto guarded = Loaded(kk::KEY_STATE_PAIR, 0x88, true);
  CPrivateObjs k;
  k.put_hHandle(guarded->Handle());
  fake->verifyResult = -0x63C2;
  // The failed verification's status word is returned unchanged, and no key operation follows it.
  EXPECT_EQ(Use(k, 1, Bytes(20, 1)), -0x63C2);
  EXPECT_TRUE(Has(fake->log, "verify-secauth"));
  EXPECT_EQ(IndexOf(fake->log, "use:"), -1) << "no key operation after a failed verification";
  fake->verifyResult = 0;
  fake->log.clear();
  EXPECT_EQ(Use(k, 1, Bytes(20, 1)), 0);
  ASSERT_NE(IndexOf(fake->log, "use:"), -1);
  // On success, the verification is logged before the key operation.
  EXPECT_LT(IndexOf(fake->log, "verify-secauth"), IndexOf(fake->log, "use:"));
  // A key that is not guarded sends no verification.
  auto plain = Loaded(kk::KEY_STATE_PAIR);
  k.put_hHandle(plain->Handle());
  fake->log.clear();
  EXPECT_EQ(Use(k, 1, Bytes(20, 1)), 0);
  EXPECT_FALSE(Has(fake->log, "verify-secauth"));
}

TEST_F(Keys, DestroyOverwritesThePrivateKeyAndReportsEveryFailure) {
  struct Case {
    const char* name;
    DWORD state;
    long type;
    long FakeKeys::*fail;  // an operation made to fail, or none
    long result;
    DWORD stateAfter;
    bool folderGone;
    bool inCollection;
  };
  // Type bit 0x04 destroys the private part and 0x02 the public part. Destroying the last part
  // removes both the folder and the object, and the state becomes DESTROYED.
  const Case cases[] = {
      {"private part of a pair", kk::KEY_STATE_PAIR, 0x04, nullptr, 0, kk::KEY_STATE_PUBLIC, false, true},
      {"public part of a pair", kk::KEY_STATE_PAIR, 0x02, nullptr, 0, kk::KEY_STATE_PRIVATE, false, true},
      {"both parts", kk::KEY_STATE_PAIR, 0x06, nullptr, 0, kk::KEY_STATE_DESTROYED, true, false},
      {"last public part", kk::KEY_STATE_PUBLIC, 0x02, nullptr, 0, kk::KEY_STATE_DESTROYED, true, false},
      {"last private part", kk::KEY_STATE_PRIVATE, 0x04, nullptr, 0, kk::KEY_STATE_DESTROYED, true, false},
      {"private of a public key", kk::KEY_STATE_PUBLIC, 0x04, nullptr, CObjDefs::ERR_STATE, kk::KEY_STATE_PUBLIC,
       false, true},
      {"public of a private key", kk::KEY_STATE_PRIVATE, 0x02, nullptr, CObjDefs::ERR_STATE, kk::KEY_STATE_PRIVATE,
       false, true},
      {"overwrite fails, public part stays", kk::KEY_STATE_PAIR, 0x04, &FakeKeys::wipeResult, -0x6982,
       kk::KEY_STATE_PAIR, false, true},
      {"overwrite fails, folder deleted", kk::KEY_STATE_PAIR, 0x06, &FakeKeys::wipeResult, 0, kk::KEY_STATE_DESTROYED,
       true, false},
      {"folder not deleted", kk::KEY_STATE_PAIR, 0x06, &FakeKeys::deleteFolderResult, -0x6982, kk::KEY_STATE_PAIR,
       false, true},
      {"public file not deleted", kk::KEY_STATE_PAIR, 0x02, &FakeKeys::deletePublicResult, -0x6982,
       kk::KEY_STATE_PAIR, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeKeys>();
    kk::SetKeyBackend(fake);
    if (c.fail) (*fake).*(c.fail) = -0x6982;
    auto o = Loaded(c.state);
    CPrivateObjs k;
    k.put_hHandle(o->Handle());
    EXPECT_EQ(k.Destroy(c.type), c.result);
    {
      Hold<PlainLock> f(o->m_fields);
      EXPECT_EQ(o->m_dwState, c.stateAfter);
    }
    EXPECT_EQ(fake->folders.count(5) == 0, c.folderGone);
    EXPECT_EQ(kk::FindPrivObj(o->Handle()) != nullptr, c.inCollection);
    // Whenever the private part is asked for and the state allows it, the overwrite is logged,
    // even in the cases where it is made to fail.
    if ((c.type & 0x04) && c.result != CObjDefs::ERR_STATE) {
      EXPECT_TRUE(Has(fake->log, "wipe:1024")) << "the private key's components are overwritten first";
    }
    kk::RemoveAllPrivObjs(0);
  }
}

TEST_F(Keys, FindWalksTheKeysWithTheObjectLayersCriteria) {
  // Key a has usage 1, AID A0 01 and label K1. Key b has usage 2 and only its public part, and its
  // type is set to public.
  auto a = Loaded(kk::KEY_STATE_PAIR, 0x12, false, 1);
  auto b = Loaded(kk::KEY_STATE_PUBLIC, 0x12, false, 2);
  {
    Hold<PlainLock> f(a->m_fields);
    a->m_bKeyType = kk::TYPE_RSA_PVK;
    a->m_AID = {0xA0, 0x01};
    a->m_attrs.Set(vexa::kernel::objects::kKeyLabel, Bytes{'K', '1'});
  }
  {
    Hold<PlainLock> f(b->m_fields);
    b->m_bKeyType = kk::TYPE_RSA_PBK;
  }
  struct Case {
    const char* name;
    DWORD criteria;
    DWORD type;
    BYTE usage;
    std::vector<DWORD> found;
  };
  const Case cases[] = {
      {"slot", CObjsFind::FIND_BY_SLOT, 0, 0, {a->Handle(), b->Handle()}},
      {"key type", CObjsFind::FIND_BY_SLOT | CObjsFind::FIND_BY_TYPE, kk::TYPE_RSA_PBK, 0, {b->Handle()}},
      {"usage", CObjsFind::FIND_BY_USAGE, 0, 1, {a->Handle()}},
      {"AID", CObjsFind::FIND_BY_AID, 0, 0, {a->Handle()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPrivateObjs k;
    k.put_SlotHandle(kSlotA);
    k.put_Type(c.type);
    k.put_Usage(c.usage);
    const auto aid = W(Bytes{0xA0, 0x01});
    k.put_AID(P(aid), L(aid));
    k.put_FindCriteria(c.criteria);
    std::vector<DWORD> found;
    long index = 0;
    DWORD h = 0;
    while (k.Find(&index, &h) == 0) found.push_back(h);
    EXPECT_EQ(found, c.found);
  }
  CPrivateObjs k;
  long index = 0;
  DWORD h = 0;
  // A fresh interface with no criteria set is refused before any walk.
  EXPECT_EQ(k.Find(&index, &h), CObjDefs::ERR_INVALID_CRITERIA) << "no criteria";
  k.put_FindCriteria(CObjsFind::FIND_BY_TYPE);
  EXPECT_EQ(k.Find(&index, &h), CObjDefs::ERR_INVALID_CRITERIA) << "a key type criterion without a type";
  k.put_FindCriteria(CObjsFind::FIND_SESSION_BY_SLOT);
  EXPECT_EQ(k.Find(&index, &h), CObjDefs::ERR_INVALID_CRITERIA) << "a criterion keys do not know";
  const auto label = W(Bytes{'K', '1'});
  // Only a has the label K1. With the label set, a slot walk finds a alone and then reports
  // ERR_NO_OBJ_FOUND.
  k.put_Label(P(label), L(label));
  k.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  k.put_SlotHandle(kSlotA);
  index = 0;
  ASSERT_EQ(k.Find(&index, &h), 0);
  EXPECT_EQ(h, a->Handle());
  EXPECT_EQ(k.Find(&index, &h), CObjDefs::ERR_NO_OBJ_FOUND);
}

TEST_F(Keys, FlushReportsADirectoryThatCannotBeWritten) {
  CPrivateObjs k;
  Generated(k);
  EXPECT_EQ(k.FlushAttributes(), 0);
  EXPECT_TRUE(Has(fake->log, "save"));
  fake->saveResult = -0x6A84;
  // A failed directory save shows as ERR_SERIALIZE from FlushAttributes. A failed directory mark
  // shows as ERR_SERIALIZE from Flush.
  EXPECT_EQ(k.FlushAttributes(), CObjDefs::ERR_SERIALIZE);
  fake->saveResult = 0;
  fake->setModifiedResult = CObjDefs::ERR_NO_OBJ_FOUND;
  EXPECT_EQ(k.Flush(), CObjDefs::ERR_SERIALIZE);
}

TEST_F(Keys, EntriesBecomeKeysAndComeBackUnchanged) {
  const Bytes attrs = dir::EncodeAttributesV2({{Bytes{3, 0, 0, 0}, Bytes{'K', 'e', 'y'}}});
  dir::RsaEntry pair;
  pair.se = 0x01;
  pair.keyType = 4;
  pair.keyAlgo = 0x10;
  pair.keyUsage = 3;
  pair.keySize = 2048;
  pair.prvId = 0x02;
  pair.pubId = std::array<BYTE, 2>{0x00, 0x02};
  pair.hasAttributes = true;
  pair.attributes = attrs;
  // The private-only entry drops pubId and adds a secure-authentication label, a DSI, its own AID
  // and its own path, so the list location's values must not override them.
  dir::RsaEntry privateOnly = pair;
  privateOnly.pubId.reset();
  privateOnly.secAuth = Bytes{'S', 'I', 'G'};
  privateOnly.dsi = 1;
  privateOnly.aid = Bytes{0xA0, 0x02};
  privateOnly.path = Bytes{0x3F, 0x00, 0x50, 0x00};
  dir::RsaEntry publicOnly = pair;
  publicOnly.prvId = 0;
  publicOnly.hasAttributes = false;
  publicOnly.attributes.clear();
  // An entry with neither a private ID nor a public ID is no key, and KeyFromEntry returns null
  // for it.
  dir::RsaEntry none = pair;
  none.prvId = 0;
  none.pubId.reset();
  dir::RsaEntry badAttributes = pair;
  badAttributes.attributes = {0x30, 0x05, 0x01};
  struct Case {
    const char* name;
    dir::RsaEntry entry;
    bool loaded;
    DWORD state;
  };
  const Case cases[] = {{"pair", pair, true, kk::KEY_STATE_PAIR},
                        {"private part", privateOnly, true, kk::KEY_STATE_PRIVATE},
                        {"public part", publicOnly, true, kk::KEY_STATE_PUBLIC},
                        {"no key part", none, false, 0},
                        {"unreadable attributes", badAttributes, false, 0}};
  const Bytes listAid = {0xA0, 0x01}, listPath = {0x3F, 0x00, 0x40, 0x00};
  // The list's AID and path are used only where the entry carries none, as the value_or checks
  // show.
  const kk::RsaListLocation list{listAid, listPath};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = kk::KeyFromEntry(c.entry, kSlotA, 7, list);
    ASSERT_EQ(o != nullptr, c.loaded);
    if (!o) continue;
    {
      Hold<PlainLock> f(o->m_fields);
      EXPECT_EQ(o->m_dwState, c.state);
      EXPECT_EQ(o->m_AID, c.entry.aid.value_or(listAid));
      EXPECT_EQ(o->m_path, c.entry.path.value_or(listPath)) << "the key's folder is where the list is";
      EXPECT_EQ(o->m_dwModulusBits, c.entry.keySize);
      EXPECT_EQ(o->m_bSecAuth, c.entry.secAuth.has_value());
    }
    // Given the entry it was read from, EntryFromKey must return an equal entry that also encodes
    // to the same bytes.
    const dir::RsaEntry back = kk::EntryFromKey(*o, c.entry, list);
    EXPECT_EQ(back, c.entry);
    Bytes a, b;
    ASSERT_TRUE(dir::EncodeEntry(c.entry, dir::ListKind::Rsa, a));
    ASSERT_TRUE(dir::EncodeEntry(back, dir::ListKind::Rsa, b));
    EXPECT_EQ(a, b) << "byte for byte";
  }
  // A changed attribute and a destroyed public part show in the entry.
  auto o = kk::KeyFromEntry(pair, kSlotA, 7, list);
  {
    Hold<PlainLock> f(o->m_fields);
    o->m_attrs.Set(Bytes{3, 0, 0, 0}, Bytes{'N', 'e', 'w'});
    o->m_dwState = kk::KEY_STATE_PRIVATE;
  }
  // The changed attribute value must appear in the new entry, and the private ID is still 0x02
  // after the state change.
  const dir::RsaEntry changed = kk::EntryFromKey(*o, pair, list);
  dir::AttributeList now;
  ASSERT_EQ(dir::DecodeAttributesV2(changed.attributes, now), dir::AttrResult::Ok);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].second, (Bytes{'N', 'e', 'w'}));
  EXPECT_EQ(changed.prvId, 0x02);
  // A key made in this process: its entry from its members alone.
  CPrivateObjs k;
  const DWORD h = Generated(k, 2048);
  auto made = kk::FindPrivObj(h);
  // With no source entry, the entry is built from the key alone. The list location holds the
  // configured AID and an empty path, so neither is written into the entry.
  const dir::RsaEntry fresh =
      kk::EntryFromKey(*made, std::nullopt, kk::RsaListLocation{vexa::kernel::objects::ConfiguredAid(), {}});
  EXPECT_FALSE(fresh.aid) << "the list's application is not repeated";
  EXPECT_FALSE(fresh.path);
  EXPECT_EQ(fresh.keySize, 2048u);
  // A generated key's private ID equals the second byte of its public ID.
  EXPECT_EQ(fresh.prvId, fresh.pubId->at(1));
  EXPECT_EQ(fresh.keyType, 4);
  // The directory of slot A and serializer 7 would save exactly this generated key.
  const auto toSave = kk::KeysToSave(kSlotA, 7);
  ASSERT_EQ(toSave.size(), 1u);
  EXPECT_EQ(toSave[0].first, h);
}

TEST_F(Keys, ReloadGivesBackHandlesAndCachedValues) {
  CPrivateObjs k;
  const DWORD h = Generated(k);
  const Bytes n = Value(k, &CPrivateObjs::GetPbkModule);
  auto old = kk::FindPrivObj(h);
  const dir::RsaEntry entry = kk::EntryFromKey(*old, std::nullopt);
  kk::PrivBackupMap backup;
  // The slot's keys are backed up before they are removed, as a card reload would do.
  kk::BackupAllPrivObjs(backup, kSlotA);
  kk::RemoveAllPrivObjs(kSlotA);
  // A reload reads the directory into a new serializer (8 here, 7 before).
  auto reloaded = kk::KeyFromEntry(entry, kSlotA, 8);
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(kk::AddPrivObj(reloaded), 0);
  EXPECT_NE(reloaded->Handle(), h);
  // RestorePrivObjs matches the reloaded key to its backup, returns 1 restored, and gives the key
  // back its old handle h, so k's handle works again.
  EXPECT_EQ(kk::RestorePrivObjs(backup, kSlotA, false), 1u);
  EXPECT_EQ(reloaded->Handle(), h);
  EXPECT_EQ(kk::FindPrivObj(h), reloaded);
  // The key belongs to the directory it was reloaded into: that directory's
  // next save keeps its entry.
  const auto toSave = kk::KeysToSave(kSlotA, 8);
  ASSERT_EQ(toSave.size(), 1u);
  EXPECT_EQ(toSave[0].first, h);
  // After the restore the key belongs to serializer 8 only, so serializer 7's save no longer lists
  // it.
  EXPECT_TRUE(kk::KeysToSave(kSlotA, 7).empty());
  fake->log.clear();
  EXPECT_EQ(Value(k, &CPrivateObjs::GetPbkModule), n);
  // The value k reads comes from the reloaded object, and no card read happens.
  EXPECT_FALSE(Has(fake->log, "read-public")) << "the backed-up key's cached values came along";
}

TEST_F(Keys, BackgroundGenerationIsBusyUntilItEnds) {
  // The fake blocks the generation until Release is called. WaitHeld returns once the background
  // thread has reached that point.
  fake->holdGeneration = true;
  CPrivateObjs k;
  const auto e = W(Bytes{0x01, 0x00, 0x01});
  ASSERT_EQ(k.begin_GenerateEx(kSlotA, 3, P(e), L(e), 1024, FALSE), 0);
  ASSERT_TRUE(fake->WaitHeld());
  DWORD h = 0, state = 0;
  EXPECT_EQ(k.get_hHandle(&h), 0);
  // The handle is already known while generation runs, and the key is already in the collection.
  EXPECT_EQ(kk::FindPrivObj(h) != nullptr, true) << "in the collection while it runs";
  EXPECT_EQ(k.begin_GenerateEx(kSlotA, 3, P(e), L(e), 1024, FALSE), CObjDefs::ERR_BUSY);
  DWORD out = 0;
  EXPECT_EQ(k.end_GenerateEx(0, &out), CObjDefs::ERR_BUSY);
  fake->Release();
  long rc = CObjDefs::ERR_BUSY;
  // After Release, end_GenerateEx may answer ERR_BUSY a few more times. Up to ten tries are
  // allowed before the result is checked.
  for (int i = 0; i < 10 && rc == CObjDefs::ERR_BUSY; ++i) rc = k.end_GenerateEx(0, &out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, h);
  EXPECT_EQ(k.get_State(&state), 0);
  EXPECT_EQ(state, CPrivateObjs::STATE_KEY_PAIR);
  // The exponent given to begin_GenerateEx is the one the card was asked for.
  EXPECT_EQ(fake->lastExponentAsked, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(kk::RunningGenerations(), 0u);
  EXPECT_EQ(Use(k, 1, Bytes(35, 1)), 0) << "the key works";
}

TEST_F(Keys, BackgroundGenerationOwnsWhatItUsesAndIsWaitedFor) {
  struct Case {
    const char* name;
    bool destroyInterface;  // else the engine's stop waits
  };
  for (const Case c : {Case{"interface destructor", true}, Case{"engine stop", false}}) {
    SCOPED_TRACE(c.name);
    auto local = std::make_shared<FakeKeys>();
    local->holdGeneration = true;
    kk::SetKeyBackend(local);
    // Weak pointers watch the backend and the key without keeping them alive.
    std::weak_ptr<FakeKeys> backend = local;
    auto k = std::make_unique<CPrivateObjs>();
    ASSERT_EQ(k->begin_GenerateEx(kSlotA, 3, nullptr, 0, 1024, FALSE), 0);
    ASSERT_TRUE(local->WaitHeld());
    DWORD h = 0;
    k->get_hHandle(&h);
    std::weak_ptr<kk::CPrivateObj> key = kk::FindPrivObj(h);
    // The card leaves and the backend is replaced while the thread works: it
    // still holds both.
    kk::RemoveAllPrivObjs(kSlotA);
    kk::SetKeyBackend(nullptr);
    // The test drops its last strong reference to the backend. If it is still alive after this,
    // the generation thread is holding it.
    local.reset();
    EXPECT_FALSE(backend.expired());
    EXPECT_FALSE(key.expired());
    // Release comes 50 ms later from another thread, so the reset or the stop below has to wait
    // for the generation to finish.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (auto b = backend.lock()) b->Release();
    });
    if (c.destroyInterface)
      k.reset();
    else
      kk::StopKeyGenerations();
    // Both ways of ending have waited for the thread, so no generation is counted any more.
    EXPECT_EQ(kk::RunningGenerations(), 0u) << "waited for";
    release.join();
    // In the destructor case k is already null, and resetting it again does nothing.
    k.reset();
    EXPECT_TRUE(backend.expired()) << "the thread let go of what it held";
    EXPECT_TRUE(key.expired());
  }
}

TEST_F(Keys, BackgroundFailureShowsInTheEndCall) {
  fake->generateResult = -0x6581;
  CPrivateObjs k;
  ASSERT_EQ(k.begin_GenerateEx(kSlotA, 3, nullptr, 0, 1024, FALSE), 0);
  DWORD h = 0;
  long rc = CObjDefs::ERR_BUSY;
  for (int i = 0; i < 10 && rc == CObjDefs::ERR_BUSY; ++i) rc = k.end_GenerateEx(0, &h);
  // The generation's failure shows up in the end call as ERR_GENERATE, and its folder is gone.
  EXPECT_EQ(rc, CObjDefs::ERR_GENERATE);
  EXPECT_TRUE(fake->folders.empty());
  EXPECT_EQ(k.end_GenerateEx(0, &h), CObjDefs::ERR_STATE) << "nothing left to end";
  CPrivateObjs other;
  // An unknown slot is refused at begin_GenerateEx itself, without starting a thread.
  EXPECT_EQ(other.begin_GenerateEx(kUnknownSlot, 3, nullptr, 0, 1024, FALSE), CObjDefs::ERR_NO_SLOT_FOUND);
  EXPECT_EQ(kk::PrivObjs().Size(), 0u) << "a failed background creation leaves no key";
}

TEST(KeyMaterial, PublicKeyFilesParseOrFailCleanly) {
  Bytes n(256, 0x5A), e = {1, 0, 1};
  // Records with one-octet lengths and with 82 HH LL.
  Bytes r1 = {0x10, 0x82, 0x01, 0x02, 0x82, 0x01, 0x01, 0x00};
  r1.insert(r1.end(), n.begin(), n.end());
  const Bytes r2 = {0x11, 0x05, 0x04, 0x00, 1, 0, 1};
  Bytes gotN, gotE;
  ASSERT_TRUE(kk::ParsePublicKeyRecords(r1, r2, gotN, gotE));
  EXPECT_EQ(gotN, n);
  EXPECT_EQ(gotE, e);
  // A 128-octet modulus: its first length octet is 82 in the one-octet form.
  Bytes r128 = {0x10, 0x82, 0x81, 0x00};
  r128.insert(r128.end(), n.begin(), n.begin() + 128);
  ASSERT_TRUE(kk::ParsePublicKeyRecords(r128, r2, gotN, gotE));
  EXPECT_EQ(gotN, Bytes(n.begin(), n.begin() + 128));
  Bytes t = {0x7F, 0x49, 0x82, 0x01, 0x09, 0x81, 0x82, 0x01, 0x00};
  t.insert(t.end(), n.begin(), n.end());
  t.insert(t.end(), {0x82, 0x03, 1, 0, 1, 0, 0, 0});
  ASSERT_TRUE(kk::ParsePublicKeyTemplate(t, gotN, gotE));
  EXPECT_EQ(gotN, n);
  EXPECT_EQ(gotE, e);
  // Every truncation of either form is refused, never read past.
  for (std::size_t cut = 0; cut < r1.size(); ++cut)
    EXPECT_FALSE(kk::ParsePublicKeyRecords(std::span(r1).first(cut), r2, gotN, gotE)) << cut;
  // t is cut at every length up to 9 + 256 + 5 = 270, the header, the modulus and the five
  // exponent bytes. The three bytes after those are not needed for a parse.
  for (std::size_t cut = 0; cut < 9 + n.size() + 5; ++cut)
    EXPECT_FALSE(kk::ParsePublicKeyTemplate(std::span(t).first(cut), gotN, gotE)) << cut;
  EXPECT_FALSE(kk::ParsePublicKeyRecords(Bytes{0x10, 0x03, 0x02, 0x01, 0x05}, r2, gotN, gotE)) << "no 00";
  // Only leading zeros are removed: 00 01 00 keeps 01 00, and all zeros leave nothing.
  EXPECT_TRUE(kk::WithoutLeadingZeros(Bytes{0, 0, 0}).empty());
  EXPECT_EQ(kk::WithoutLeadingZeros(Bytes{0, 1, 0}).size(), 2u);
}

TEST(KeyMaterial, PublicKeyOperationsAreTheOnesOpenSslMakesAndChecks) {
  const rsa_check::Pkey key = rsa_check::Generate(1024);
  const Bytes n = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_N),
              e = rsa_check::Param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  const Bytes digestInfo(35, 0x3C), sig = rsa_check::SignPkcs1(key.get(), digestInfo);
  ASSERT_EQ(sig.size(), 128u);
  Bytes notASignature(128, 0x11);
  enum class Check { Deciphers, Equals, Fails };
  struct Case {
    const char* name;
    DWORD flags;
    Bytes in;
    Check check;
    Bytes expected;  // Equals: the output; Deciphers: the plaintext
    long result = 0;
  };
  // Flag 4 enciphers and flag 8 recovers a signature. Flags 0x88 and 0x84 give the bare public
  // operation. Flags 0x0C and 1 are not supported.
  const Case cases[] = {
      {"encipherment", 4, Bytes(24, 0x6B), Check::Deciphers, Bytes(24, 0x6B)},
      {"encipherment of the most a block holds", 4, Bytes(117, 0x01), Check::Deciphers, Bytes(117, 0x01)},
      {"encipherment of too much", 4, Bytes(118, 0x01), Check::Fails, {}, CObjDefs::ERR_PADDING},
      {"recovery of a signature", 8, sig, Check::Equals, digestInfo},
      {"bare public operation", 0x88, sig, Check::Equals, rsa_check::PublicRaw(key.get(), sig)},
      {"bare operation, encipherment flag", 0x84, sig, Check::Equals, rsa_check::PublicRaw(key.get(), sig)},
      {"recovery of no signature block", 8, notASignature, Check::Fails, {}, CObjDefs::ERR_PADDING},
      {"recovery of a short block", 8, Bytes(sig.begin() + 1, sig.end()), Check::Fails, {}, CObjDefs::ERR_PADDING},
      {"bare operation on a short block", 0x88, Bytes(127, 1), Check::Fails, {}, CObjDefs::ERR_PADDING},
      {"both public flags", 0x0C, digestInfo, Check::Fails, {}, CObjDefs::ERR_NOT_SUPPORTED},
      {"a private key's flag", 1, digestInfo, Check::Fails, {}, CObjDefs::ERR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::SecureBytes out;
    ASSERT_EQ(kk::PublicKeyOperation(n, e, c.flags, c.in, out), c.result);
    const Bytes got(out.begin(), out.end());
    if (c.check == Check::Deciphers) {
      EXPECT_EQ(got.size(), 128u);
      EXPECT_EQ(rsa_check::DecryptPkcs1(key.get(), got), c.expected);
    } else if (c.check == Check::Equals) {
      EXPECT_EQ(got, c.expected);
    } else {
      // A failed operation leaves out empty.
      EXPECT_TRUE(got.empty());
    }
  }
  // A key given with a leading zero octet is the same key; one without an
  // exponent is none.
  Bytes padded = {0x00};
  padded.insert(padded.end(), n.begin(), n.end());
  vexa::SecureBytes out;
  ASSERT_EQ(kk::PublicKeyOperation(padded, e, 8, sig, out), 0);
  EXPECT_EQ(Bytes(out.begin(), out.end()), digestInfo);
  // An exponent that is only a zero byte is refused as an invalid parameter.
  EXPECT_EQ(kk::PublicKeyOperation(n, Bytes{0x00}, 8, sig, out), CObjDefs::ERR_INVALID_PARAMETER);
}

TEST_F(Keys, SoftwareGenerationForAVersionOneDirectoryMakes1024BitKeys) {
  struct Case {
    int version;
    bool soft;
    DWORD made;
  };
  // Only a version-1 directory with software generation makes a 1024-bit key when 2048 bits are
  // asked for. The other two cases make 2048.
  const Case cases[] = {{1, true, 1024}, {1, false, 2048}, {2, true, 2048}};
  // The configuration is saved before the loop and installed again after it, because every case
  // changes softKeyGen.
  const auto saved = vexa::kernel::Config();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << (c.soft ? " software" : " card"));
    auto cfg = saved;
    cfg.softKeyGen = c.soft;
    vexa::kernel::SetConfig(cfg);
    fake->version = c.version;
    fake->log.clear();
    CPrivateObjs k;
    const DWORD h = Generated(k, 2048);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(Has(fake->log, "generate:" + std::to_string(c.made)));
    DWORD bits = 0;
    EXPECT_EQ(k.get_ModulusBits(&bits), 0);
    EXPECT_EQ(bits, c.made);
    // A version-1 entry generated again: the same rule.
    auto entry = Loaded(kk::KEY_STATE_PUBLIC);
    {
      Hold<PlainLock> f(entry->m_fields);
      entry->m_dwModulusBits = 2048;
    }
    k.put_hHandle(entry->Handle());
    fake->log.clear();
    ASSERT_EQ(k.Generate(1), 0);
    EXPECT_TRUE(Has(fake->log, "generate:" + std::to_string(c.made)));
    EXPECT_EQ(k.get_ModulusBits(&bits), 0);
    EXPECT_EQ(bits, c.made);
    kk::RemoveAllPrivObjs(0);
  }
  vexa::kernel::SetConfig(saved);
}

TEST_F(Keys, GenerationForAnExistingKeyEntry) {
  struct Case {
    const char* name;
    DWORD state;
    BYTE usage;
    bool background;
    long result;
  };
  // A pair cannot be generated again. Usage 4 is not among the bits of the key's usage 3, so it is
  // refused. Public, destroyed and private-only entries generate a new pair.
  const Case cases[] = {
      {"a pair already", kk::KEY_STATE_PAIR, 1, false, CObjDefs::ERR_STATE},
      {"a usage the key does not have", kk::KEY_STATE_PUBLIC, 4, false, CObjDefs::ERR_KEY_USAGE},
      {"a public key's entry", kk::KEY_STATE_PUBLIC, 1, false, 0},
      {"a destroyed key's entry", kk::KEY_STATE_DESTROYED, 1, false, 0},
      {"in the background", kk::KEY_STATE_PRIVATE, 2, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->log.clear();
    auto o = Loaded(c.state, 0x12, false, 3);
    CPrivateObjs k;
    k.put_hHandle(o->Handle());
    long rc = 0;
    if (c.background) {
      ASSERT_EQ(k.begin_Generate(c.usage, nullptr, 0), 0);
      rc = CObjDefs::ERR_BUSY;
      for (int i = 0; i < 10 && rc == CObjDefs::ERR_BUSY; ++i) rc = k.end_Generate(0);
    } else {
      rc = k.Generate(c.usage);
    }
    EXPECT_EQ(rc, c.result);
    DWORD state = 0;
    BYTE usage = 0;
    EXPECT_EQ(k.get_State(&state), 0);
    EXPECT_EQ(k.get_Usage(&usage), 0);
    if (c.result == 0) {
      EXPECT_EQ(state, CPrivateObjs::STATE_KEY_PAIR);
      EXPECT_EQ(usage, c.usage) << "the key takes the requested usage";
      // On success the old folder is deleted before the generation is logged.
      EXPECT_LT(IndexOf(fake->log, "delete-folder"), IndexOf(fake->log, "generate:"));
    } else {
      EXPECT_EQ(state, c.state);
      // A refused generation leaves the state as it was and reaches no generation on the card.
      EXPECT_EQ(IndexOf(fake->log, "generate:"), -1);
    }
    kk::RemoveAllPrivObjs(0);
  }
}

TEST_F(Keys, NothingThrownBelowLeavesTheInterface) {
  auto o = Loaded(kk::KEY_STATE_PAIR);
  // With throwInCard set, the fake throws from its card calls, and each interface call must return
  // ERR_MEMORY instead of letting the exception out.
  fake->throwInCard = true;
  CPrivateObjs k;
  k.put_hHandle(o->Handle());
  EXPECT_EQ(Use(k, 1, Bytes(35, 1)), CObjDefs::ERR_MEMORY);
  DWORD h = 0;
  EXPECT_EQ(k.GenerateEx(kSlotA, 3, 1024, FALSE, &h), CObjDefs::ERR_MEMORY);
  // The loaded key is the one key in the collection, so a size of 1 shows that the failed
  // generation added nothing.
  EXPECT_EQ(kk::PrivObjs().Size(), 1u) << "no key from the failed generation";
  CPrivateObjs background;
  ASSERT_EQ(background.begin_GenerateEx(kSlotA, 3, nullptr, 0, 1024, FALSE), 0);
  long rc = CObjDefs::ERR_BUSY;
  for (int i = 0; i < 10 && rc == CObjDefs::ERR_BUSY; ++i) rc = background.end_GenerateEx(0, &h);
  EXPECT_EQ(rc, CObjDefs::ERR_MEMORY) << "an exception on the generation's thread";
  EXPECT_EQ(kk::PrivObjs().Size(), 1u) << "no key from the failed background generation";
}

TEST(KeyEntriesV1, EntriesOfTheRsaSectionBecomeKeysAndComeBack) {
  namespace dir = vexa::kernel::directory;
  // An entry as cards carry it: items 36 3A 3B 41 3C 3D 3E 3F, the public part
  // (21: public ID and attributes), a DSI list (22) and the attributes (20).
  auto item = [](Bytes& c, BYTE key, const Bytes& v) { dir::AppendItem(c, key, 0x04, v); };
  Bytes c;
  item(c, 0x36, {0x02});
  item(c, 0x3A, {0x04, 0x00});
  item(c, 0x3B, {0x3F, 0x00, 0x50, 0x00});
  item(c, 0x41, {0xA0, 0x01});
  item(c, 0x3C, {0x12});
  item(c, 0x3D, {0x02});
  item(c, 0x3E, {0x04});
  item(c, 0x3F, {0x03});
  Bytes pubItems;
  item(pubItems, 0x36, {0x00, 0x02});
  const Bytes pubAttrs = dir::EncodeAttributesV1({{Bytes{3, 0, 0, 0}, Bytes{'P'}}});
  pubItems.insert(pubItems.end(), pubAttrs.begin(), pubAttrs.end());
  Bytes pubSet;
  dir::AppendElement(pubSet, 0x31, pubItems);
  item(c, 0x21, pubSet);
  // The DSI list: 31 L { 06 01 22, 03 L { 31 L { item 43 DSI } } }.
  Bytes dsiEntry;
  item(dsiEntry, 0x43, {0x01});
  Bytes dsiSet;
  dir::AppendElement(dsiSet, 0x31, dsiEntry);
  Bytes dsiInner = {0x06, 0x01, 0x22};
  dir::AppendElement(dsiInner, 0x03, dsiSet);
  Bytes dsiItem;
  dir::AppendElement(dsiItem, 0x31, dsiInner);
  c.insert(c.end(), dsiItem.begin(), dsiItem.end());
  const Bytes attrs = dir::EncodeAttributesV1({{Bytes{3, 0, 0, 0}, Bytes{'K', 'e', 'y'}}});
  c.insert(c.end(), attrs.begin(), attrs.end());
  Bytes entry;
  // The items, the public set, the DSI list and the attributes are wrapped in one element with tag
  // 31, and the whole element is the entry.
  dir::AppendElement(entry, 0x31, c);

  const auto e = kk::DecodeRsaEntryV1(entry);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bits, 1024u);
  EXPECT_EQ(e->privateId, 0x02);
  EXPECT_EQ(e->pubId, (std::array<BYTE, 2>{0x00, 0x02}));
  ASSERT_TRUE(e->dsiItem);
  EXPECT_EQ(*e->dsiItem, dsiItem);
  ASSERT_EQ(e->pubAttributes.size(), 1u);
  ASSERT_EQ(e->attributes.size(), 1u);
  EXPECT_EQ(e->attributes[0].second, (Bytes{'K', 'e', 'y'}));
  // Encoding the decoded entry gives back the same bytes, so items keep the order they were read
  // in.
  EXPECT_EQ(kk::EncodeRsaEntryV1(*e), entry) << "written in the order it was read";

  // Position 1 becomes m_bV1Index. Position 0 is refused, as the check further down shows.
  auto key = kk::KeyFromEntryV1(entry, 1, kSlotA, 7);
  ASSERT_TRUE(key);
  {
    Hold<PlainLock> f(key->m_fields);
    EXPECT_EQ(key->m_dwState, kk::KEY_STATE_PAIR);
    EXPECT_EQ(key->m_bV1Index, 1);
    EXPECT_EQ(key->m_path, (Bytes{0x3F, 0x00, 0x50, 0x00}));
  }
  EXPECT_EQ(kk::EntryV1FromKey(*key, entry), entry) << "unchanged: as read";
  {
    Hold<PlainLock> f(key->m_fields);
    key->m_bUsage = 1;
    key->m_dwState = kk::KEY_STATE_PUBLIC;
  }
  // A changed usage and state appear in the rewritten entry. The DSI list and the attributes come
  // back as they were read.
  const auto changed = kk::DecodeRsaEntryV1(kk::EntryV1FromKey(*key, entry));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->usage, 1);
  EXPECT_EQ(changed->state, kk::KEY_STATE_PUBLIC);
  EXPECT_EQ(changed->dsiItem, e->dsiItem) << "the DSI list stays as read";
  EXPECT_EQ(changed->attributes, e->attributes);

  // Every truncation and a missing required item: no key, no crash.
  for (std::size_t cut = 0; cut < entry.size(); ++cut)
    EXPECT_FALSE(kk::KeyFromEntryV1(std::span(entry).first(cut), 1, kSlotA, 7)) << cut;
  EXPECT_FALSE(kk::KeyFromEntryV1(entry, 0, kSlotA, 7)) << "no position";
  Bytes noUsage;
  {
    // This entry lacks the 3B, 41 and 3F items, the DSI list and the attributes of the full entry,
    // and it must not decode.
    Bytes items;
    item(items, 0x36, {0x02});
    item(items, 0x3A, {0x04, 0x00});
    item(items, 0x3C, {0x12});
    item(items, 0x3D, {0x02});
    item(items, 0x3E, {0x04});
    dir::AppendElement(noUsage, 0x31, items);
  }
  EXPECT_FALSE(kk::DecodeRsaEntryV1(noUsage));
}

TEST_F(Keys, CallsFromManyThreadsMeetOnlyThroughTheirLocks) {
  auto shared = Loaded(kk::KEY_STATE_PAIR);
  const DWORD h = shared->Handle();
  CPrivateObjs background;
  // A background generation runs while four threads each use their own interface on the one shared
  // key.
  ASSERT_EQ(background.begin_GenerateEx(kSlotA, 3, nullptr, 0, 1024, FALSE), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CPrivateObjs k;
      k.put_hHandle(h);
      k.put_SlotHandle(kSlotA);
      k.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
      for (int i = 0; i < 50; ++i) {
        Bytes out;
        // Each thread checks the fake's complemented answer for its own byte, so a reply that went
        // to the wrong thread counts as a failure.
        if (Use(k, 1, Bytes(35, static_cast<BYTE>(t)), &out) != 0 || out != Bytes(35, static_cast<BYTE>(~t))) ++failures;
        long index = 0;
        DWORD found = 0;
        while (k.Find(&index, &found) == 0) {
        }
        // The handle is set again after the walk, so SetAttribute reaches the shared key whatever
        // the walk left current.
        k.put_hHandle(h);
        const auto key = W(Bytes{3, 0, 0, 0}), value = W(Bytes{'t', static_cast<BYTE>('0' + t)});
        if (k.SetAttribute(P(key), L(key), P(value), L(value)) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  DWORD made = 0;
  long rc = CObjDefs::ERR_BUSY;
  for (int i = 0; i < 10 && rc == CObjDefs::ERR_BUSY; ++i) rc = background.end_GenerateEx(0, &made);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(failures.load(), 0);
  // The shared loaded key and the background key are the only two in the collection.
  EXPECT_EQ(kk::PrivObjs().Size(), 2u);
}
