// Match-on-card fingerprints on the virtual card: the biometric application,
// a finger's record file and its reference written in three Init_PINex parts
// as the engine writes them, fingerprint VERIFY (chained and in one extended
// command) judged with the simulated sensor's rule, the retry counter and
// blocking, and a verified finger letting the card's key sign; fingers
// enrolled at personalisation verify with records the simulated sensor makes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "card_fixture.h"
#include "vexa/biosim/match_rule.h"
#include "vexa/vcard/perso_profile.h"

namespace vexa::vcard::test {
namespace {

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kLevel3 = H("00 03 01 BE 00 00");
constexpr unsigned long kPurposeLevel3 = 0x1000E;

struct Finger {
  const char* person;
  int finger;
};
constexpr Finger kAlice3{"alice", 3};  // enrolled by the tests through the card commands
constexpr Finger kBob4{"bob", 4};      // enrolled at personalisation as finger reference 2
constexpr Finger kAlice5{"alice", 5};  // never enrolled

struct Enrolment {
  Bytes reference = Bytes(VEXA_BIOSIM_REFERENCE_SIZE);
  Bytes proprietary = Bytes(VEXA_BIOSIM_PROPRIETARY_SIZE);
  Bytes Body() const { return Bytes(reference.begin() + VEXA_BIOSIM_REFERENCE_HEADER_SIZE, reference.end()); }
};

Enrolment Enrol(Finger f) {
  Enrolment e;
  EXPECT_EQ(vexa_biosim_enrolment(f.person, f.finger, kPurposeLevel3, e.reference.data(), e.proprietary.data()),
            VEXA_BIOSIM_OK);
  return e;
}

// What the simulated sensor sends for a capture of `f` made for the enrolment.
Bytes Capture(const Enrolment& e, Finger f, long quality = 100) {
  Bytes rec(VEXA_BIOSIM_RECORD_SIZE);
  EXPECT_EQ(vexa_biosim_verification_record(f.person, f.finger, quality, e.proprietary.data(), e.proprietary.size(),
                                            rec.data()),
            VEXA_BIOSIM_OK);
  return rec;
}

Bytes Apdu(const std::string& header, const Bytes& data) {
  Bytes a = H(header);
  a.push_back(static_cast<uint8_t>(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  return a;
}

// One Init_PINex part, encoded as the card library encodes it: 83 class ref |
// 85 options (first byte 03 on the last part, device byte 20) | 86 access |
// 8B secure messaging | 8F value.
Bytes InitPinPart(uint8_t ref, uint8_t part, bool last, const Bytes& value) {
  Bytes t{0x83, 0x02, part, ref, 0x85, 0x08, static_cast<uint8_t>(last ? 0x03 : 0x23), 0x0F, 0x20, 0x4F,
          0xFF, 0xFF, 0xFF, 0x07, 0x86, 0x07};
  t.insert(t.end(), 7, 0x00);
  t.push_back(0x8B);
  t.push_back(0x10);
  t.insert(t.end(), 16, 0xFF);
  t.push_back(0x8F);
  t.push_back(static_cast<uint8_t>(value.size()));
  t.insert(t.end(), value.begin(), value.end());
  return Apdu("00 DA 01 6E", t);
}

// The three parts of a reference: configuration data and the first third of
// the body, then the other two thirds.
std::vector<Bytes> ReferenceParts(const Enrolment& e) {
  const Bytes body = e.Body();
  Bytes p0 = kLevel3;
  p0.insert(p0.end(), body.begin(), body.begin() + 64);
  return {p0, Bytes(body.begin() + 64, body.begin() + 128), Bytes(body.begin() + 128, body.end())};
}

class BioCard : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CardProfile p;
    p.name = "bio";
    p.os = GetParam();
    p.label = "Vexa bio";
    p.keys.push_back({"Authentication", 1024, 3, "CN=Bio Test", true, false, true});
    p.bio.application = true;
    p.bio.fingers = {BioFingerSpec{2, kBob4.person, kBob4.finger, 3, 3}};
    p.bioPin = true;
    perso_ = PersonaliseCard(image_, p);
    aid_ = p.aid;
    Reopen();
  }

  void Reopen() {
    card_ = OpenCardImage(image_);
    card_->PowerOn();
  }
  Bytes Tx(const Bytes& a) { return card_->Process(a); }
  uint16_t SwOf(const Bytes& a) { return Sw(Tx(a)); }
  uint16_t SwOf(const std::string& hex) { return Sw(Tx(H(hex))); }
  void SelectBio() { ASSERT_EQ(SwOf(Apdu("00 A4 04 00", kBioAid)), 0x9000); }
  // The number of tries left as VERIFY without data answers it.
  uint16_t Counter(uint8_t ref) { return SwOf(H("00 20 00") + Bytes{static_cast<uint8_t>(ref | 0x80)}); }

  // The record in eight chained parts as the card library sends it: the
  // status of the last part (every earlier one must answer 9000).
  uint16_t VerifyChained(uint8_t ref, const Bytes& rec) {
    const uint8_t p2 = static_cast<uint8_t>(ref | 0x80);
    for (size_t off = 0; off < 700; off += 100) {
      const uint16_t s = SwOf(Apdu("10 20 00 " + Hs(Bytes{p2}), Bytes(rec.begin() + off, rec.begin() + off + 100)));
      if (s != 0x9000) return s;
    }
    return SwOf(Apdu("00 20 00 " + Hs(Bytes{p2}), Bytes(rec.begin() + 700, rec.end())));
  }
  // The record in one extended command.
  uint16_t VerifyExtended(uint8_t ref, const Bytes& rec) {
    Bytes a{0x00, 0x20, 0x00, static_cast<uint8_t>(ref | 0x80), 0x00, static_cast<uint8_t>(rec.size() >> 8),
            static_cast<uint8_t>(rec.size())};
    a.insert(a.end(), rec.begin(), rec.end());
    return SwOf(a);
  }

  // Signs with the card's key: 9000 and a signature the public key verifies, or the refusal.
  uint16_t Sign() {
    EXPECT_EQ(SwOf(Apdu("00 A4 04 00", aid_)), 0x9000);
    const PersoOutputKey& k = perso_.keys.at(0);
    EXPECT_EQ(SwOf(Apdu("00 A4 01 00", Bytes{static_cast<uint8_t>(k.dfFid >> 8), static_cast<uint8_t>(k.dfFid)})),
              0x9000);
    EXPECT_EQ(SwOf(Apdu("00 22 F1 B6", Bytes{0x83, 0x01, k.privateRef})), 0x9000);
    const Bytes di = H("3021300906052B0E03021A05000414") + Bytes(20, 0x5A);
    Bytes cmd = Apdu("00 2A 9E 9A", di);
    cmd.push_back(0x00);
    const Bytes r = Tx(cmd);
    if (Sw(r) != 0x9000) return Sw(r);
    FILE* f = std::fopen((dir_.Path() + "/card-key1-pub.pem").c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (!f) return 0;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    std::fclose(f);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new(pub.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
    const Bytes sig = Data(r);
    EXPECT_TRUE(c && EVP_PKEY_verify_init(c.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_verify(c.get(), sig.data(), sig.size(), di.data(), di.size()) == 1)
        << "the signature does not verify";
    return Sw(r);
  }

  // Writes finger reference `ref` as the engine's enrolment does: record file
  // F0 ref with the template, then the reference in three parts.
  void EnrolOnCard(uint8_t ref, const Enrolment& e) {
    SelectBio();
    ASSERT_EQ(SwOf("80 10 00 00"), 0x9000);  // administration phase
    const Bytes rec = BiometricInfoRecord(e.proprietary);
    const uint8_t size = static_cast<uint8_t>(rec.size());
    // The M4.10 form of CREATE FILE: a record file (type 5) without access conditions.
    Bytes t = H("62 33 80 02 00") + Bytes{size} + H("82 01 05 83 02 F0") + Bytes{ref} + H("85 01 00 86 09") +
              H("00 00 00 FF FF 00 00 FF FF CB 18") + Bytes(24, 0xFF);
    ASSERT_EQ(SwOf(Apdu("00 E0 00 00", t)), 0x9000);
    ASSERT_EQ(SwOf(Apdu("00 A4 02 00", Bytes{0xF0, ref})), 0x9000);
    ASSERT_EQ(SwOf(Apdu("00 E2 00 00", rec)), 0x9000);
    SelectBio();
    const auto parts = ReferenceParts(e);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(SwOf(InitPinPart(ref, i, i == 2, parts[i])), 0x9000) << "part " << int(i);
  }

  Bytes ReadTemplate(uint8_t ref) {
    SelectBio();
    EXPECT_EQ(SwOf(Apdu("00 A4 02 00", Bytes{0xF0, ref})), 0x9000);
    const Bytes r = Tx(H("00 B2 01 04 00"));
    EXPECT_EQ(Sw(r), 0x9000);
    return Data(r);
  }

  TempDir dir_;
  std::string image_ = dir_.Path() + "/card.img";
  PersoResult perso_;
  Bytes aid_;
  std::unique_ptr<ICardOs> card_;
};

// Enrol finger A through the card commands; the record reads back; finger A
// verifies (chained) and the key signs; after a reset the key is refused again.
TEST_P(BioCard, EnrolThenChainedVerifyLetsTheKeySign) {
  const Enrolment a = Enrol(kAlice3);
  EnrolOnCard(1, a);
  EXPECT_EQ(ReadTemplate(1), BiometricInfoRecord(a.proprietary));
  EXPECT_EQ(Sign(), 0x6982) << "signed before the finger";
  SelectBio();
  EXPECT_EQ(Counter(1), 0x63CF);  // the tries of the parts' option bytes
  EXPECT_EQ(VerifyChained(1, Capture(a, kAlice3)), 0x9000);
  EXPECT_EQ(Counter(1), 0x9000);
  EXPECT_EQ(Sign(), 0x9000);
  // A fingerprint reference is never changed like a PIN.
  SelectBio();
  EXPECT_EQ(SwOf(Apdu("00 24 01 81", Bytes(8, 0x31))), 0x6985);
  Reopen();  // power off and on: the finger must be shown again
  EXPECT_EQ(Sign(), 0x6982);
  SelectBio();
  EXPECT_EQ(VerifyExtended(1, Capture(a, kAlice3)), 0x9000);
  EXPECT_EQ(Sign(), 0x9000);
}

// Fingers shown to the pre-enrolled finger reference 2 (3 tries), one line per
// VERIFY: the status word, and whether the key signs afterwards.
struct Step {
  Finger finger;
  long quality;
  uint16_t sw;
};
struct CounterCase {
  const char* name;
  std::vector<Step> steps;
  uint16_t counterAfter;  // VERIFY without data at the end
};

TEST_P(BioCard, RetryCounterAndBlocking) {
  const CounterCase cases[] = {
      {"right finger", {{kBob4, 100, 0x9000}}, 0x9000},
      {"wrong fingers until blocked, then the right one is refused too",
       {{kAlice5, 100, 0x63C2}, {kAlice3, 100, 0x63C1}, {kAlice5, 100, 0x6983}, {kBob4, 100, 0x6983}},
       0x6983},
      {"a poor capture of the right finger is a wrong finger", {{kBob4, 30, 0x63C2}}, 0x63C2},
      {"the right finger resets the counter",
       {{kAlice5, 100, 0x63C2}, {kAlice5, 100, 0x63C1}, {kBob4, 90, 0x9000}, {kAlice5, 100, 0x63C2}},
       0x63C2},
  };
  const Enrolment bob = Enrol(kBob4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh card
    SelectBio();
    ASSERT_EQ(Counter(2), 0x63C3);
    bool verified = false;
    for (const Step& s : c.steps) {
      EXPECT_EQ(VerifyChained(2, Capture(bob, s.finger, s.quality)), s.sw) << s.finger.person << " " << s.finger.finger;
      verified = s.sw == 0x9000;
    }
    EXPECT_EQ(Counter(2), c.counterAfter);
    EXPECT_EQ(Sign(), verified ? 0x9000 : 0x6982);
    // The counter is the card's: it survives a restart.
    Reopen();
    SelectBio();
    EXPECT_EQ(Counter(2), c.counterAfter == 0x9000 ? 0x63C3 : c.counterAfter);
  }
}

// A chain that breaks or a record of the wrong size uses no try.
TEST_P(BioCard, BrokenChainUsesNoTry) {
  const Enrolment bob = Enrol(kBob4);
  const Bytes rec = Capture(bob, kBob4);
  SelectBio();
  // Another command in the middle drops the parts: the rest alone is too short.
  for (size_t off = 0; off < 300; off += 100)
    ASSERT_EQ(SwOf(Apdu("10 20 00 82", Bytes(rec.begin() + off, rec.begin() + off + 100))), 0x9000);
  ASSERT_EQ(SwOf("00 84 00 00 08"), 0x9000);
  for (size_t off = 300; off < 700; off += 100)
    ASSERT_EQ(SwOf(Apdu("10 20 00 82", Bytes(rec.begin() + off, rec.begin() + off + 100))), 0x9000);
  EXPECT_EQ(SwOf(Apdu("00 20 00 82", Bytes(rec.begin() + 700, rec.end()))), 0x6700);
  // A part for another reference breaks the chain.
  ASSERT_EQ(SwOf(Apdu("10 20 00 82", Bytes(rec.begin(), rec.begin() + 100))), 0x9000);
  EXPECT_EQ(SwOf(Apdu("10 20 00 81", Bytes(rec.begin() + 100, rec.begin() + 200))), 0x6883);
  // A record in one short command cannot be whole.
  EXPECT_EQ(SwOf(Apdu("00 20 00 82", Bytes(rec.begin(), rec.begin() + 200))), 0x6700);
  // A damaged record is not judged.
  Bytes damaged = rec;
  damaged[30] ^= 0x01;
  EXPECT_EQ(VerifyChained(2, damaged), 0x6A80);
  EXPECT_EQ(Counter(2), 0x63C3);
  // The whole chain after all that.
  EXPECT_EQ(VerifyChained(2, rec), 0x9000);
}

// Init_PINex parts in the wrong order or with wrong flags, then a VERIFY of
// finger A on reference 1.
struct PartStep {
  int part;    // 0..3
  bool last;
  uint16_t sw;
};
struct PartsCase {
  const char* name;
  std::vector<PartStep> steps;
  uint16_t verifySw;  // VERIFY of finger A afterwards (6A88: no reference at all)
};

TEST_P(BioCard, PartsOutOfOrder) {
  const PartsCase cases[] = {
      {"in order", {{0, false, 0x9000}, {1, false, 0x9000}, {2, true, 0x9000}}, 0x9000},
      {"part 1 first", {{1, false, 0x6A88}}, 0x6A88},
      {"part 1 missing", {{0, false, 0x9000}, {2, true, 0x6985}}, 0x6985},
      {"part 1 twice", {{0, false, 0x9000}, {1, false, 0x9000}, {1, false, 0x6985}}, 0x6985},
      {"last flag on part 1", {{0, false, 0x9000}, {1, true, 0x6A80}}, 0x6985},
      {"no last flag on part 2", {{0, false, 0x9000}, {1, false, 0x9000}, {2, false, 0x6A80}}, 0x6985},
      {"last flag on part 0", {{0, true, 0x6A80}}, 0x6A88},
      {"a fourth part", {{0, false, 0x9000}, {1, false, 0x9000}, {2, true, 0x9000}, {3, true, 0x6A80}}, 0x9000},
      {"a part after the last",
       {{0, false, 0x9000}, {1, false, 0x9000}, {2, true, 0x9000}, {1, false, 0x6985}}, 0x9000},
      {"part 0 over a complete reference",
       {{0, false, 0x9000}, {1, false, 0x9000}, {2, true, 0x9000}, {0, false, 0x6A89}}, 0x9000},
      {"an interrupted enrolment starts again",
       {{0, false, 0x9000}, {1, false, 0x9000}, {0, false, 0x9000}, {1, false, 0x9000}, {2, true, 0x9000}}, 0x9000},
  };
  const Enrolment a = Enrol(kAlice3);
  const auto parts = ReferenceParts(a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SelectBio();
    ASSERT_EQ(SwOf("80 10 00 00"), 0x9000);
    for (const PartStep& s : c.steps)
      EXPECT_EQ(SwOf(InitPinPart(1, static_cast<uint8_t>(s.part), s.last, parts[static_cast<size_t>(s.part % 3)])),
                s.sw)
          << "part " << s.part;
    EXPECT_EQ(VerifyChained(1, Capture(a, kAlice3)), c.verifySw);
  }
  // The parts are kept on the card between sessions.
  SetUp();
  SelectBio();
  ASSERT_EQ(SwOf("80 10 00 00"), 0x9000);
  ASSERT_EQ(SwOf(InitPinPart(1, 0, false, parts[0])), 0x9000);
  Reopen();
  SelectBio();
  ASSERT_EQ(SwOf(InitPinPart(1, 1, false, parts[1])), 0x9000);
  ASSERT_EQ(SwOf(InitPinPart(1, 2, true, parts[2])), 0x9000);
  EXPECT_EQ(VerifyChained(1, Capture(a, kAlice3)), 0x9000);
}

// The personalised finger: the engine's view (the application and F0 02 can be
// selected, record 1 holds the template around the sensor's proprietary data),
// and a record the simulated sensor makes for it verifies and lets the key sign.
TEST_P(BioCard, PersonalisedFingerVerifies) {
  const Enrolment bob = Enrol(kBob4);
  const Bytes rec = ReadTemplate(2);
  EXPECT_EQ(rec, BiometricInfoRecord(bob.proprietary));
  ASSERT_GE(rec.size(), 5u);
  EXPECT_EQ(rec[0], 0x01);
  EXPECT_EQ(rec[1], rec.size() - 2);
  EXPECT_EQ(Bytes(rec.begin() + 2, rec.begin() + 4), H("7F60"));
  EXPECT_EQ(rec[4], rec.size() - 5);
  EXPECT_NE(std::search(rec.begin(), rec.end(), bob.proprietary.begin(), bob.proprietary.end()), rec.end());
  SelectBio();
  EXPECT_EQ(SwOf(Apdu("00 A4 02 00", H("F0 01"))), 0x6A82);  // no first finger on this card
  EXPECT_EQ(VerifyExtended(2, Capture(bob, kBob4, 70)), 0x9000);
  EXPECT_EQ(Sign(), 0x9000);
}

// The directory's user PIN entry says "bio PIN" when asked: label "PIN", its
// reference, then BOOLEAN TRUE.
TEST_P(BioCard, DirectoryMarksTheUserPinAsBioPin) {
  const Bytes marked = H("12 03 50 49 4E 04 01 10 01 01 FF");
  EXPECT_NE(std::search(perso_.directory.begin(), perso_.directory.end(), marked.begin(), marked.end()),
            perso_.directory.end());
  CardProfile p;
  p.os = GetParam();
  p.bio.fingers = {BioFingerSpec{1, "carol", 2, 3, 3}};
  const PersoResult plain = PersonaliseCard(dir_.Path() + "/plain.img", p, PersoOutputOptions{false, false});
  EXPECT_EQ(std::search(plain.directory.begin(), plain.directory.end(), marked.begin(), marked.end()),
            plain.directory.end());
  const Bytes unmarked = H("12 03 50 49 4E 04 01 10 02 01");  // the minimum length follows at once
  EXPECT_NE(std::search(plain.directory.begin(), plain.directory.end(), unmarked.begin(), unmarked.end()),
            plain.directory.end());
}

INSTANTIATE_TEST_SUITE_P(Versions, BioCard, ::testing::Values("M4.10", "M4.40"),
                         [](const auto& info) { return info.param == "M4.10" ? "M410" : "M440"; });

// Description-file statements and built-in profile names for fingers.
TEST(BioProfile, StatementsAndNames) {
  const CardProfile p = ParseProfileText(
      "os M4.10\nbio-app yes\nbio-pin yes\nfinger 1 alice 3\nfinger 2 \"bob smith\" 9 tries=5 level=4\n");
  EXPECT_TRUE(p.bio.application);
  EXPECT_TRUE(p.bioPin);
  ASSERT_EQ(p.bio.fingers.size(), 2u);
  EXPECT_EQ(p.bio.fingers[0].ref, 1);
  EXPECT_EQ(p.bio.fingers[0].person, "alice");
  EXPECT_EQ(p.bio.fingers[0].finger, 3);
  EXPECT_EQ(p.bio.fingers[0].maxTries, 3);
  EXPECT_EQ(p.bio.fingers[0].level, 3);
  EXPECT_EQ(p.bio.fingers[1].ref, 2);
  EXPECT_EQ(p.bio.fingers[1].person, "bob smith");
  EXPECT_EQ(p.bio.fingers[1].finger, 9);
  EXPECT_EQ(p.bio.fingers[1].maxTries, 5);
  EXPECT_EQ(p.bio.fingers[1].level, 4);
  for (const char* bad : {"finger 1 alice", "finger 0 alice 3", "finger 128 alice 3", "finger 1 alice 10",
                          "finger 1 alice 3 tries=0", "finger 1 alice 3 tries=16", "finger 1 alice 3 level=6",
                          "finger 1 alice 3 colour=red", "finger 1 alice 3\nfinger 1 bob 2", "bio-app maybe",
                          "bio-pin"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseProfileText(bad), std::invalid_argument);
  }
  const CardProfile b = BuiltinProfile("m410-v2zb");
  EXPECT_TRUE(b.compressed);
  EXPECT_TRUE(b.bioPin);
  ASSERT_EQ(b.bio.fingers.size(), 2u);
  EXPECT_EQ(b.bio.fingers[0].ref, 1);
  EXPECT_EQ(b.bio.fingers[1].ref, 2);
  EXPECT_FALSE(BuiltinProfile("m410-v2").bio.application);
  EXPECT_THROW(BuiltinProfile("m410-v2bz"), std::invalid_argument);
  // A finger the personalisation cannot make is refused before anything is written.
  vexa::test::TempDir dir{"bioprofile"};
  PersoOptions o;
  o.bio.fingers = {BioFingerSpec{1, "alice", 3, 3, 0}};
  EXPECT_THROW(CreateCardImage(dir.str() + "/bad.img", o), std::invalid_argument);
  o.bio.fingers = {BioFingerSpec{1, "alice", 3, 3, 3}, BioFingerSpec{1, "bob", 3, 3, 3}};
  EXPECT_THROW(CreateCardImage(dir.str() + "/bad.img", o), std::invalid_argument);
  o.bio.fingers = {BioFingerSpec{0x10, "alice", 3, 3, 3}};  // the user PIN's reference
  EXPECT_THROW(CreateCardImage(dir.str() + "/bad.img", o), std::invalid_argument);
  CardProfile withExtra;
  withExtra.extraPins.push_back({"Extra", 0x02, PinText("1234"), 3, false});
  withExtra.bio.fingers = {BioFingerSpec{2, "alice", 3, 3, 3}};
  EXPECT_THROW(PersonaliseCard(dir.str() + "/bad.img", withExtra, PersoOutputOptions{false, false}),
               std::invalid_argument);
  o.bio.fingers = {BioFingerSpec{1, "alice", 3, 3, 3}};
  o.bio.fid = o.appFid;
  EXPECT_THROW(CreateCardImage(dir.str() + "/bad.img", o), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/bad.img"));
}

}  // namespace
}  // namespace vexa::vcard::test
