// C_InitToken through the module against virtual cards: a card in its factory
// state (PUK = factory SO PIN, user PIN = transport PIN) gets the officer's PIN
// and keeps the transport PIN until the officer's C_InitPIN; an initialised
// card is reset with its PUK, and a wrong one costs one try; the factory PIN
// comes from the registry when set there; refusals change nothing on the card;
// and neither factory value reaches a trace file.
#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "session_card.h"
#include "vexa/platform/factory_pins.h"

namespace {

using p11_card::Count;
using p11_card::Hex;
using p11_card::kPuk;
using p11_card::kVerifyAny;
using p11_card::Profile;
using p11_card::ReadImagePin;

const std::string kFactory(std::begin(vexa::kFactorySoPin), std::end(vexa::kFactorySoPin));
const std::string kTransport(std::begin(vexa::kTransportPin), std::end(vexa::kTransportPin));

// A profile as the card leaves the factory.
vexa::vcard::CardProfile FactoryProfile(const std::string& name, const std::string& soPin = kFactory) {
  auto p = Profile(name);
  p.userPin = vexa::SecureBytes(kTransport.begin(), kTransport.end());
  p.puk = vexa::SecureBytes(soPin.begin(), soPin.end());
  return p;
}

// A label field: text blank-padded to 32 bytes.
std::vector<CK_UTF8CHAR> Label(const std::string& text) {
  std::vector<CK_UTF8CHAR> l(32, ' ');
  std::copy(text.begin(), text.end(), l.begin());
  return l;
}

class P11InitToken : public p11_card::CardCase {
 protected:
  CK_RV Init(const std::string& soPin, const std::string& label = "Fresh token") {
    auto l = Label(label);
    return module->f->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(soPin.data())),
                                  soPin.size(), l.data());
  }
};

struct FactoryCase {
  const char* what;
  const char* profile;
  std::string factoryPuk;    // the PUK the card leaves the factory with
  std::string registryLine;  // replaces the built-in factory SO PIN
};

void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.what; }

class P11FactoryCard : public P11InitToken, public ::testing::WithParamInterface<FactoryCase> {
 protected:
  void SetUp() override {
    registryExtra = GetParam().registryLine;
    P11InitToken::SetUp();
  }
};

TEST_P(P11FactoryCard, GetsTheOfficersPinAndKeepsTheTransportPinUntilInitPin) {
  Start(FactoryProfile(GetParam().profile, GetParam().factoryPuk));
  ASSERT_EQ(Init("13572468"), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x12).valueHex, Hex("13572468"));
  EXPECT_EQ(ReadImagePin(image, 0x12).left, 3);
  EXPECT_EQ(ReadImagePin(image, 0x10).valueHex, Hex(kTransport));

  const CK_SESSION_HANDLE h = Open();
  card->ClearLog();
  EXPECT_EQ(module->Login(h, CKU_USER, kTransport), CKR_USER_PIN_NOT_INITIALIZED);
  EXPECT_EQ(Count(*card, kVerifyAny), 0);
  ASSERT_EQ(module->Login(h, CKU_SO, "13572468"), CKR_OK);
  ASSERT_EQ(module->InitPin(h, "24682468"), CKR_OK);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  EXPECT_EQ(module->Login(h, CKU_USER, "24682468"), CKR_OK);
  EXPECT_EQ(module->State(h), CKS_RW_USER_FUNCTIONS);
  module.reset();

  const std::string traces = p11_card::AllTraces(*dir);
  ASSERT_NE(traces.find("IN  -> C_InitToken"), std::string::npos);
  for (const std::string& secret : {GetParam().factoryPuk, kTransport, std::string("13572468"), std::string("24682468"),
                                    Hex(GetParam().factoryPuk), Hex(kTransport)})
    EXPECT_EQ(traces.find(secret), std::string::npos) << Hex(secret);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, P11FactoryCard,
    ::testing::Values(FactoryCase{"version1", "m410-v1", kFactory, ""},
                      FactoryCase{"registry", "m410-v1", "9090123412", "\"FactorySOPIN\"=\"9090123412\"\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(P11InitToken, AnInitialisedCardIsResetWithItsPukAndAWrongOneCostsOneTry) {
  Start(Profile("m440-v2"));
  card->ClearLog();
  EXPECT_EQ(Init("00000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(ReadImagePin(image, 0x12).left, 2);
  EXPECT_EQ(Count(*card, kVerifyAny), 1);
  EXPECT_EQ(ReadImagePin(image, 0x10).valueHex, Hex(p11_card::kUserPin)) << "the user PIN untouched";

  ASSERT_EQ(Init(kPuk, "Relabelled  and more"), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x12).left, 3);
  EXPECT_EQ(ReadImagePin(image, 0x10).valueHex, Hex(kTransport));
  CK_TOKEN_INFO info{};
  ASSERT_EQ(module->f->C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), sizeof info.label),
            std::string(reinterpret_cast<const char*>(Label("Relabelled").data()), 32))
      << "the label up to its first two blanks";
  const CK_SESSION_HANDLE h = Open();
  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
  card->Insert();
  ASSERT_TRUE(WaitForToken());
  ASSERT_EQ(module->f->C_GetTokenInfo(slot, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), sizeof info.label),
            std::string(reinterpret_cast<const char*>(Label("Relabelled").data()), 32))
      << "written to the card";
}

// A version-1 card keeps the label as given (all 32 bytes) and marks its user
// PIN as not set until the officer's C_InitPIN; the token flags follow.
TEST_F(P11InitToken, AVersion1CardShowsItsUserPinNotSetUntilInitPin) {
  Start(Profile("m410-v1"));
  ASSERT_EQ(Init(kPuk, "Relabelled  and more"), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x12).valueHex, Hex(kPuk));
  EXPECT_EQ(ReadImagePin(image, 0x12).left, 3);
  EXPECT_EQ(ReadImagePin(image, 0x10).valueHex, Hex(kTransport));
  auto tokenFlags = [&] {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module->f->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), sizeof info.label),
              std::string(reinterpret_cast<const char*>(Label("Relabelled  and more").data()), 32));
    return info.flags;
  };
  EXPECT_EQ(tokenFlags() & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED), CKF_TOKEN_INITIALIZED);
  const CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(module->Login(h, CKU_USER, kTransport), CKR_USER_PIN_NOT_INITIALIZED);
  ASSERT_EQ(module->Login(h, CKU_SO, kPuk), CKR_OK);
  ASSERT_EQ(module->InitPin(h, "24682468"), CKR_OK);
  EXPECT_EQ(tokenFlags() & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
            CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  EXPECT_EQ(module->Login(h, CKU_USER, "24682468"), CKR_OK);
  // All of it was written to the card: the card read again shows the same.
  ASSERT_NO_FATAL_FAILURE(RemoveCard(h));
  card->Insert();
  ASSERT_TRUE(WaitForToken());
  EXPECT_EQ(tokenFlags() & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
            CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
}

TEST_F(P11InitToken, RefusalsChangeNothingOnTheCard) {
  Start(FactoryProfile("m410-v1"));
  const CK_SLOT_ID empty = module->SlotOf(otherReader);
  auto label = Label("x");
  CK_UTF8CHAR pin[] = "13572468";
  CK_UTF8CHAR longPin[] = "135724680";
  struct Case {
    const char* what;
    CK_SLOT_ID slot;
    CK_UTF8CHAR* pin;
    CK_ULONG len;
    CK_UTF8CHAR* label;
    CK_RV rv;
  };
  const Case cases[] = {
      {"unknown slot", 0x7777, pin, 8, label.data(), CKR_SLOT_ID_INVALID},
      {"no PIN", slot, nullptr, 8, label.data(), CKR_ARGUMENTS_BAD},
      {"empty PIN", slot, pin, 0, label.data(), CKR_ARGUMENTS_BAD},
      {"PIN longer than the PUK allows", slot, longPin, 9, label.data(), CKR_PIN_LEN_RANGE},
      {"no label", slot, pin, 8, nullptr, CKR_ARGUMENTS_BAD},
      {"reader without a card", empty, pin, 8, label.data(), CKR_TOKEN_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card->ClearLog();
    EXPECT_EQ(module->f->C_InitToken(c.slot, c.pin, c.len, c.label), c.rv);
    EXPECT_EQ(Count(*card, kVerifyAny), 0);
  }
  const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
  card->ClearLog();
  EXPECT_EQ(module->f->C_InitToken(slot, pin, 8, label.data()), CKR_SESSION_EXISTS);
  EXPECT_EQ(Count(*card, kVerifyAny), 0);
  ASSERT_EQ(module->f->C_CloseSession(h), CKR_OK);
  EXPECT_EQ(ReadImagePin(image, 0x12).valueHex, Hex(kFactory));
  EXPECT_EQ(ReadImagePin(image, 0x12).left, 3);
}

// The files of the application folder in the card image that held
// certificates (1xxx), data objects (2xxx) and the 3DES key (folder 0007).
std::vector<std::string> ObjectFiles(const std::string& image) {
  std::ifstream in(image);
  std::vector<std::string> out;
  std::string line;
  const std::string head = "file path=3F005000";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    const std::string path = line.substr(10, line.find(' ', 10) - 10);
    if (path.size() == 12 && (path[8] == '1' || path[8] == '2' || path == "3F0050000007")) out.push_back(path);
  }
  return out;
}

// The references of the keys (RSA and 3DES) whose components the card image
// still holds (a destroyed key's are overwritten with FF).
std::vector<std::string> IntactKeys(const std::string& image) {
  std::ifstream in(image);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("comp ", 0) != 0) continue;
    const auto v = line.find(" value=");
    const auto r = line.find(" ref=");
    if (v == std::string::npos || r == std::string::npos) continue;
    const std::string value = line.substr(v + 7);
    const std::string ref = line.substr(r + 5, 2);
    if (value.find_first_not_of('F') != std::string::npos && std::find(out.begin(), out.end(), ref) == out.end())
      out.push_back(ref);
  }
  return out;
}

// The application's second-PIN callback, as a test scripts it.
struct SecondPin {
  static inline std::string answer;
  static inline int result = 0;
  static inline int calls = 0;
  static int Give(char* text, void* arg) {
    ++calls;
    const auto size = *static_cast<CK_ULONG*>(arg);
    if (result != 0 || answer.size() >= size) return result != 0 ? result : 1;
    std::copy(answer.begin(), answer.end(), text);
    text[answer.size()] = '\0';
    return 0;
  }
};

struct EraseCase {
  const char* what;
  bool callback;
  const char* answer;
  int result;      // the callback's own result
  CK_RV rv;
  int secondLeft;  // tries left of the second PIN afterwards
  bool emptied;    // no object file left on the card
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.what; }

class P11InitTokenErase : public P11InitToken, public ::testing::WithParamInterface<EraseCase> {
 protected:
  void SetUp() override {
    registryExtra = "\"Prompt\"=\"/nonexistent/vexaprompt\"\n";  // no dialog: cancelled
    P11InitToken::SetUp();
  }
};

// C_InitToken empties the card; a key guarded by a second PIN asks the
// application's callback for it once, and the first failure stops the work.
TEST_P(P11InitTokenErase, EmptiesTheCardAskingOnceForTheSecondPin) {
  const EraseCase& c = GetParam();
  auto profile = Profile("m440-v2x");
  for (auto& pin : profile.extraPins)
    if (pin.label == "SIGPIN") pin.value = vexa::SecureBytes{'7', '3', '5', '1', '9', '2', '6', '4'};
  Start(profile);
  ASSERT_EQ(ObjectFiles(image).size(), 8u);
  ASSERT_EQ(IntactKeys(image), std::vector<std::string>({"02", "03", "04", "05", "06", "07"}));
  SecondPin::answer = c.answer;
  SecondPin::result = c.result;
  SecondPin::calls = 0;
  if (c.callback) {
    using SetCallBack = CK_RV (*)(CK_ULONG, int (*)(char*, void*));
    auto set = module->Vendor<SetCallBack>("C_SetCallBack");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set(0, &SecondPin::Give), CKR_OK);
  }
  EXPECT_EQ(Init(kPuk), c.rv);
  EXPECT_EQ(SecondPin::calls, c.callback ? 1 : 0);
  EXPECT_EQ(ReadImagePin(image, 0x13).left, c.secondLeft);
  // The keys the card directory presents as objects (02, 03 and the guarded
  // 04) go first, in that order; the entries the engine keeps as read without
  // making objects of them are not the module's to delete.
  const auto files = ObjectFiles(image);
  const auto keys = IntactKeys(image);
  auto intact = [&](const char* ref) { return std::find(keys.begin(), keys.end(), ref) != keys.end(); };
  EXPECT_FALSE(intact("02"));
  EXPECT_FALSE(intact("03"));
  if (c.emptied) {
    EXPECT_FALSE(intact("04"));
    EXPECT_FALSE(intact("07")) << "the 3DES key";
    EXPECT_TRUE(files.empty()) << files.front();
  } else {
    EXPECT_TRUE(intact("04")) << "the guarded key stays";
    EXPECT_TRUE(intact("07")) << "the work stopped at the guarded key";
    EXPECT_EQ(files.size(), 8u) << "certificates, data objects and the 3DES key stay";
  }
  module.reset();
  const std::string traces = p11_card::AllTraces(*dir);
  EXPECT_EQ(traces.find("73519264"), std::string::npos);
  EXPECT_EQ(traces.find(Hex("73519264")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    SecondPin, P11InitTokenErase,
    ::testing::Values(EraseCase{"given", true, "73519264", 0, CKR_OK, 3, true},
                      EraseCase{"wrong", true, "99999999", 0, CKR_FUNCTION_FAILED, 2, false},
                      EraseCase{"refused", true, "", 1, CKR_FUNCTION_FAILED, 3, false},
                      EraseCase{"no_callback_no_dialog", false, "", 0, CKR_FUNCTION_FAILED, 3, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
