// Slots and tokens over virtual cards in a private pcscd: the slot list with
// and without cards, slot information of a reader whose card went, the token
// information of cards of every card OS version (label, manufacturer, model,
// blank-padded serial, flags that follow the card), no card command for token
// information of an attached card, and slot events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_env.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using p11_frame::Env;
using p11_frame::Field;
using p11_frame::Loaded;
using p11_frame::MsSince;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

namespace {

using Clock = std::chrono::steady_clock;
const std::vector<uint8_t> kAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
// A label with a character outside ASCII (UTF-8 on the card, shown as is).
const std::string kLabel = "Karte \xC3\xBC";

class P11Slots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }

  // Personalises a card image with a built-in profile for the configured
  // application; serial: the card's six serial bytes.
  static std::string Image(const std::string& profile, const std::string& file,
                           const std::vector<uint8_t>& serial = {}) {
    auto p = vexa::vcard::BuiltinProfile(profile);
    p.aid = kAid;
    p.label = kLabel;
    if (!serial.empty()) p.serial = serial;
    const std::string path = s_bed->Dir() + "/" + file;
    vexa::vcard::PersonaliseCard(path, p, {false, false});
    return path;
  }
  static std::string Reader(int i) { return s_bed->ReaderNames()[i]; }

  // The slots with a token, and every slot.
  static std::vector<CK_SLOT_ID> List(CK_FUNCTION_LIST* f, CK_BBOOL present) {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f->C_GetSlotList(present, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }
  // The slot of a reader (its description starts with the reader name).
  static CK_SLOT_ID SlotOf(CK_FUNCTION_LIST* f, const std::string& reader) {
    for (CK_SLOT_ID id : List(f, CK_FALSE)) {
      CK_SLOT_INFO info{};
      if (f->C_GetSlotInfo(id, &info) == CKR_OK && Field(info.slotDescription).rfind(reader, 0) == 0) return id;
    }
    ADD_FAILURE() << "no slot for " << reader;
    return CK_UNAVAILABLE_INFORMATION;
  }

  static inline std::unique_ptr<PcscTestbed> s_bed;
};

const CK_FLAGS kSlotWithToken = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
const CK_FLAGS kSlotEmpty = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct OsRow {
  const char* profile;
  const char* model;
};

// Every card OS version, both directory versions: what a client shows.
TEST_F(P11Slots, TokenInformationOfEveryCardOsVersion) {
  const OsRow rows[] = {
      {"m3-v1", "TavrixM3.00"},    {"m40-v1z", "TavrixM4.00"},  {"m401-v2", "TavrixM4.01"},
      {"m401a-v1", "TavrixM4.01a"}, {"m410-v2z", "TavrixM4.10"}, {"m420-v1", "TavrixM4.20"},
      {"m42b-v2", "TavrixM4.2b"},  {"m440-v2", "TavrixM4.40"},
  };
  const std::vector<uint8_t> serial = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.profile);
    const std::string image = Image(row.profile, std::string(row.profile) + ".img", serial);
    VirtualCard card(*s_bed, Reader(0), image);
    Env env;
    Loaded m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    const auto present = List(m.f, CK_TRUE);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0], SlotOf(m.f, Reader(0)));

    CK_SLOT_INFO slot{};
    ASSERT_EQ(m.f->C_GetSlotInfo(present[0], &slot), CKR_OK);
    EXPECT_EQ(slot.flags, kSlotWithToken);
    EXPECT_EQ(Field(slot.slotDescription), Reader(0) + std::string(64 - Reader(0).size(), ' '));

    card.ClearLog();
    CK_TOKEN_INFO t{};
    ASSERT_EQ(m.f->C_GetTokenInfo(present[0], &t), CKR_OK);
    EXPECT_TRUE(card.Log().empty()) << card.Log().size() << " card commands for the token information";
    EXPECT_EQ(Field(t.label), kLabel + std::string(32 - kLabel.size(), ' '));
    EXPECT_EQ(Field(t.manufacturerID), "Harlund" + std::string(32 - 7, ' '));
    EXPECT_EQ(Field(t.model), row.model + std::string(16 - std::strlen(row.model), ' '));
    // The UID without its first byte, in hexadecimal, blank-padded.
    const std::string sn = Field(t.serialNumber);
    EXPECT_FALSE(HasNul(sn));
    EXPECT_NE(sn.find("123456789ABC"), std::string::npos) << sn;
    EXPECT_EQ(sn.find_first_not_of("0123456789ABCDEF"), sn.find(' ')) << sn;
    EXPECT_EQ(sn.find_last_not_of(' ') + 1, sn.find(' ')) << sn;
    for (CK_FLAGS f : {CKF_RNG, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, CKF_TOKEN_INITIALIZED})
      EXPECT_TRUE(t.flags & f) << std::hex << "flag " << f << " missing from " << t.flags;
    EXPECT_FALSE(t.flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_PROTECTED_AUTHENTICATION_PATH));
    EXPECT_EQ(t.ulMinPinLen, 4u);
    EXPECT_EQ(t.ulMaxPinLen, 8u);
    EXPECT_EQ(t.ulSessionCount, 0u);
    EXPECT_EQ(t.ulMaxSessionCount, 0xFFFFFFu);
    // Asked again: still no card command.
    card.ClearLog();
    CK_TOKEN_INFO again{};
    ASSERT_EQ(m.f->C_GetTokenInfo(present[0], &again), CKR_OK);
    EXPECT_TRUE(card.Log().empty());
    EXPECT_EQ(std::memcmp(&t, &again, sizeof t), 0);
  }
}

// Card labels as a client sees them: UTF-8 as it is, other bytes read as
// Latin-1, cut to 32 bytes without splitting a character, blank-padded; no
// label (only blanks) gives the module's name.
TEST_F(P11Slots, LabelsAreUtf8AndBlankPadded) {
  struct Row {
    const char* profile;
    std::string card;
    std::string shown;
  };
  const std::string a31(31, 'a');
  const Row rows[] = {
      {"m440-v2", "Karte \xC3\xBC", "Karte \xC3\xBC"},
      {"m410-v1", "Karte \xFC", "Karte \xC3\xBC"},
      {"m410-v1", a31 + "\xE9", a31},  // 33 bytes as UTF-8: the last character does not fit
      {"m420-v2", "   ", "Tavrix_PKCS11"},  // only blanks: no label
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.profile + (" label " + row.card));
    auto p = vexa::vcard::BuiltinProfile(row.profile);
    p.aid = kAid;
    p.label = row.card;
    const std::string image = s_bed->Dir() + "/label.img";
    vexa::vcard::PersonaliseCard(image, p, {false, false});
    VirtualCard card(*s_bed, Reader(0), image);
    Env env;
    Loaded m;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO t{};
    ASSERT_EQ(m.f->C_GetTokenInfo(SlotOf(m.f, Reader(0)), &t), CKR_OK);
    EXPECT_EQ(Field(t.label), row.shown + std::string(32 - row.shown.size(), ' '));
    ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
  }
}

TEST_F(P11Slots, ListsEveryReaderAndOnlyThoseWithACard) {
  VirtualCard card(*s_bed, Reader(1), Image("m440-v2", "list.img"));
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  // Too short a list: the count needed, and the list untouched beyond it.
  CK_SLOT_ID ids[3] = {77, 77, 77};
  n = 1;
  EXPECT_EQ(m.f->C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  n = 3;
  ASSERT_EQ(m.f->C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ids[2], 77u);
  EXPECT_NE(ids[0], ids[1]);

  const CK_SLOT_ID withCard = SlotOf(m.f, Reader(1));
  const CK_SLOT_ID empty = SlotOf(m.f, Reader(0));
  EXPECT_EQ(List(m.f, CK_TRUE), std::vector<CK_SLOT_ID>{withCard});
  CK_SLOT_ID one[1] = {77};
  n = 0;
  EXPECT_EQ(m.f->C_GetSlotList(CK_TRUE, one, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(one[0], 77u);

  CK_SLOT_INFO info{};
  ASSERT_EQ(m.f->C_GetSlotInfo(empty, &info), CKR_OK);
  EXPECT_EQ(info.flags, kSlotEmpty);
  CK_TOKEN_INFO t{};
  EXPECT_EQ(m.f->C_GetTokenInfo(empty, &t), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(m.f->C_GetTokenInfo(withCard, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m.f->C_GetSlotInfo(withCard, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m.f->C_GetSlotInfo(200, &info), CKR_SLOT_ID_INVALID);
}

// A card taken out and put back: the slot stays known and says whether the
// token is there; the token information follows the card.
TEST_F(P11Slots, CardRemovedAndPutBack) {
  VirtualCard card(*s_bed, Reader(0), Image("m410-v1", "removed.img"));
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID id = SlotOf(m.f, Reader(0));
  CK_TOKEN_INFO before{};
  ASSERT_EQ(m.f->C_GetTokenInfo(id, &before), CKR_OK);
  card.Remove();
  CK_SLOT_INFO info{};
  EXPECT_TRUE(p11_frame::WaitFor([&] {
    return m.f->C_GetSlotInfo(id, &info) == CKR_OK && info.flags == kSlotEmpty;
  })) << std::hex << info.flags;
  CK_TOKEN_INFO t{};
  EXPECT_EQ(m.f->C_GetTokenInfo(id, &t), CKR_TOKEN_NOT_PRESENT);
  EXPECT_TRUE(List(m.f, CK_TRUE).empty());
  card.Insert();
  EXPECT_TRUE(p11_frame::WaitFor([&] { return m.f->C_GetTokenInfo(id, &t) == CKR_OK; }));
  EXPECT_EQ(Field(t.serialNumber), Field(before.serialNumber));
  EXPECT_EQ(Field(t.label), Field(before.label));
  ASSERT_EQ(m.f->C_GetSlotInfo(id, &info), CKR_OK);
  EXPECT_EQ(info.flags, kSlotWithToken);
}

// The user PIN flags follow the card's answers to this module's logins.
TEST_F(P11Slots, UserPinFlagsFollowTheCardsCounter) {
  VirtualCard card(*s_bed, Reader(0), Image("m440-v2", "pinflags.img"));
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID id = SlotOf(m.f, Reader(0));
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(m.f->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  const CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  struct Step {
    const char* pin;
    CK_RV rv;
    CK_FLAGS flags;
  };
  const Step steps[] = {
      {"11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"12345678", CKR_OK, 0},  // a success: the card's counter is full again
      {"11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"22222222", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"33333333", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
      {"12345678", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.pin);
    const std::string pin = st.pin;
    EXPECT_EQ(m.f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size()),
              st.rv);
    if (st.rv == CKR_OK) {
      EXPECT_EQ(m.f->C_Logout(h), CKR_OK);
    }
    CK_TOKEN_INFO t{};
    ASSERT_EQ(m.f->C_GetTokenInfo(id, &t), CKR_OK);
    EXPECT_EQ(t.flags & kPinFlags, st.flags) << std::hex << t.flags;
    EXPECT_EQ(t.ulSessionCount, 1u);
    EXPECT_EQ(t.ulRwSessionCount, 0u);
  }
}

// C_Finalize ends every session and login; the next C_Initialize starts
// with none, and the slot table is built again.
TEST_F(P11Slots, FinalizeDropsSessionsAndLogins) {
  VirtualCard card(*s_bed, Reader(0), Image("m420-v2", "finalize.img"));
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID id = SlotOf(m.f, Reader(0));
  CK_SESSION_HANDLE ro = 0, rw = 0;
  ASSERT_EQ(m.f->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  ASSERT_EQ(m.f->C_OpenSession(id, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  std::string pin = "12345678";
  ASSERT_EQ(m.f->C_Login(rw, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), CKR_OK);
  CK_TOKEN_INFO t{};
  ASSERT_EQ(m.f->C_GetTokenInfo(id, &t), CKR_OK);
  EXPECT_EQ(t.ulSessionCount, 2u);
  EXPECT_EQ(t.ulRwSessionCount, 1u);

  ASSERT_EQ(m.f->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_INFO si{};
  EXPECT_EQ(m.f->C_GetSessionInfo(rw, &si), CKR_SESSION_HANDLE_INVALID);
  // Slots are unknown until listed again.
  EXPECT_EQ(m.f->C_GetTokenInfo(id, &t), CKR_SLOT_ID_INVALID);
  ASSERT_EQ(SlotOf(m.f, Reader(0)), id);
  ASSERT_EQ(m.f->C_GetTokenInfo(id, &t), CKR_OK);
  EXPECT_EQ(t.ulSessionCount, 0u);
  CK_SESSION_HANDLE again = 0;
  ASSERT_EQ(m.f->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_OK);
  EXPECT_NE(again, ro);
  EXPECT_NE(again, rw);
  ASSERT_EQ(m.f->C_GetSessionInfo(again, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RO_PUBLIC_SESSION);
}

TEST_F(P11Slots, SlotEventsOfInsertionAndRemoval) {
  const std::string image = Image("m440-v2", "events.img");
  Env env;
  Loaded m;
  ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
  const CK_SLOT_ID id = SlotOf(m.f, Reader(0));
  CK_SLOT_ID got = 99;
  EXPECT_EQ(m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &got, nullptr), CKR_NO_EVENT);
  // A blocked wait ends with the insertion.
  std::atomic<bool> done{false};
  CK_RV rv = CKR_GENERAL_ERROR;
  std::thread waiter([&] {
    rv = m.f->C_WaitForSlotEvent(0, &got, nullptr);
    done = true;
  });
  std::unique_ptr<VirtualCard> card;
  card = std::make_unique<VirtualCard>(*s_bed, Reader(0), image);
  EXPECT_TRUE(p11_frame::WaitFor([&] { return done.load(); }, 10000));
  waiter.join();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(got, id);
  // An event that came while nobody waited is there for the next poll, at once.
  card->Remove();
  got = 99;
  CK_RV polled = CKR_NO_EVENT;
  EXPECT_TRUE(p11_frame::WaitFor([&] {
    const auto start = Clock::now();
    polled = m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &got, nullptr);
    EXPECT_LT(MsSince(start), 50);
    return polled == CKR_OK;
  }));
  EXPECT_EQ(got, id);
}

}  // namespace
