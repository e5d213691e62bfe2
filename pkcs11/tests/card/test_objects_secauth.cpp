// Changing the second PIN of a card key through C_SetAttributeValue: the
// application's change callback gives the old and the new PIN, the rest of the
// template is applied with it or not at all, and afterwards the card takes the
// new second PIN and refuses the old one.
#include <string>
#include <vector>

#include "session_card.h"

namespace {

using p11_card::Bytes;
using p11_card::kUserPin;
using p11_card::Profile;

Bytes T(const std::string& s) { return Bytes(s.begin(), s.end()); }

CK_BBOOL kTrue = CK_TRUE;
constexpr char kSecondPin[] = "11223344";  // the personalised card's second PIN

// The kind-0 callback: gives one second PIN.
struct PinGiver {
  static inline std::string pin;
  static inline int calls = 0;
  static int Give(char* text, void* arg) {
    ++calls;
    if (pin.size() >= *static_cast<CK_ULONG*>(arg)) return 1;
    std::copy(pin.begin(), pin.end(), text);
    text[pin.size()] = '\0';
    return 0;
  }
};

// The kind-1 callback: gives the old and the new second PIN, or refuses.
struct ChangeGiver {
  enum Lengths { kExact, kTextEndsAtZero, kPastTheBuffer };
  static inline std::string oldPin, newPin;
  static inline int result = 0;
  static inline Lengths lengths = kExact;
  static inline int calls = 0;
  static inline CK_ULONG offered = 0;  // the buffer size the module gave
  static int Give(char* oldText, CK_ULONG* oldLen, char* newText, CK_ULONG* newLen) {
    ++calls;
    offered = *oldLen;
    if (result != 0) return result;
    if (oldPin.size() > *oldLen || newPin.size() > *newLen) return 1;
    std::copy(oldPin.begin(), oldPin.end(), oldText);
    std::copy(newPin.begin(), newPin.end(), newText);
    if (lengths == kTextEndsAtZero) {  // the lengths stay the buffer's
      oldText[oldPin.size()] = '\0';
      newText[newPin.size()] = '\0';
      return 0;
    }
    *oldLen = lengths == kPastTheBuffer ? *oldLen + 1 : oldPin.size();
    *newLen = newPin.size();
    return 0;
  }
};

using SetCallBack = CK_RV (*)(CK_ULONG, int (*)(char*, void*));
using ChangeCallBack = int (*)(char*, CK_ULONG*, char*, CK_ULONG*);

// No PIN dialog: a second PIN comes only from the application's callbacks.
class P11SecondPinChange : public p11_card::CardCase {
 protected:
  void SetUp() override {
    registryExtra = "\"Prompt\"=\"/nonexistent/vexaprompt\"\n";
    CardCase::SetUp();
  }
  void LoadModule() {
    module = std::make_unique<p11_card::Module>();
    slot = module->SlotOf(reader);
    ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
    set = module->Vendor<SetCallBack>("C_SetCallBack");
    ASSERT_NE(set, nullptr);
  }
  CK_FUNCTION_LIST* F() { return module->f; }
  // The card's one private key under a second PIN (its handle, or 0).
  CK_OBJECT_HANDLE GuardedKey(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &priv, sizeof priv}, {CKA_ALWAYS_AUTHENTICATE, &kTrue, 1}};
    EXPECT_EQ(F()->C_FindObjectsInit(h, t, 2), CKR_OK);
    CK_OBJECT_HANDLE found[4] = {};
    CK_ULONG n = 0;
    EXPECT_EQ(F()->C_FindObjects(h, found, 4, &n), CKR_OK);
    EXPECT_EQ(F()->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_LE(n, 1u);
    return n == 1 ? found[0] : 0;
  }
  Bytes Label(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    Bytes v(256);
    CK_ATTRIBUTE a{CKA_LABEL, v.data(), v.size()};
    EXPECT_EQ(F()->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    v.resize(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
    return v;
  }
  SetCallBack set = nullptr;
};

}  // namespace

TEST_F(P11SecondPinChange, TheWholeTemplateOrNoneAndTheCardTakesTheNewPin) {
  Start(Profile("m440-v2x"));
  set = module->Vendor<SetCallBack>("C_SetCallBack");
  ASSERT_NE(set, nullptr);
  CK_SESSION_HANDLE h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(set(0, &PinGiver::Give), CKR_OK);
  PinGiver::calls = 0;
  const CK_OBJECT_HANDLE key = GuardedKey(h);
  ASSERT_NE(key, 0u);

  // Without a change callback the attribute only says the key stays guarded:
  // the rest is applied, no PIN is asked for.
  Bytes plain = T("guarded, no callback");
  CK_ATTRIBUTE keep[] = {{CKA_LABEL, plain.data(), plain.size()}, {CKA_SECONDARY_AUTH, &kTrue, 1}};
  EXPECT_EQ(F()->C_SetAttributeValue(h, key, keep, 2), CKR_OK);
  EXPECT_EQ(Label(h, key), plain);
  EXPECT_EQ(PinGiver::calls, 0);

  ASSERT_EQ(set(1, reinterpret_cast<int (*)(char*, void*)>(reinterpret_cast<void (*)()>(
                       static_cast<ChangeCallBack>(&ChangeGiver::Give)))),
            CKR_OK);
  CK_KEY_TYPE des3 = CKK_DES3;
  struct Case {
    const char* what;
    const char* oldPin;
    const char* newPin;
    int result;
    ChangeGiver::Lengths lengths;
    bool badRest;  // the template also holds a key type change
    CK_RV rv;
    int calls;  // of the change callback
    bool applied;
  };
  const Case cases[] = {
      {"the rest of the template is refused", kSecondPin, "55667788", 0, ChangeGiver::kExact, true,
       CKR_TEMPLATE_INCONSISTENT, 0, false},
      {"the application refuses", kSecondPin, "55667788", 1, ChangeGiver::kExact, false, CKR_GENERAL_ERROR, 1, false},
      {"a length past the buffer", kSecondPin, "55667788", 0, ChangeGiver::kPastTheBuffer, false, CKR_GENERAL_ERROR,
       1, false},
      {"an empty old PIN", "", "55667788", 0, ChangeGiver::kExact, false, CKR_GENERAL_ERROR, 1, false},
      {"a wrong old PIN", "99999999", "55667788", 0, ChangeGiver::kExact, false, CKR_PIN_INCORRECT, 1, false},
      {"the old PIN", kSecondPin, "55667788", 0, ChangeGiver::kExact, false, CKR_OK, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = Label(h, key);
    Bytes label = T(std::string("changed: ") + c.what);
    std::vector<CK_ATTRIBUTE> t = {{CKA_LABEL, label.data(), label.size()}, {CKA_SECONDARY_AUTH, &kTrue, 1}};
    if (c.badRest) t.push_back({CKA_KEY_TYPE, &des3, sizeof des3});
    ChangeGiver::oldPin = c.oldPin;
    ChangeGiver::newPin = c.newPin;
    ChangeGiver::result = c.result;
    ChangeGiver::lengths = c.lengths;
    ChangeGiver::calls = 0;
    EXPECT_EQ(F()->C_SetAttributeValue(h, key, t.data(), t.size()), c.rv);
    EXPECT_EQ(ChangeGiver::calls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(ChangeGiver::offered, 100u);
    }
    EXPECT_EQ(Label(h, key), c.applied ? label : before);
  }
  EXPECT_EQ(PinGiver::calls, 0) << "a change never asks for the second PIN itself";

  // The attribute alone changes only the PIN; the PINs given as text that
  // ends at a zero byte.
  CK_ATTRIBUTE alone{CKA_SECONDARY_AUTH, &kTrue, 1};
  ChangeGiver::oldPin = "55667788";
  ChangeGiver::newPin = "77553311";
  ChangeGiver::lengths = ChangeGiver::kTextEndsAtZero;
  ASSERT_EQ(F()->C_SetAttributeValue(h, key, &alone, 1), CKR_OK);
  const Bytes changedLabel = Label(h, key);

  // Another process after the card came back: the label stayed, and the card
  // refuses the old second PIN and takes the new one (deleting the key asks
  // for it).
  F()->C_CloseAllSessions(slot);
  module.reset();
  card->Remove();
  card->Insert();
  ASSERT_NO_FATAL_FAILURE(LoadModule());
  ASSERT_TRUE(WaitForToken());
  h = Open();
  ASSERT_EQ(module->Login(h, CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(set(0, &PinGiver::Give), CKR_OK);
  const CK_OBJECT_HANDLE again = GuardedKey(h);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(Label(h, again), changedLabel);
  struct Try {
    const char* pin;
    CK_RV rv;
  };
  for (const Try& t : {Try{kSecondPin, CKR_PIN_INCORRECT}, Try{"55667788", CKR_PIN_INCORRECT},
                       Try{"77553311", CKR_OK}}) {
    SCOPED_TRACE(t.pin);
    PinGiver::pin = t.pin;
    EXPECT_EQ(F()->C_DestroyObject(h, again), t.rv);
  }
  EXPECT_EQ(GuardedKey(h), 0u);
}
