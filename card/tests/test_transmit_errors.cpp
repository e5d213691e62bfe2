// Transmission errors in the middle of a command sequence, over the fake PC/SC
// table: a communication error, a removed card (as a PC/SC error and as an
// answer of no bytes) and an answer too short for a status word. Every
// sequence of the command classes (version detection, package loading,
// channels, secure messaging with its GET CHALLENGE, chained VERIFY, READ and
// UPDATE BINARY in steps, the administration sequences that toggle the phase)
// is run once without failure to count its commands, then once for every
// command it sends, with that command failing: the sequence must return that
// error and send nothing after it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_tavrix_fake.h"
#include "vexa/card/card_result.h"
#include "vexa/card/tavrix_m3.h"
#include "vexa/card/tavrix_m410.h"

using namespace vexa::card::test;
using vexa::card::IsCardStatus;
using vexa::card::IsLibraryError;
using vexa::card::IsPcscError;
using vexa::card::IsSuccess;
using vexa::card::IsTransmitError;

namespace {

constexpr const char* kReader = "Fake Reader 00 00";

// ---- the result convention itself ----

static_assert(IsSuccess(0) && !IsSuccess(0x9000));
static_assert(IsCardStatus(0x63C2) && IsCardStatus(0x6A82) && !IsCardStatus(0));
static_assert(IsPcscError(SCARD_F_COMM_ERROR) && IsPcscError(SCARD_W_REMOVED_CARD));
static_assert(IsPcscError(static_cast<LONG>(static_cast<std::int32_t>(0x80100013u))));
static_assert(!IsCardStatus(SCARD_F_COMM_ERROR) && !IsCardStatus(SCARD_W_REMOVED_CARD));
static_assert(IsTransmitError(SCARD_F_COMM_ERROR) && IsTransmitError(SCARD_E_NO_MEMORY));
static_assert(IsTransmitError(CARD_ERR_TOO_LONG) && IsLibraryError(CARD_ERR_TOO_LONG));
static_assert(!IsTransmitError(0) && !IsTransmitError(0x6982) && !IsPcscError(0x6982));
static_assert(!IsLibraryError(SCARD_F_COMM_ERROR) && !IsPcscError(CARD_ERR_VERSION));

TEST(CardResult, PcscErrorsArePositiveHereAndStillTransmissionErrors) {
  // The fault this convention mends: a 64-bit LONG makes 0x80100013 positive.
  if (sizeof(LONG) == 8) {
    EXPECT_GT(SCARD_F_COMM_ERROR, 0);
  }
  for (LONG rc : {SCARD_F_COMM_ERROR, SCARD_W_REMOVED_CARD, SCARD_E_INVALID_HANDLE,
                  SCARD_E_NO_SMARTCARD, SCARD_F_UNKNOWN_ERROR, SCARD_E_INSUFFICIENT_BUFFER}) {
    EXPECT_TRUE(IsPcscError(rc)) << std::hex << rc;
    EXPECT_TRUE(IsTransmitError(rc)) << std::hex << rc;
    EXPECT_FALSE(IsCardStatus(rc)) << std::hex << rc;
  }
}

// ---- how the failing command fails ----

enum class Failure {
  kCommError,    // Transmit fails with SCARD_F_COMM_ERROR (also when repeated)
  kRemovedRc,    // Transmit fails with SCARD_W_REMOVED_CARD (also when repeated)
  kEmptyAnswer,  // the card answers no bytes while it stays in the reader
  kPulled,       // the card is pulled: no bytes, and the reader reports it gone
  kOneByte,      // the card answers a single byte
};

struct FailureCase {
  Failure how;
  const char* name;
  LONG expected;
};

const FailureCase kFailures[] = {
    {Failure::kCommError, "communication error", SCARD_F_COMM_ERROR},
    {Failure::kRemovedRc, "removed card", SCARD_W_REMOVED_CARD},
    {Failure::kEmptyAnswer, "answer of no bytes", SCARD_F_COMM_ERROR},
    {Failure::kPulled, "card pulled (answer of no bytes)", SCARD_W_REMOVED_CARD},
    {Failure::kOneByte, "answer of one byte", SCARD_F_COMM_ERROR},
};

// A connected command object over a scripted card, whose n-th command (1 = the
// first) fails as asked; n = 0 fails nothing.
template <class Card>
struct Rig {
  FakePcsc pcsc;
  ScriptedCard card;
  Card obj;
  int answered = 0;  // commands that reached the card

  Rig(BYTE lifeCycle, Failure how, int failAt) {
    card.lifeCycle = lifeCycle;
    // READ BINARY gets what it asks for (a protected one, which carries no Le
    // in clear, gets 250 bytes); the data are zeros, so a length prefix reads 0.
    card.handler = [](const Bytes& c) -> Bytes {
      if (c.size() < 4 || c[1] != 0xB0) return {};
      Bytes r((c[0] & 0x0C) != 0 ? 250 : (c.size() == 5 ? c[4] : 0), 0x00);
      r.push_back(0x90);
      r.push_back(0x00);
      return r;
    };
    pcsc.AddReader(kReader, true);
    if (failAt > 0 && (how == Failure::kCommError || how == Failure::kRemovedRc)) {
      // failAt - 1 calls pass, then every call fails (the session repeats a
      // failed transmission once; later commands must not come at all).
      std::deque<LONG> script(static_cast<std::size_t>(failAt - 1), SCARD_S_SUCCESS);
      const LONG rc = how == Failure::kCommError ? SCARD_F_COMM_ERROR : SCARD_W_REMOVED_CARD;
      script.insert(script.end(), 64, rc);
      pcsc.ScriptTransmit(script);
    }
    pcsc.SetCardFn([this, how, failAt](const Bytes& c) -> Bytes {
      ++answered;
      if (failAt > 0 && answered >= failAt &&
          (how == Failure::kEmptyAnswer || how == Failure::kPulled || how == Failure::kOneByte)) {
        if (how == Failure::kPulled) pcsc.SetCard(kReader, false);
        return how == Failure::kOneByte ? Bytes{0x90} : Bytes{};
      }
      return card.Answer(c);
    });
    EXPECT_TRUE(obj.InitRM());
    EXPECT_EQ(obj.Connect(kReader), SCARD_S_SUCCESS);
  }
};

// A sequence under test: what it calls, the class it runs on, the life-cycle
// byte the card reports (some sequences toggle the phase around the command).
struct Sequence {
  const char* name;
  BYTE lifeCycle;
  std::function<LONG(CTavrixM410&)> m4;  // one of the two is set
  std::function<LONG(CTavrixM3&)> m3;
};

const SMFLAGS kSM{1, 1};
const BYTE kKey1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const BYTE kKey2[8] = {8, 7, 6, 5, 4, 3, 2, 1};
const BYTE kFid[2] = {0x3F, 0x01};

std::vector<Sequence> Sequences() {
  std::vector<Sequence> s;
  auto m4 = [&](const char* name, BYTE lc, std::function<LONG(CTavrixM410&)> f) {
    s.push_back({name, lc, std::move(f), nullptr});
  };
  auto m3 = [&](const char* name, BYTE lc, std::function<LONG(CTavrixM3&)> f) {
    s.push_back({name, lc, nullptr, std::move(f)});
  };
  // Version detection: every check returns the error of its query.
  m4("IsM3", 0x20, [](CTavrixM410& o) { return o.IsM3(); });
  m4("IsM4", 0x20, [](CTavrixM410& o) { return o.IsM4(); });
  m4("IsM401", 0x20, [](CTavrixM410& o) { return o.IsM401(); });
  m4("IsM401a", 0x20, [](CTavrixM410& o) { return o.IsM401a(); });
  m4("IsM410", 0x20, [](CTavrixM410& o) { return o.IsM410(); });
  m4("IsM420", 0x20, [](CTavrixM410& o) { return o.IsM420(); });
  m4("IsM42b", 0x20, [](CTavrixM410& o) { return o.IsM42b(); });
  m4("IsM440", 0x20, [](CTavrixM410& o) { return o.IsM440(); });
  m4("M420_32_64", 0x20, [](CTavrixM410& o) {
    DWORD kb = 0;
    const LONG rc = o.M420_32_64(&kb);
    return rc == 1 ? 0 : rc;
  });
  // Packages and channels.
  m4("LoadGenKey", 0x20, [](CTavrixM410& o) { return o.LoadGenKey(); });
  m4("ManageChannelPackage", 0x20, [](CTavrixM410& o) { return o.ManageChannelPackage(); });
  m4("cmdLOAD_EXECUTABLE", 0x20, [](CTavrixM410& o) {
    const BYTE data[2] = {0x01, 0x02};
    return o.cmdLOAD_EXECUTABLE(data, 2, 0x00, 0x00);
  });
  m4("GetPackages", 0x20, [](CTavrixM410& o) {
    PACKAGE p[8];
    DWORD n = 8;
    return o.GetPackages(p, &n);
  });
  m4("OpenChannel then CloseChannel", 0x20, [](CTavrixM410& o) {
    BYTE ch = 1;
    const LONG rc = o.OpenChannel(&ch);
    return rc != 0 ? rc : o.CloseChannel(ch);
  });
  // Secure messaging: UID for the key, GET CHALLENGE, then the command.
  m4("protected VERIFY", 0x20, [](CTavrixM410& o) {
    const BYTE pin[6] = {'1', '2', '3', '4', '5', '6'};
    return o.cmdVERIFY(0x01, pin, 6, &kSM);
  });
  m4("protected READ BINARY in steps", 0x20, [](CTavrixM410& o) {
    BYTE buf[300];
    DWORD n = 250;
    return o.cmdREAD_BINARY(buf, &n, &kSM);
  });
  m4("protected chained VERIFY", 0x20, [](CTavrixM410& o) {
    const Bytes data = Seq(150);
    return o.cmdVERIFYex(0x01, data.data(), static_cast<DWORD>(data.size()), &kSM);
  });
  // Plain multi-command sequences.
  m4("chained VERIFY", 0x20, [](CTavrixM410& o) {
    const Bytes data = Seq(250);
    return o.cmdVERIFYex(0x01, data.data(), static_cast<DWORD>(data.size()), nullptr);
  });
  m4("READ BINARY in steps", 0x20, [](CTavrixM410& o) {
    BYTE buf[300];
    DWORD n = 250;
    return o.cmdREAD_BINARY(buf, &n, nullptr);
  });
  m4("UPDATE BINARY in steps", 0x20, [](CTavrixM410& o) {
    const Bytes data = Seq(300);
    return o.cmdUPDATE_BINARY(data.data(), static_cast<DWORD>(data.size()), nullptr);
  });
  m4("ReadBinaryFile", 0x20, [](CTavrixM410& o) {
    BYTE buf[64];
    DWORD n = sizeof buf;
    return o.ReadBinaryFile(buf, &n, nullptr);
  });
  m4("GET CHALLENGE of 500 bytes", 0x20, [](CTavrixM410& o) {
    BYTE buf[500];
    long n = 500;
    return o.cmdGETCHALLENGE(buf, &n);
  });
  m4("signature (MSE, MSE, PSO)", 0x20, [](CTavrixM410& o) {
    const Bytes hash = Seq(35);
    BYTE out[256];
    DWORD n = sizeof out;
    return o.cmdPSO_CDS(0x01, 0x02, hash.data(), 35, out, &n);
  });
  m4("private key halves", 0x10, [](CTavrixM410& o) {
    return o.CTavrixM4::Create_Kpri(0x02, 0x12, 4, FALSE, nullptr, nullptr);
  });
  m4("CRT key parts", 0x10, [](CTavrixM410& o) { return o.Create_KpriRSA2(0x03, 0x10, 256, FALSE); });
  m4("public key test object", 0x20, [](CTavrixM410& o) {
    const BYTE mod[4] = {1, 2, 3, 4};
    const BYTE exp[3] = {1, 0, 1};
    return o.Create_Kpub_TestObj(0x01, mod, 4, exp, 3, nullptr, nullptr, nullptr);
  });
  m4("DELETE FILE with phase", 0x10, [](CTavrixM410& o) { return o.cmdDELETE_FILE(kFid); });
  m4("RESET SECURITY STATUS with phase", 0x10,
     [](CTavrixM410& o) { return o.cmdRESET_SECURITY_STATUS(nullptr); });
  m4("RESET RETRY COUNTER with phase", 0x10,
     [](CTavrixM410& o) { return o.cmdRESET_RETRY_COUNTER(0x01, nullptr); });
  m4("ERASE with keys", 0x10, [](CTavrixM410& o) { return o.cmdERASE_FILE(kKey1, kKey2); });
  m4("FORMAT", 0x34, [](CTavrixM410& o) { return o.cmdFORMAT(); });
  m4("CHANGE KEY", 0x34, [](CTavrixM410& o) {
    const LONG rc = o.cmdCHANGE_KEY(kKey1, kKey2, kKey2, kKey1, 0x01);
    return rc == 0x9000 ? 0 : rc;  // this command reports success as 9000
  });
  m4("key pair generation", 0x10, [](CTavrixM410& o) { return o.cmdGENERATE_KEY_PAIR(kFid, 0x02); });
  m4("match-on-card VERIFY in eight parts", 0x20, [](CTavrixM410& o) {
    const Bytes record = Seq(720);
    return o.cmdVERIFYSMOC(0x01, record);
  });
  m4("decipher (MSE, MSE, PSO)", 0x20, [](CTavrixM410& o) {
    const Bytes data = Seq(16);
    BYTE out[256];
    WORD n = sizeof out;
    return o.cmdPSO_DEC(0x01, 0x02, data.data(), 16, out, &n);
  });
  m4("encipher (MSE, MSE, PSO)", 0x20, [](CTavrixM410& o) {
    const Bytes data = Seq(16);
    BYTE out[256];
    DWORD n = sizeof out;
    return o.cmdPSO_ENC(0x01, 0x02, data.data(), 16, out, &n);
  });
  m4("WriteBinaryFile in steps", 0x20, [](CTavrixM410& o) {
    const Bytes data = Seq(300);
    return o.WriteBinaryFile(data.data(), static_cast<DWORD>(data.size()), nullptr);
  });
  m4("ReadBinaryEx in steps", 0x20, [](CTavrixM410& o) {
    BYTE buf[300];
    DWORD n = sizeof buf;
    return o.ReadBinaryEx(buf, &n, nullptr);
  });
  m4("CRT key with five parts", 0x10, [](CTavrixM410& o) {
    const Bytes c = Seq(64);
    return o.Create_KpriRSA2Full(0x03, 0x10, 1024, c.data(), 64, c.data(), 64, c.data(), 64,
                                 c.data(), 64, c.data(), 64, FALSE, nullptr, nullptr, nullptr);
  });
  m4("ERASE with the built-in keys", 0x10, [](CTavrixM410& o) { return o.cmdERASE_FILE(); });
  m4("ERASE with installed keys", 0x10, [](CTavrixM410& o) {
    o.initializeKeysSM(kKey1, kKey2, kKey1);
    return o.EraseFilesM4_2();
  });
  // The M3 command class.
  m3("M3 READ BINARY in steps", 0x20, [](CTavrixM3& o) {
    BYTE buf[600];
    DWORD n = 600;
    return o.ReadBinary(buf, &n);
  });
  m3("M3 UPDATE BINARY in steps", 0x20, [](CTavrixM3& o) {
    const Bytes data = Seq(600);
    return o.UpdateBinary(data.data(), static_cast<DWORD>(data.size()));
  });
  m3("M3 ReadBinaryFile", 0x20, [](CTavrixM3& o) {
    BYTE buf[64];
    DWORD n = sizeof buf;
    return o.ReadBinaryFile(buf, &n);
  });
  m3("M3 ReadBinaryEx in steps", 0x20, [](CTavrixM3& o) {
    BYTE buf[600];
    DWORD n = sizeof buf;
    return o.ReadBinaryEx(buf, &n);
  });
  m3("M3 WriteBinaryFile in steps", 0x20, [](CTavrixM3& o) {
    const Bytes data = Seq(600);
    return o.WriteBinaryFile(data.data(), static_cast<DWORD>(data.size()));
  });
  m3("M3 RESET RETRY COUNTER with phase", 0x10, [](CTavrixM3& o) { return o.ResetRetryCounter(0x01); });
  m3("M3 DeleteFile with phase", 0x10, [](CTavrixM3& o) { return o.DeleteFileA(kFid); });
  m3("M3 CreateFile with phase", 0x10,
     [](CTavrixM3& o) { return o.CreateFileA(0x0100, kFid, 0x01, nullptr); });
  m3("M3 3DES (MSE, PSO)", 0x20, [](CTavrixM3& o) {
    const Bytes data = Seq(16);
    BYTE out[64];
    DWORD n = sizeof out;
    return o.Apply3Des(0, 0x01, data.data(), 16, out, &n);
  });
  return s;
}

struct Outcome {
  LONG rc = 0;
  int answered = 0;     // commands that reached the card
  int transmitted = 0;  // Transmit calls
};

template <class Card>
Outcome RunOn(const std::function<LONG(Card&)>& f, BYTE lifeCycle, Failure how, int failAt) {
  Rig<Card> rig(lifeCycle, how, failAt);
  Outcome o;
  o.rc = f(rig.obj);
  o.answered = rig.answered;
  o.transmitted = rig.pcsc.TransmitCalls();
  return o;
}

Outcome RunSequence(const Sequence& s, Failure how, int failAt) {
  if (s.m4) return RunOn<CTavrixM410>(s.m4, s.lifeCycle, how, failAt);
  return RunOn<CTavrixM3>(s.m3, s.lifeCycle, how, failAt);
}

TEST(TransmitErrors, EverySequenceStopsAtTheFirstFailedCommandWithItsError) {
  for (const Sequence& s : Sequences()) {
    SCOPED_TRACE(s.name);
    const Outcome clean = RunSequence(s, Failure::kCommError, 0);
    // On a willing card: 0, or the value a query answers (1 for "this version").
    EXPECT_TRUE(clean.rc == 0 || clean.rc == 1) << std::hex << "0x" << clean.rc;
    EXPECT_GE(clean.answered, 1);
    if (clean.rc != 0 && clean.rc != 1) continue;
    for (const FailureCase& fc : kFailures) {
      SCOPED_TRACE(fc.name);
      for (int k = 1; k <= clean.answered; ++k) {
        SCOPED_TRACE("failing command " + std::to_string(k) + " of " +
                     std::to_string(clean.answered));
        const Outcome o = RunSequence(s, fc.how, k);
        EXPECT_EQ(o.rc, fc.expected) << std::hex << "0x" << o.rc;
        if (fc.how == Failure::kCommError || fc.how == Failure::kRemovedRc) {
          // k - 1 commands answered, the k-th tried twice (one repetition), no more.
          EXPECT_EQ(o.answered, k - 1);
          EXPECT_EQ(o.transmitted, k + 1);
        } else {
          EXPECT_EQ(o.answered, k);
          EXPECT_EQ(o.transmitted, k);
        }
      }
    }
  }
}

// The named faults, on their own: version detection after a communication
// error answers the error, not "another version".
TEST(TransmitErrors, VersionCheckAfterACommunicationErrorIsTheErrorNotAnotherVersion) {
  Rig<CTavrixM410> rig(0x20, Failure::kCommError, 1);
  EXPECT_EQ(rig.obj.IsM410(), SCARD_F_COMM_ERROR);
  // A status word to the version query still means "not this version".
  Rig<CTavrixM410> refused(0x20, Failure::kCommError, 0);
  refused.card.handler = nullptr;
  refused.pcsc.SetCardFn([](const Bytes&) { return Bytes{0x6D, 0x00}; });
  EXPECT_EQ(refused.obj.IsM410(), 0);
  EXPECT_EQ(refused.obj.IsM4(), 0x6D00);
}

TEST(TransmitErrors, ChannelPackageGoesOnAfterAStatusWordButNotAfterARemovedCard) {
  // A status word to a part does not stop the channel package (the card may
  // already hold the file); a removed card does, at once.
  Rig<CTavrixM410> status(0x20, Failure::kCommError, 0);
  int n = 0;
  status.card.handler = [&](const Bytes&) -> Bytes {
    return ++n == 2 ? Bytes{0x6A, 0x89} : Bytes{};
  };
  const LONG rc = status.obj.ManageChannelPackage();
  EXPECT_EQ(rc, 0);
  EXPECT_GT(status.answered, 3);

  Rig<CTavrixM410> removed(0x20, Failure::kPulled, 2);
  EXPECT_EQ(removed.obj.ManageChannelPackage(), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(removed.answered, 2);
}

}  // namespace
