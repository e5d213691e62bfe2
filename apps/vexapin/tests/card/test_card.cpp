// The PIN manager at work: its window and dialogs (answered from the test, on
// the offscreen platform) against the built PKCS#11 module on a personalised
// virtual card in a private pcscd, and once against SoftHSM2. What the program
// did is checked outside it: the card image's try counter and PIN, the card's
// command log, and p11tool logging in with the PIN from a private file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <deque>

#include "client_bed.h"
#include "pin_ui.h"
#include "session_card.h"
#include "vexa/errmsg/errmngr.h"

using namespace vexapin;
using p11test::CardBed;

namespace {

// Both are eight characters, a length the verify cases accept, while three or nine characters are
// refused before any command reaches the card.
constexpr char kNewPin[] = "12345670";
constexpr char kWrongPin[] = "12345679";

// One message the program displayed, as recorded by ScriptedPrompter::Message.
struct Shown {
  std::string text, caption;
  Icon icon;
};

// Answers the program's dialogs: the real dialogs are shown, the scripted
// values typed into them and their buttons pressed; a dialog that stays open
// after its button (it refused the entry) is cancelled.
class ScriptedPrompter : public Prompter {
 public:
  // Every Message call in order, including messages that dialogs report through Notifier.
  std::vector<Shown> shown;
  std::string reader;                            // the reader to choose
  // Next consumes these front first, one list per dialog; when the queue is empty the dialog is
  // left blank and its button is still clicked.
  std::deque<std::vector<std::string>> answers;  // one list of field values per dialog
  // Counts the dialogs opened, with or without an answer.
  int dialogs = 0;
  // Called after show and before typing, so a test can act, for example pull the card out, while
  // the dialog is up.
  std::function<void()> whileOpen;               // runs while a PIN or change dialog is open

  void Message(const QString& t, const QString& c, Icon i) override {
    shown.push_back({t.toStdString(), c.toStdString(), i});
  }
  // Shows the real ReaderDialog and selects the row whose reader equals `reader`; when no row
  // matches, nothing is selected before Select is clicked, and only an accepted dialog yields an
  // index.
  std::optional<int> ChooseReader(const std::vector<ReaderEntry>& entries) override {
    ReaderDialog d(entries, Notifier());
    d.show();
    // Treats row i as entries[i], so it relies on the dialog listing the rows in the order of
    // entries.
    for (int i = 0; i < d.list()->topLevelItemCount(); ++i)
      if (entries[static_cast<std::size_t>(i)].reader == reader) d.list()->setCurrentItem(d.list()->topLevelItem(i));
    QTest::mouseClick(d.selectButton(), Qt::LeftButton);
    if (d.result() != QDialog::Accepted) return std::nullopt;
    return d.chosen();
  }
  // Types the first answer and clicks Verify; a dialog still visible afterwards refused the entry
  // and reported it through Notifier, so it is cancelled and false returned, otherwise Take hands
  // over the value.
  bool AskPin(PinDialog::Mode mode, vexa::SecureString& value) override {
    PinDialog d(mode, Notifier());
    d.show();
    if (whileOpen) whileOpen();
    const auto a = Next();
    if (!a.empty()) QTest::keyClicks(d.edit(), QString::fromStdString(a[0]));
    QTest::mouseClick(d.verifyButton(), Qt::LeftButton);
    if (d.isVisible()) {
      QTest::mouseClick(d.cancelButton(), Qt::LeftButton);
      return false;
    }
    d.Take(value);
    return true;
  }
  // Answers fill old, new and confirmation in that order; a shorter list leaves the later fields
  // empty, and values past the third are ignored.
  bool AskChange(ChangeDialog::Mode mode, vexa::SecureString& oldValue, vexa::SecureString& newValue) override {
    ChangeDialog d(mode, Notifier());
    d.show();
    if (whileOpen) whileOpen();
    const auto a = Next();
    PinEdit* fields[] = {d.oldEdit(), d.newEdit(), d.confirmEdit()};
    for (std::size_t i = 0; i < a.size() && i < 3; ++i) QTest::keyClicks(fields[i], QString::fromStdString(a[i]));
    QTest::mouseClick(d.changeButton(), Qt::LeftButton);
    if (d.isVisible()) {
      QTest::mouseClick(d.cancelButton(), Qt::LeftButton);
      return false;
    }
    d.Take(oldValue, newValue);
    return true;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& s : shown) t.push_back(s.text);
    return t;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& s : shown) n += s.text == text;
    return n;
  }

 private:
  // Routes the dialogs' own messages into Message, so they are recorded alongside the program's.
  Notify Notifier() {
    return [this](const QString& t, const QString& c, Icon i) { Message(t, c, i); };
  }
  std::vector<std::string> Next() {
    ++dialogs;
    if (answers.empty()) return {};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Delivers what other threads queued for the GUI thread.
void DeliverReports() {
  // Delivers posted events, then runs one pass of event processing; the tests call it once a
  // watcher has stopped, so anything it queued reaches `shown` before the check.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// The text the error manager gives for a module code (what the program shows).
std::string ErrorText(CK_RV rv) {
  // Builds the code the error manager expects by adding 0xC0000000 to the module code and keeping
  // 32 bits: CKR_PIN_INCORRECT (0xA0) becomes 0xC00000A0.
  CString text;
  CErrorMngr m;
  EXPECT_TRUE(m.GetErrorMessage(static_cast<unsigned long>(static_cast<std::uint32_t>(rv + 0xC0000000UL)), &text))
      << "the error manager knows 0x" << std::hex << rv;
  return text;
}

// The bytes of s as hex, the form in which the card image's PIN is compared.
std::string Hex(const std::string& s) {
  return p11test::Hex(std::vector<unsigned char>(s.begin(), s.end()));
}

// One CardBed, with its private pcscd, serves the whole suite; each test gets a fresh card and a
// new window.
class PinManagerCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<CardBed>(); }
  static void TearDownTestSuite() { s_bed.reset(); }

  void SetUp() override {
    // The card is reset before the window exists, so every test starts from the personalised PIN
    // and full try count.
    s_bed->FreshCard();
    m_prompter.reader = s_bed->reader();
    m_window = std::make_unique<MainWindow>(m_module, m_prompter);
    m_window->show();
  }
  void TearDown() override {
    // The window is destroyed before the trace is read, so the check covers everything the program
    // did.
    m_window.reset();
    // Whatever the program did, the module's trace holds no PIN and no PUK.
    EXPECT_EQ(p11test::SecretsIn(s_bed->TraceText()), std::vector<std::string>{});
  }

  PinManager& manager() { return m_window->manager(); }
  void OpenCard() {
    ASSERT_TRUE(manager().Open()) << ::testing::PrintToString(m_prompter.Texts());
    ASSERT_TRUE(manager().sessionOpen());
  }
  // Reads the card image directly, not through the module, so the result does not depend on the
  // program under test.
  int TriesLeft() const { return p11_card::ReadImagePin(s_bed->Image(), 0x10).left; }
  std::string ImagePinHex() const { return p11_card::ReadImagePin(s_bed->Image(), 0x10).valueHex; }

  // p11tool logs in to the card's token with pin (given in a 0600 file).
  bool P11toolLogsIn(const std::string& pin) {
    // p11tool runs with a private SoftHSM2 configuration whose token directory is empty, and with
    // GNUTLS_PIN cleared, so the PIN can come only from the file.
    vexa::test::TempDir home("vexapin-p11tool");
    const std::string pinFile = home / "pin";
    p11test::WritePrivateFile(pinFile, pin);
    std::filesystem::create_directories(home.path() / "softhsm");
    std::ofstream(home / "softhsm2.conf") << "directories.tokendir = " << (home / "softhsm") << "\n";
    p11test::RunSpec spec;
    spec.argv = {"/usr/bin/p11tool", std::string("--provider=") + VEXA_PKCS11_SO, "--login", "--list-all",
                 "pkcs11:token=Harness%20card?pin-source=" + pinFile};
    spec.env["SOFTHSM2_CONF"] = home / "softhsm2.conf";
    spec.env["GNUTLS_PIN"] = std::nullopt;
    spec.limit = std::chrono::seconds(60);
    const auto r = p11test::RunProgram(std::move(spec));
    EXPECT_FALSE(r.timedOut) << r.Both();
    // Any mention of "PIN" in the output counts as a refused login; exit code 2 with "No matching
    // objects" still counts as logged in.
    const bool refused = r.err.find("PIN") != std::string::npos || r.out.find("PIN") != std::string::npos;
    return !refused && (r.exitCode == 0 || (r.exitCode == 2 && r.err.find("No matching objects") != std::string::npos));
  }

  // Shared by all tests of the suite and torn down once after the last.
  static inline std::unique_ptr<CardBed> s_bed;
  // Declared before m_window, so members are destroyed in reverse order and the window goes before
  // the module and prompter it was given.
  Pkcs11Module m_module{VEXA_PKCS11_SO};
  ScriptedPrompter m_prompter;
  std::unique_ptr<MainWindow> m_window;
};

// The module's token fields are fixed-width and blank-padded; the window must show them trimmed,
// each equal to FixedText of the same field.
TEST_F(PinManagerCard, CardInformationShowsTheFieldsWithoutPadding) {
  OpenCard();
  EXPECT_EQ(m_window->windowTitle().toStdString(), "vexapin - " + s_bed->reader());
  const std::string text = m_window->textArea()->toPlainText().toStdString();
  EXPECT_TRUE(m_prompter.shown.empty()) << ::testing::PrintToString(m_prompter.Texts());
  // Read the module's own fields to compare.
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(m_module.f()->C_GetTokenInfo(manager().slot(), &ti), CKR_OK);
  struct Case {
    const char* head;
    std::string want;
  };
  const Case cases[] = {
      {"Smart Card Label : ", "Harness card"},
      {"Manufacturer : ", FixedText(ti.manufacturerID, sizeof ti.manufacturerID)},
      {"Card Operating System : ", FixedText(ti.model, sizeof ti.model)},
      {"Serial Number : ", FixedText(ti.serialNumber, sizeof ti.serialNumber)},
      {"Minimum PIN length : ", std::to_string(ti.ulMinPinLen)},
      {"Maximum PIN length : ", std::to_string(ti.ulMaxPinLen)},
  };
  const auto lines = p11test::LinesStarting(text, "");
  // The empty head matches every line, so these are the first two lines of the text.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "---------------SMARTCARD INFORMATION---------------");
  EXPECT_EQ(lines[1], "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto got = p11test::LinesStarting(text, c.head);
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_EQ(got[0], c.want);
    EXPECT_FALSE(got[0].empty());
    EXPECT_NE(got[0].back(), ' ') << "no padding";
    EXPECT_EQ(got[0].find('\0'), std::string::npos);
  }
  EXPECT_EQ(p11test::LinesStarting(text, "Number of public objects : ").size(), 1u) << text;
  // After a successful open every command except Open is enabled.
  for (int id : {kCmdClose, kCmdInfo, kCmdVerifyPin, kCmdChangePin, kCmdInitPin, kCmdVerifyPuk, kCmdChangePuk})
    EXPECT_TRUE(m_window->action(id)->isEnabled()) << id;
  EXPECT_FALSE(m_window->action(kCmdOpen)->isEnabled());
}

TEST_F(PinManagerCard, VerifyingThePinShowsTheCardsAnswerAndCostsOneTryWhenWrong) {
  OpenCard();
  struct Case {
    const char* pin;
    std::string message;
    int left;        // tries left on the card afterwards
    bool reachesCard;
  };
  // Order matters: a correct PIN keeps 3 tries, a wrong one drops to 2, the two length errors
  // never reach the card and leave 2, and the final correct PIN restores 3.
  const Case cases[] = {
      {p11test::kUserPin, "PIN correctly verified.", 3, true},
      {kWrongPin, ErrorText(CKR_PIN_INCORRECT), 2, true},
      {"123", "Wrong PIN length.", 2, false},
      {"123456789", "Wrong PIN length.", 2, false},
      {p11test::kUserPin, "PIN correctly verified.", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    m_prompter.shown.clear();
    s_bed->card().ClearLog();
    m_prompter.answers.push_back({c.pin});
    m_window->action(kCmdVerifyPin)->trigger();
    ASSERT_EQ(m_prompter.shown.size(), 1u) << ::testing::PrintToString(m_prompter.Texts());
    EXPECT_EQ(m_prompter.shown[0].text, c.message);
    EXPECT_EQ(TriesLeft(), c.left);
    if (c.reachesCard) {
      EXPECT_GE(s_bed->card().Log().size(), 1u);
    } else {
      EXPECT_EQ(s_bed->card().Log().size(), 0u) << "no command reaches the card";
    }
  }
}

TEST_F(PinManagerCard, ChangedPinWorksElsewhereAndTheOldOneNot) {
  OpenCard();
  m_prompter.answers.push_back({p11test::kUserPin, kNewPin, kNewPin});
  m_window->action(kCmdChangePin)->trigger();
  EXPECT_EQ(m_prompter.Texts(), std::vector<std::string>{"Operation successful"});
  EXPECT_EQ(ImagePinHex(), Hex(kNewPin));
  // The program's session is closed before p11tool runs its own login on the same card.
  ASSERT_TRUE(manager().Close());
  EXPECT_TRUE(P11toolLogsIn(kNewPin)) << "the new PIN logs in";
  EXPECT_FALSE(P11toolLogsIn(p11test::kUserPin)) << "the old PIN does not";
}

TEST_F(PinManagerCard, ChangesRefusedByTheDialogOrTheCardLeaveThePin) {
  OpenCard();
  struct Case {
    std::vector<std::string> fields;
    std::string message;
    bool reachesCard;
  };
  // The first two are refused by the dialog and send nothing to the card; the third reaches the
  // card, which refuses it, and in every case the stored PIN stays as it was.
  const Case cases[] = {
      {{p11test::kUserPin, "123", "123"}, "Wrong PIN length.", false},
      {{p11test::kUserPin, kNewPin, "11112222"}, "Confirmation PIN and New PIN do not match", false},
      {{kWrongPin, kNewPin, kNewPin}, ErrorText(CKR_PIN_INCORRECT), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    m_prompter.shown.clear();
    s_bed->card().ClearLog();
    m_prompter.answers.push_back(c.fields);
    m_window->action(kCmdChangePin)->trigger();
    EXPECT_EQ(m_prompter.Texts(), std::vector<std::string>{c.message});
    EXPECT_EQ(ImagePinHex(), Hex(p11test::kUserPin));
    EXPECT_EQ(s_bed->card().Log().empty(), !c.reachesCard);
  }
}

TEST_F(PinManagerCard, BlockedPinIsUnblockedWithThePuk) {
  OpenCard();
  // Three wrong PINs take the try counter from 3 to 0, blocking the PIN.
  for (int i = 0; i < 3; ++i) {
    m_prompter.answers.push_back({kWrongPin});
    m_window->action(kCmdVerifyPin)->trigger();
  }
  ASSERT_EQ(TriesLeft(), 0) << ::testing::PrintToString(m_prompter.Texts());
  struct Case {
    std::vector<std::string> fields;  // PUK, new PIN, confirmation
    std::string message;
    int left;
  };
  // A wrong PUK leaves the PIN blocked at 0; the right one stores the new PIN and restores 3
  // tries.
  const Case cases[] = {
      {{"00000000", kNewPin, kNewPin}, "Wrong PUK", 0},
      {{p11test::kPuk, kNewPin, kNewPin}, "PIN is initialized", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    m_prompter.shown.clear();
    m_prompter.answers.push_back(c.fields);
    m_window->action(kCmdInitPin)->trigger();
    EXPECT_EQ(m_prompter.Texts(), std::vector<std::string>{c.message});
    EXPECT_EQ(TriesLeft(), c.left);
  }
  EXPECT_EQ(ImagePinHex(), Hex(kNewPin));
  m_prompter.shown.clear();
  m_prompter.answers.push_back({kNewPin});
  m_window->action(kCmdVerifyPin)->trigger();
  EXPECT_EQ(m_prompter.Texts(), std::vector<std::string>{"PIN correctly verified."});
}

TEST_F(PinManagerCard, PukIsVerifiedChangedAndAWrongOneNamed) {
  OpenCard();
  struct Case {
    int command;
    std::vector<std::string> fields;
    std::string message;
  };
  // Order matters: after the PUK changes to "11223344", the old PUK is wrong and the new one
  // verifies; the mismatch message names the PIN even for a PUK change.
  const Case cases[] = {
      {kCmdVerifyPuk, {p11test::kPuk}, "PUK correctly verified"},
      {kCmdVerifyPuk, {"00000000"}, "Wrong PUK"},
      {kCmdChangePuk, {p11test::kPuk, "11223344", "11223340"}, "Confirmation PIN and New PIN do not match"},
      {kCmdChangePuk, {p11test::kPuk, "11223344", "11223344"}, "Operation successful"},
      {kCmdVerifyPuk, {p11test::kPuk}, "Wrong PUK"},
      {kCmdVerifyPuk, {"11223344"}, "PUK correctly verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields[0] + " " + c.message);
    m_prompter.shown.clear();
    m_prompter.answers.push_back(c.fields);
    m_window->action(c.command)->trigger();
    EXPECT_EQ(m_prompter.Texts(), std::vector<std::string>{c.message});
  }
}

TEST_F(PinManagerCard, RemovalAlertsOnceAndTheUsersCloseNever) {
  // The user's own Close: no alert, then or later.
  OpenCard();
  ASSERT_TRUE(manager().Close());
  EXPECT_FALSE(manager().sessionOpen());
  EXPECT_EQ(m_window->textArea()->toPlainText().toStdString(), "No open session");
  // Close joined the watcher: whatever it reported is queued by now.
  DeliverReports();
  EXPECT_TRUE(m_prompter.shown.empty()) << ::testing::PrintToString(m_prompter.Texts());

  // The card pulled out with the session open: one alert, the session closed.
  OpenCard();
  m_prompter.shown.clear();
  s_bed->TakeCardOut();
  // qWaitFor keeps the event loop running for up to 20 s until the removal alert is recorded.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !m_prompter.shown.empty(); }, 20000)) << "no alert";
  DeliverReports();  // the watcher has ended: a second report would be queued
  ASSERT_EQ(m_prompter.shown.size(), 1u) << ::testing::PrintToString(m_prompter.Texts());
  EXPECT_EQ(m_prompter.shown[0].text, "SmartCard has been removed from reader");
  EXPECT_EQ(m_prompter.shown[0].caption, "Alert!");
  EXPECT_FALSE(manager().sessionOpen());
  EXPECT_EQ(m_window->textArea()->toPlainText().toStdString(), "No open session");
  EXPECT_TRUE(m_window->action(kCmdOpen)->isEnabled());
  EXPECT_FALSE(m_window->action(kCmdVerifyPin)->isEnabled());
  // The card is reinserted so the bed holds a card again for the tests that follow.
  s_bed->PutCardIn(p11test::HarnessProfile());
}

TEST_F(PinManagerCard, RemovalWhileADialogIsOpenEndsTheCommandWithTheAlertOnly) {
  // The card is pulled out while the dialog is open and the removal delivered
  // before the dialog is answered: the command stops there.
  struct Case {
    const char* name;
    void (PinManager::*command)();
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"verify PIN", &PinManager::VerifyPin, {std::string(p11test::kUserPin)}},
      {"change PIN", &PinManager::ChangePin, {std::string(p11test::kUserPin), "87654321", "87654321"}},
      {"init PIN", &PinManager::InitPin, {std::string(p11test::kPuk), "87654321", "87654321"}},
      {"verify PUK", &PinManager::VerifyPuk, {std::string(p11test::kPuk)}},
      {"change PUK", &PinManager::ChangePuk, {std::string(p11test::kPuk), "1122334455", "1122334455"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh card and an open session, since the previous case ended with
    // the card removed.
    s_bed->FreshCard();
    OpenCard();
    m_prompter.shown.clear();
    // Assigned rather than appended, so nothing left over from an earlier case can be consumed.
    m_prompter.answers = {c.answer};
    bool alerted = false;
    // Runs inside the dialog and waits until the alert is shown, so the removal is delivered
    // before the answer is typed and the button clicked.
    m_prompter.whileOpen = [&] {
      s_bed->TakeCardOut();
      alerted = QTest::qWaitFor([&] { return !m_prompter.shown.empty(); }, 20000);
    };
    (manager().*c.command)();
    m_prompter.whileOpen = nullptr;
    EXPECT_TRUE(alerted) << "no alert while the dialog was open";
    DeliverReports();
    ASSERT_EQ(m_prompter.shown.size(), 1u) << ::testing::PrintToString(m_prompter.Texts());
    EXPECT_EQ(m_prompter.shown[0].text, "SmartCard has been removed from reader");
    EXPECT_FALSE(manager().sessionOpen());
    EXPECT_TRUE(m_window->action(kCmdOpen)->isEnabled());
    s_bed->PutCardIn(p11test::HarnessProfile());
  }
}

TEST_F(PinManagerCard, OpeningRefusedLeavesTheModuleFinalised) {
  struct Case {
    const char* what;
    bool cardIn;
    const char* reader;  // the reader the user picks
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"no card", false, "", {"No smartcard reader with smartcard inserted has been detected."}},
      {"no reader picked", true, "none", {"Select a smart card reader."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.cardIn) s_bed->TakeCardOut();
    m_prompter.shown.clear();
    m_prompter.reader = c.reader;
    EXPECT_FALSE(manager().Open());
    EXPECT_EQ(m_prompter.Texts(), c.messages);
    EXPECT_FALSE(manager().sessionOpen());
    EXPECT_EQ(m_window->textArea()->toPlainText().toStdString(), "No open session");
    // The module was finalised: opening again initialises it afresh.
    if (!c.cardIn) s_bed->PutCardIn(p11test::HarnessProfile());
    m_prompter.shown.clear();
    m_prompter.reader = s_bed->reader();
    OpenCard();
    EXPECT_TRUE(m_prompter.shown.empty()) << ::testing::PrintToString(m_prompter.Texts());
    ASSERT_TRUE(manager().Close());
  }
}

// ---- SoftHSM2 ------------------------------------------------------------------

constexpr char kSoftHsmLib[] = "/usr/lib/softhsm/libsofthsm2.so";

// The token and both PINs are set up through PKCS#11 calls, so no PIN appears in any argv; the
// program then loads SoftHSM2 through its environment variable.
TEST(PinManagerSoftHsm, ChangesThePinAndWatchesByPolling) {
  p11test::SoftHsm store;
  ::setenv("SOFTHSM2_CONF", store.Conf().c_str(), 1);
  {
    // A token with its PINs, made through the module (no PIN in any argv).
    Pkcs11Module hsm(kSoftHsmLib);
    ASSERT_TRUE(hsm.ok()) << hsm.error();
    CK_FUNCTION_LIST_PTR f = hsm.f();
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slotIds[8];
    CK_ULONG n = 8;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, slotIds, &n), CKR_OK);
    ASSERT_GE(n, 1u);
    CK_UTF8CHAR label[32];
    // PKCS#11 labels are 32 bytes padded with blanks, not NUL-terminated.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Soft token", 10);
    std::string so = "56785678", user = "12341234";
    ASSERT_EQ(f->C_InitToken(slotIds[0], reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(), label), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    CK_SLOT_ID tokens[8];
    n = 8;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, tokens, &n), CKR_OK);
    CK_SLOT_ID ours = tokens[0];
    // Starts from the first token and takes the one labelled "Soft token" when it is found.
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO ti{};
      if (f->C_GetTokenInfo(tokens[i], &ti) == CKR_OK && FixedText(ti.label, 32) == "Soft token") ours = tokens[i];
    }
    ASSERT_EQ(f->C_OpenSession(ours, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(f->C_Login(h, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size()), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(user.data()), user.size()), CKR_OK);
    // Finalised here so the program's own module instance initialises it afresh.
    f->C_Finalize(nullptr);
  }
  // The program finds the module through its environment variable.
  ::setenv("VEXAPIN_PKCS11_MODULE", kSoftHsmLib, 1);
  // Constructed while the variable is set, and the variable is removed right after so later tests
  // are not affected.
  Pkcs11Module module;
  ::unsetenv("VEXAPIN_PKCS11_MODULE");
  ASSERT_TRUE(module.ok()) << module.error();
  ScriptedPrompter p;
  {
    // SoftHSM2's slot description is its own: the token's entry is chosen.
    class Pick : public Prompter {
     public:
      explicit Pick(ScriptedPrompter& inner) : m(inner) {}
      void Message(const QString& t, const QString& c, Icon i) override { m.Message(t, c, i); }
      std::optional<int> ChooseReader(const std::vector<ReaderEntry>& e) override {
        for (std::size_t i = 0; i < e.size(); ++i)
          if (e[i].label == "Soft token") {
            m.reader = e[i].reader;
            return m.ChooseReader(e);
          }
        return std::nullopt;
      }
      bool AskPin(PinDialog::Mode md, vexa::SecureString& v) override { return m.AskPin(md, v); }
      bool AskChange(ChangeDialog::Mode md, vexa::SecureString& a, vexa::SecureString& b) override {
        return m.AskChange(md, a, b);
      }
      ScriptedPrompter& m;
    } pick(p);
    MainWindow win(module, pick);
    ASSERT_TRUE(win.manager().Open()) << ::testing::PrintToString(p.Texts());
    EXPECT_EQ(p11test::LinesStarting(win.textArea()->toPlainText().toStdString(), "Smart Card Label : "),
              std::vector<std::string>{"Soft token"});
    // Waits up to 5 s for the manager to report that its watcher polls the slot.
    EXPECT_TRUE(QTest::qWaitFor([&] { return win.manager().polling(); }, 5000))
        << "the watcher falls back to polling the slot";
    p.answers.push_back({"12341234", "43214321", "43214321"});
    win.action(kCmdChangePin)->trigger();
    EXPECT_EQ(p.Texts(), std::vector<std::string>{"Operation successful"});
    p.shown.clear();
    p.answers.push_back({"43214321"});
    win.action(kCmdVerifyPin)->trigger();
    EXPECT_EQ(p.Texts(), std::vector<std::string>{"PIN correctly verified."});
    p.shown.clear();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(win.manager().Close());
    // The polling watcher must stop within 2 s of Close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the polling watcher stops at once";
    DeliverReports();
    EXPECT_TRUE(p.shown.empty()) << ::testing::PrintToString(p.Texts());
  }
  ::unsetenv("SOFTHSM2_CONF");
}

}  // namespace

int main(int argc, char** argv) {
  // The QApplication must exist before any test builds a widget; it lives until RUN_ALL_TESTS
  // returns.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
