// The simulated sensor's templates, verification records and scores: the
// same finger of the same person matches above the card's level, another
// finger or person and a poor capture do not; the matching rule of the
// virtual card and pb_verify agree; everything is deterministic.
#include <cstring>
#include <string>

#include "biosim_test.h"

namespace vexa::biosim::test {
namespace {

const unsigned char kLevel3[6] = {0x00, 0x03, 0x01, 0xBE, 0x00, 0x00};

bool Passes(long score) {
  int passes = -1;
  EXPECT_EQ(vexa_biosim_passes(kLevel3, sizeof kLevel3, score, &passes), VEXA_BIOSIM_OK);
  return passes == 1;
}

struct VerifyCase {
  const char* name;
  const char* control;  // what lies on the sensor at verification
  long minScore, maxScore;
  bool passes;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class BiosimMatching : public BiosimTest, public ::testing::WithParamInterface<VerifyCase> {};

// Alice enrols finger 3 at quality 100; then each case's finger is verified.
TEST_P(BiosimMatching, VerificationRecordAgainstEnrolledFinger) {
  const VerifyCase& c = GetParam();
  Enrolment e = Enrol();
  ASSERT_EQ(e.prop.size(), 48u);
  ASSERT_EQ(e.ref.size(), 198u);
  EXPECT_EQ(e.quality, 100);

  ctl.Set(std::string(c.control) + "frame_ms = 5\n");
  Bytes rec = Record(e.prop);
  ASSERT_EQ(rec.size(), static_cast<size_t>(PBB_VERIFICATION_RECORD_SIZE));
  const long score = RuleScore(e.RefBody(), rec);
  EXPECT_GE(score, c.minScore);
  EXPECT_LE(score, c.maxScore);
  EXPECT_EQ(Passes(score), c.passes);

  // The card's way: configuration data, then the reference body.
  Bytes stored(kLevel3, kLevel3 + 6);
  const Bytes body = e.RefBody();
  stored.insert(stored.end(), body.begin(), body.end());
  long judged = -1;
  int passes = -1;
  ASSERT_EQ(vexa_biosim_judge(stored.data(), stored.size(), rec.data(), rec.size(), &judged, &passes),
            VEXA_BIOSIM_OK);
  EXPECT_EQ(judged, score);
  EXPECT_EQ(passes, c.passes ? 1 : 0);
  EXPECT_EQ(vexa_biosim_judge(stored.data(), stored.size() - 1, rec.data(), rec.size(), &judged, &passes),
            VEXA_BIOSIM_E_FORMAT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BiosimMatching,
    ::testing::Values(VerifyCase{"SameFingerGood", "finger = 3\nperson = alice\nquality = 100\n", 228, 228, true},
                      VerifyCase{"SameFingerBest", "finger = 3\nperson = alice\nquality = 127\n", 255, 255, true},
                      VerifyCase{"SameFingerJustEnough", "finger = 3\nperson = alice\nquality = 62\n", 190, 190, true},
                      VerifyCase{"SameFingerJustShort", "finger = 3\nperson = alice\nquality = 61\n", 189, 189, false},
                      VerifyCase{"SameFingerPoor", "finger = 3\nperson = alice\nquality = 30\n", 158, 158, false},
                      VerifyCase{"OtherFinger", "finger = 6\nperson = alice\nquality = 127\n", 0, 49, false},
                      VerifyCase{"OtherPerson", "finger = 3\nperson = bob\nquality = 127\n", 0, 49, false},
                      VerifyCase{"DefaultPerson", "finger = 3\n", 0, 49, false},
                      VerifyCase{"PartialFingerStillJudgedByScore",
                                 "finger = 3\nperson = alice\nquality = 100\nedges = top,left\n", 228, 228, true}),
    [](const auto& info) { return std::string(info.param.name); });

// pb_verify (the enrolment wizard's quality check) and the card's rule give
// the same score for the same capture.
TEST_F(BiosimTest, RuleAgreesWithPbVerify) {
  Enrolment e = Enrol();
  for (const char* control : {"finger = 3\nperson = alice\nquality = 100\n", "finger = 3\nperson = alice\nquality = 45\n",
                              "finger = 6\nperson = alice\nquality = 100\n", "finger = 3\nperson = bob\nquality = 90\n",
                              "finger = 0\nperson = carol\nquality = 127\n"}) {
    SCOPED_TRACE(control);
    ctl.Set(std::string(control) + "frame_ms = 5\n");
    Enrolment second = Enrol();
    long pbScore = -1;
    ASSERT_EQ(lib.pb_verify(session, second.capture, e.first, e.second, &pbScore), PBB_OK);
    EXPECT_EQ(RuleScore(e.RefBody(), Record(e.prop)), pbScore);
  }
}

// A verification record is bound to the proprietary data it was made with: a
// record for Bob's template does not match Alice's, even of Alice's finger.
TEST_F(BiosimTest, RecordBoundToItsTemplate) {
  Enrolment alice = Enrol();
  ctl.Set("finger = 3\nperson = bob\nframe_ms = 5\n");
  Enrolment bob = Enrol();
  ctl.Set("finger = 3\nperson = alice\nframe_ms = 5\n");
  const Bytes aliceForBob = Record(bob.prop);
  EXPECT_EQ(RuleScore(alice.RefBody(), aliceForBob), 0);
  EXPECT_LT(RuleScore(bob.RefBody(), aliceForBob), 50);  // Bob's template, but Alice's finger
  EXPECT_GE(RuleScore(alice.RefBody(), Record(alice.prop)), 190);
}

TEST_F(BiosimTest, Deterministic) {
  Enrolment a = Enrol();
  Enrolment b = Enrol();
  EXPECT_EQ(a.prop, b.prop);
  EXPECT_EQ(a.ref, b.ref);
  EXPECT_EQ(ToBytes(a.capture), ToBytes(b.capture));
  EXPECT_EQ(Record(a.prop), Record(a.prop));
  // After the library's last close, a new open and another session: the same bytes.
  lib.pb_close_session(session);
  ASSERT_EQ(lib.pb_close(), PBB_OK);
  ASSERT_EQ(lib.pb_open(), PBB_OK);
  ASSERT_EQ(lib.pb_session_from_scardhandle(7, 200, &session), PBB_OK);
  Enrolment c = Enrol();
  EXPECT_EQ(c.prop, a.prop);
  EXPECT_EQ(c.ref, a.ref);
}

// Each enrol purpose puts its level's threshold into the reference's header;
// the body is the same.
TEST_F(BiosimTest, ReferenceHeaderPerPurpose) {
  const struct {
    unsigned long purpose;
    unsigned char threshold;
  } cases[] = {{PBB_PURPOSE_LEVEL1, 0x85}, {PBB_PURPOSE_LEVEL2, 0xA5}, {PBB_PURPOSE_LEVEL3, 0xBE},
               {PBB_PURPOSE_LEVEL4, 0xD3}, {PBB_PURPOSE_LEVEL5, 0xDB}};
  Bytes body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purpose);
    Enrolment e = Enrol(c.purpose);
    ASSERT_EQ(e.ref.size(), 198u);
    const Bytes header(e.ref.begin(), e.ref.begin() + 6);
    EXPECT_EQ(header, (Bytes{0x00, 0x03, 0x01, c.threshold, 0x00, 0x00}));
    if (body.empty()) body = e.RefBody();
    EXPECT_EQ(e.RefBody(), body);
  }
}

// The sensor and match-on-card libraries: enrol from a raw image, convert, and
// make a verification record from another image; the reference body is the one
// the BioMatch enrolment gives for the same finger.
TEST_F(BiosimTest, SensorAndMatchOnCardPath) {
  ASSERT_EQ(lib.pbInitialize(), PB_OK);
  unsigned long size = 0, tsize = 0, len = 0;
  ASSERT_EQ(lib.pbGetRawImageSize(&size), PB_OK);
  ASSERT_EQ(lib.pbGetTemplateSize(&tsize), PB_OK);
  Bytes image(size), host(tsize);
  ASSERT_EQ(lib.pbGetRawImage(image.data(), image.size(), &len), PB_OK);
  ASSERT_EQ(len, size);
  long quality = -1;
  unsigned long hostLen = 0;
  ASSERT_EQ(lib.pbEnroll(image.data(), len, host.data(), host.size(), &hostLen, &quality), PB_OK);
  EXPECT_EQ(quality, 100);
  Bytes ref(300), prop(100);
  unsigned long refLen = 0, propLen = 0;
  ASSERT_EQ(lib.pbMocConvertTempl(host.data(), hostLen, ref.data(), ref.size(), &refLen, prop.data(), prop.size(),
                                  &propLen),
            PB_OK);
  ASSERT_EQ(refLen, 198u);
  ASSERT_EQ(propLen, 48u);
  ref.resize(refLen);
  prop.resize(propLen);
  EXPECT_EQ(Bytes(ref.begin(), ref.begin() + 6), (Bytes{0x00, 0x03, 0x01, 0xB6, 0x00, 0x00}));

  Enrolment e = Enrol();
  EXPECT_EQ(Bytes(ref.begin() + 6, ref.end()), e.RefBody());
  EXPECT_EQ(prop, e.prop);

  Bytes rec(PBB_VERIFICATION_RECORD_SIZE);
  unsigned long recLen = 0;
  ASSERT_EQ(lib.pbMocPreprocess(prop.data(), prop.size(), image.data(), len, rec.data(), rec.size(), &recLen), PB_OK);
  ASSERT_EQ(recLen, static_cast<unsigned long>(PBB_VERIFICATION_RECORD_SIZE));
  EXPECT_EQ(rec, Record(prop));  // the same capture as the BioMatch library's
  EXPECT_EQ(RuleScore(Bytes(ref.begin() + 6, ref.end()), rec), 228);
  EXPECT_EQ(lib.pbClose(), PB_OK);
}

// The matching rule refuses what is not a record or reference of the
// simulator: wrong sizes, a changed byte anywhere in the checked part, nulls.
TEST_F(BiosimTest, RuleRefusesDamagedInput) {
  Enrolment e = Enrol();
  const Bytes body = e.RefBody();
  const Bytes rec = Record(e.prop);
  long score = 0;
  EXPECT_EQ(vexa_biosim_score(nullptr, body.size(), rec.data(), rec.size(), &score), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_score(body.data(), body.size(), nullptr, rec.size(), &score), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_score(body.data(), body.size(), rec.data(), rec.size(), nullptr), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_score(body.data(), body.size() - 1, rec.data(), rec.size(), &score), VEXA_BIOSIM_E_FORMAT);
  EXPECT_EQ(vexa_biosim_score(body.data(), body.size(), rec.data(), rec.size() - 1, &score), VEXA_BIOSIM_E_FORMAT);
  // the whole reference template (with its header) is not a body
  EXPECT_EQ(vexa_biosim_score(e.ref.data(), e.ref.size(), rec.data(), rec.size(), &score), VEXA_BIOSIM_E_FORMAT);
  for (size_t at : {0u, 4u, 8u, 23u, 24u, 55u, 56u, 63u}) {
    SCOPED_TRACE(at);
    Bytes badBody = body, badRec = rec;
    badBody[at] ^= 0x01;
    badRec[at] ^= 0x01;
    EXPECT_EQ(vexa_biosim_score(badBody.data(), badBody.size(), rec.data(), rec.size(), &score), VEXA_BIOSIM_E_FORMAT);
    EXPECT_EQ(vexa_biosim_score(body.data(), body.size(), badRec.data(), badRec.size(), &score), VEXA_BIOSIM_E_FORMAT);
  }
  int passes = 0;
  EXPECT_EQ(vexa_biosim_passes(kLevel3, 3, 255, &passes), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_passes(nullptr, 6, 255, &passes), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_passes(kLevel3, 6, 255, nullptr), VEXA_BIOSIM_E_PARAM);
}

// The "score" key forces pb_verify's answer (for the wizard's resampling
// tests), and leaves the card's rule alone.
TEST_F(BiosimTest, ForcedScore) {
  Enrolment e = Enrol();
  ctl.Set("finger = 3\nperson = alice\nframe_ms = 5\nscore = 50\n");
  Enrolment again = Enrol();
  long score = -1;
  ASSERT_EQ(lib.pb_verify(session, again.capture, e.first, e.second, &score), PBB_OK);
  EXPECT_EQ(score, 50);
  EXPECT_EQ(RuleScore(e.RefBody(), Record(e.prop)), 228);
}

// Records go to bytes and back; the bytes are recognised by their layout.
TEST_F(BiosimTest, RecordsToBytesAndBack) {
  Enrolment e = Enrol();
  const Bytes rec = Record(e.prop);
  for (const Bytes& b : {e.prop, e.ref, ToBytes(e.capture), rec}) {
    pbb_handle h = 0;
    ASSERT_EQ(lib.pb_bir_to_handle(session, b.data(), b.size(), &h), PBB_OK);
    EXPECT_EQ(ToBytes(h), b);
    EXPECT_EQ(lib.pb_free(h), PBB_OK);
    EXPECT_EQ(lib.pb_free(h), PBB_E_HANDLE);
  }
  // Records made from bytes work as the originals.
  pbb_handle first = 0, second = 0, capture = 0;
  const Bytes cap = ToBytes(e.capture);
  ASSERT_EQ(lib.pb_bir_to_handle(session, e.prop.data(), e.prop.size(), &first), PBB_OK);
  ASSERT_EQ(lib.pb_bir_to_handle(session, e.ref.data(), e.ref.size(), &second), PBB_OK);
  ASSERT_EQ(lib.pb_bir_to_handle(session, cap.data(), cap.size(), &capture), PBB_OK);
  long score = -1;
  ASSERT_EQ(lib.pb_verify(session, capture, first, second, &score), PBB_OK);
  EXPECT_EQ(score, 228);
  // Damaged or foreign bytes are refused.
  Bytes bad = e.ref;
  bad[20] ^= 0x40;
  pbb_handle h = 0;
  EXPECT_EQ(lib.pb_bir_to_handle(session, bad.data(), bad.size(), &h), PBB_E_FORMAT);
  const Bytes junk(720, 0xA5);
  EXPECT_EQ(lib.pb_bir_to_handle(session, junk.data(), junk.size(), &h), PBB_E_FORMAT);
  EXPECT_EQ(lib.pb_bir_to_handle(session, junk.data(), 0, &h), PBB_E_FORMAT);
  const Bytes big(PBB_MAX_RECORD_SIZE + 1, 0);
  EXPECT_EQ(lib.pb_bir_to_handle(session, big.data(), big.size(), &h), PBB_E_FORMAT);
  EXPECT_EQ(h, 0u);
}

// Closing a session frees the records it made.
TEST_F(BiosimTest, CloseSessionFreesItsRecords) {
  Enrolment e = Enrol();
  pbb_handle other = 0, kept = 0;
  ASSERT_EQ(lib.pb_session_from_scardhandle(99, 200, &other), PBB_OK);
  ASSERT_EQ(lib.pb_bir_to_handle(other, e.prop.data(), e.prop.size(), &kept), PBB_OK);
  ASSERT_EQ(lib.pb_close_session(session), PBB_OK);
  unsigned long len = 0;
  for (pbb_handle h : {e.first, e.second, e.capture}) EXPECT_EQ(lib.pb_bir_to_bytes(h, nullptr, 0, &len), PBB_E_HANDLE);
  EXPECT_EQ(lib.pb_bir_to_bytes(kept, nullptr, 0, &len), PBB_OK);
  EXPECT_EQ(lib.pb_close_session(session), PBB_E_HANDLE);
  EXPECT_EQ(lib.pb_close_session(other), PBB_OK);
  ASSERT_EQ(lib.pb_session_from_scardhandle(0x1234, 200, &session), PBB_OK);
}


// The rule's enrolment and verification record of a (person, finger) are what
// the simulated sensor makes from the control file, for every purpose, so a
// card personalised with them verifies a finger captured by the sensor.
TEST_F(BiosimTest, RuleEnrolmentEqualsSensorEnrolment) {
  const unsigned long purposes[] = {PBB_PURPOSE_LEVEL1, PBB_PURPOSE_LEVEL2, PBB_PURPOSE_LEVEL3, PBB_PURPOSE_LEVEL4,
                                    PBB_PURPOSE_LEVEL5};
  for (const auto& [person, finger] : {std::pair<const char*, int>{"alice", 3}, {"default", 0}}) {
    ctl.Set(std::string("finger = ") + std::to_string(finger) + "\nperson = " + person + "\nframe_ms = 5\n");
    for (unsigned long purpose : purposes) {
      SCOPED_TRACE(std::string(person) + " purpose " + std::to_string(purpose));
      Enrolment e = Enrol(purpose);
      Bytes ref(198), prop(48);
      ASSERT_EQ(vexa_biosim_enrolment(person, finger, purpose, ref.data(), prop.data()), VEXA_BIOSIM_OK);
      EXPECT_EQ(ref, e.ref);
      EXPECT_EQ(prop, e.prop);
    }
    Enrolment e = Enrol();
    ctl.Set(std::string("finger = ") + std::to_string(finger) + "\nperson = " + person + "\nquality = 77\nframe_ms = 5\n");
    Bytes rec(720);
    ASSERT_EQ(vexa_biosim_verification_record(person, finger, 77, e.prop.data(), e.prop.size(), rec.data()),
              VEXA_BIOSIM_OK);
    EXPECT_EQ(rec, Record(e.prop));
  }
  Bytes ref(198), prop(48), rec(720);
  EXPECT_EQ(vexa_biosim_enrolment(nullptr, 0, PBB_PURPOSE_LEVEL3, ref.data(), prop.data()), VEXA_BIOSIM_OK);
  EXPECT_EQ(vexa_biosim_enrolment("alice", 10, PBB_PURPOSE_LEVEL3, ref.data(), prop.data()), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_enrolment("alice", 3, 0x10004, ref.data(), prop.data()), VEXA_BIOSIM_E_PARAM);
  EXPECT_EQ(vexa_biosim_verification_record("alice", 3, 128, prop.data(), prop.size(), rec.data()),
            VEXA_BIOSIM_E_PARAM);
  prop[0] ^= 1;
  EXPECT_EQ(vexa_biosim_verification_record("alice", 3, 90, prop.data(), prop.size(), rec.data()),
            VEXA_BIOSIM_E_FORMAT);
}

}  // namespace
}  // namespace vexa::biosim::test
