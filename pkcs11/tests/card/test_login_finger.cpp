// Fingerprint login through the module on a virtual biometric card (an
// enrolled finger of the simulated sensor, whose control file says which
// finger lies on it) with the scripted prompt program as the verification
// dialog: the token announces its protected authentication path; C_Login
// without a PIN verifies the finger (the right one logs in and a card key then
// signs, checked with OpenSSL; another finger is CKR_PIN_INCORRECT, a
// cancelled dialog CKR_FUNCTION_CANCELED, a blocked finger reference
// CKR_PIN_LOCKED); a login with a wrong PIN on that
// slot is checked by the card as a PIN and leaves the session public; and
// C_InitPIN never changes the PIN without a value.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "rsa_check.h"
#include "session_card.h"

namespace {

using p11_card::Bytes;

class FingerLogin : public p11_card::CardCase {
 protected:
  void SetUp() override {
    registryExtra = std::string("\"Prompt\"=\"") + VEXA_SCRIPTED_PROMPT + "\"\n\"PromptTimeout\"=dword:0000003c\n" +
                    "\"BioMatchLibrary\"=\"" + VEXA_BIOSIM_SO + "\"\n";
    CardCase::SetUp();
    script = *dir / "finger.script";
    control = *dir / "finger.control";
    Sensor("finger = none\n");
    ::setenv("VEXA_PROMPT_SCRIPT", script.c_str(), 1);
    ::setenv("VEXA_BIOSIM_CONTROL", control.c_str(), 1);
    ::setenv("VEXA_BIOSIM_SO", VEXA_BIOSIM_SO, 1);
  }
  void TearDown() override {
    CardCase::TearDown();
    ::unsetenv("VEXA_PROMPT_SCRIPT");
    ::unsetenv("VEXA_BIOSIM_CONTROL");
  }
  void Sensor(const std::string& text) {
    std::ofstream(control + ".tmp") << text;
    std::filesystem::rename(control + ".tmp", control);
  }
  void Finger(int n) { Sensor("person = default\nfinger = " + std::to_string(n) + "\nquality = 100\n"); }
  void Script(const std::string& line) { std::ofstream(script, std::ios::app) << line << "\n"; }
  std::string PromptLog() const {
    std::ifstream in(script + ".log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Personalises a biometric card (finger 0 of the default person enrolled
  // as the first finger), inserts it and loads the module.
  void StartBio() {
    auto profile = p11_card::Profile("m440-v2");
    profile.keys.resize(1);
    profile.bio.fingers.push_back({});
    perso = vexa::vcard::PersonaliseCard(image, profile, {false, false});
    card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, reader, image);
    module = std::make_unique<p11_card::Module>();
    slot = module->SlotOf(reader);
    ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
  }
  CK_RV LoginNoPin(CK_SESSION_HANDLE h) { return module->f->C_Login(h, CKU_USER, nullptr, 0); }

  std::string script, control;
  vexa::vcard::PersoResult perso;
};

TEST_F(FingerLogin, FingerLogsInAndTheKeySignsOtherFingerCancelAndWrongPinDoNot) {
  StartBio();
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(module->f->C_GetTokenInfo(slot, &ti), CKR_OK);
  EXPECT_TRUE(ti.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
  const CK_SESSION_HANDLE h = Open();

  // Another finger: refused as a wrong PIN, the session stays public.
  Finger(1);
  Script("finger-wait");
  EXPECT_EQ(LoginNoPin(h), CKR_PIN_INCORRECT) << PromptLog();
  EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
  // The dialog cancelled.
  Script("finger-cancel");
  EXPECT_EQ(LoginNoPin(h), CKR_FUNCTION_CANCELED);
  EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
  // A wrong PIN on the biometric slot: the card checks it as a PIN.
  card->ClearLog();
  EXPECT_EQ(module->Login(h, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11_card::Count(*card, p11_card::kVerifyUser), 1);
  EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
  // C_InitPIN without a value on that slot changes nothing and is refused
  // before any dialog or card command (a finger check gives no PIN value and
  // would use up one of the finger's tries).
  ASSERT_EQ(module->Login(h, CKU_SO, p11_card::kPuk), CKR_OK);
  card->ClearLog();
  const std::string promptBefore = PromptLog();
  EXPECT_EQ(module->f->C_InitPIN(h, nullptr, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(p11_card::Count(*card, {0x00, 0x24}), 0) << "no PIN change";
  EXPECT_EQ(p11_card::Count(*card, {0x00, 0x2C}), 0) << "no reset";
  EXPECT_TRUE(card->Log().empty()) << "no card command";
  EXPECT_EQ(PromptLog(), promptBefore) << "no dialog";
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);

  // The enrolled finger: logged in, and the card key signs.
  Finger(0);
  Script("finger-wait");
  ASSERT_EQ(LoginNoPin(h), CKR_OK) << PromptLog();
  EXPECT_EQ(module->State(h), CKS_RW_USER_FUNCTIONS);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
  ASSERT_EQ(module->f->C_FindObjectsInit(h, t, 1), CKR_OK);
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG n = 0;
  ASSERT_EQ(module->f->C_FindObjects(h, &key, 1, &n), CKR_OK);
  ASSERT_EQ(module->f->C_FindObjectsFinal(h), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  Bytes data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 'f', 'i', 'n', 'g', 'e', 'r'};
  ASSERT_EQ(module->f->C_SignInit(h, &m, key), CKR_OK);
  Bytes sig(512);
  CK_ULONG len = sig.size();
  ASSERT_EQ(module->f->C_Sign(h, data.data(), data.size(), sig.data(), &len), CKR_OK);
  sig.resize(len);
  auto pub = rsa_check::PublicKey(perso.keys.at(0).modulus, perso.keys.at(0).exponent);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(rsa_check::VerifyPkcs1(pub.get(), data, sig));

  // Wrong fingers until the card blocks the reference: CKR_PIN_LOCKED, and
  // then for the right finger too.
  ASSERT_EQ(module->f->C_Logout(h), CKR_OK);
  Finger(1);
  CK_RV rv = CKR_OK;
  int wrong = 0;
  for (; wrong < 20 && (rv = LoginNoPin(h)) == CKR_PIN_INCORRECT; ++wrong) {
  }
  EXPECT_EQ(rv, CKR_PIN_LOCKED);
  EXPECT_GE(wrong, 1);
  Finger(0);
  EXPECT_EQ(LoginNoPin(h), CKR_PIN_LOCKED);
  EXPECT_EQ(module->State(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(module->f->C_CloseSession(h), CKR_OK);
}

// The card pulled while the dialog waits for a finger ends the login as the
// device's removal.
TEST_F(FingerLogin, ACardPulledDuringTheDialogEndsTheLoginAsRemoved) {
  StartBio();
  const CK_SESSION_HANDLE h = Open();
  Script("finger-wait");
  auto login = std::async(std::launch::async, [&] { return LoginNoPin(h); });
  bool opened = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !opened && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    opened = PromptLog().find("finger-open") != std::string::npos;
  EXPECT_TRUE(opened) << PromptLog();
  card->Remove();
  if (login.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the login did not end: " << PromptLog();
    Finger(0);
  }
  EXPECT_EQ(login.get(), CKR_DEVICE_REMOVED) << PromptLog();
}

}  // namespace
