// The PIN manager's dialogs, texts and file versions, on the offscreen
// platform: what the entry fields keep, the entry rules of each dialog and
// their messages, the reader choice, the window's menus without a card, and
// the version note read from the built program.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

#include "pin_ui.h"
#include "versions.h"
#include "vexa/platform/stringtable.h"

using namespace vexapin;

namespace {

struct Shown {
  QString text, caption;
  Icon icon;
};

// Records what the dialogs show instead of showing it.
struct Recorder {
  std::vector<Shown> shown;
  Notify notify() {
    return [this](const QString& t, const QString& c, Icon i) { shown.push_back({t, c, i}); };
  }
};

std::string Std(const QString& s) { return s.toStdString(); }

}  // namespace

// Checks how FixedText reads a blank-padded fixed-length field: it reads no byte past the given
// length, so "ABCDEFGHGARBAGE" at length 8 gives "ABCDEFGH". It drops trailing blanks but keeps
// inner ones, and a field of 32 blanks comes back empty.
TEST(FixedText, ReadsAtItsLengthAndTrimsTrailingBlanks) {
  struct Case {
    std::string field;  // the bytes of the field
    std::size_t length;
    std::string want;
  };
  // The last case is built with an explicit length of 15 so the string keeps its embedded NUL and
  // the bytes after it; the case expects "Short", so a NUL ends the text before the field's
  // length.
  const Case cases[] = {
      {"Harness card" + std::string(20, ' '), 32, "Harness card"},
      {std::string(32, ' '), 32, ""},
      {"A  B   ", 7, "A  B"},                         // inner blanks stay
      {"LABEL-WITHOUT-ANY-PADDING-32-CHX", 32, "LABEL-WITHOUT-ANY-PADDING-32-CHX"},
      {"ABCDEFGHGARBAGE", 8, "ABCDEFGH"},             // nothing read past the field
      {std::string("Short\0garbage  ", 15), 15, "Short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // FixedText takes CK_UTF8CHAR bytes, so the char data of the std::string is reinterpreted
    // rather than copied.
    EXPECT_EQ(FixedText(reinterpret_cast<const CK_UTF8CHAR*>(c.field.data()), c.length), c.want);
  }
  // A null field with a non-zero length must give an empty result.
  EXPECT_EQ(FixedText(nullptr, 32), "");
}

// The cases pin the reader-name match: "OMNIKEY CardMan 3821" with or without the trailing slot
// numbers counts as a PIN pad. Another model number, another reader, a leading blank or an empty
// name does not, so the name has to start with that model.
TEST(PinPad, ReaderNamesThatTakeThePinThemselves) {
  struct Case {
    const char* reader;
    bool pinPad;
  };
  for (const auto& c : {Case{"OMNIKEY CardMan 3821 00 00", true}, Case{"OMNIKEY CardMan 3821", true},
                        Case{"OMNIKEY CardMan 3121 00 00", false}, Case{"Vexa Reader A 00 00", false},
                        Case{" OMNIKEY CardMan 3821", false}, Case{"", false}}) {
    EXPECT_EQ(IsPinPadReader(c.reader), c.pinPad) << c.reader;
  }
}

// The 25 typed characters are cut to kMaxEntry. After one Backspace the taken value is the 18
// characters "123456789012345678", so this test holds kMaxEntry at 19.
TEST(PinEdit, KeepsAtMostTheMaximumAndShowsOnlyBullets) {
  PinEdit e;
  QTest::keyClicks(&e, "1234567890123456789012345");
  EXPECT_EQ(e.length(), kMaxEntry);
  // text() returns one U+25CF bullet per kept character, so the typed digits can only be read back
  // through Take.
  EXPECT_EQ(e.text(), QString(kMaxEntry, QChar(0x25CF))) << "the field shows no typed character";
  QTest::keyClick(&e, Qt::Key_Backspace);
  // Ctrl+V must add nothing, so the length stays one below the maximum after the Backspace.
  QTest::keyClick(&e, Qt::Key_V, Qt::ControlModifier);  // no paste
  EXPECT_EQ(e.length(), kMaxEntry - 1);
  vexa::SecureString out;
  e.Take(out);
  EXPECT_EQ(std::string(out.data(), out.size()), "123456789012345678");
  // Take moves the value into the SecureString and leaves the field at length 0.
  EXPECT_EQ(e.length(), 0) << "taking the value empties the field";
  EXPECT_TRUE(e.text().isEmpty());
}

// PIN mode refuses 3, 9 and 0 characters and accepts 4 and 8, so a PIN must have 4 to 8
// characters. PUK mode accepts both 1 and 12 characters, so these cases set no such bound for a
// PUK.
TEST(PinDialog, EntryRules) {
  struct Case {
    PinDialog::Mode mode;
    const char* typed;
    bool accepted;
  };
  const Case cases[] = {
      {PinDialog::kPinMode, "123", false},       {PinDialog::kPinMode, "123456789", false},
      {PinDialog::kPinMode, "", false},          {PinDialog::kPinMode, "1234", true},
      {PinDialog::kPinMode, "12345678", true},   {PinDialog::kPukMode, "123456789012", true},
      {PinDialog::kPukMode, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.mode == PinDialog::kPinMode ? " PIN" : " PUK"));
    Recorder r;
    // The dialog reports through the Recorder's callback instead of a message box, so a refusal
    // never blocks the test.
    PinDialog d(c.mode, r.notify());
    // Showing the dialog lets the clicks reach its widgets and makes the isVisible check
    // meaningful.
    d.show();
    EXPECT_EQ(Std(d.windowTitle()), c.mode == PinDialog::kPinMode ? "PIN Management" : "PUK Management");
    QTest::keyClicks(d.edit(), c.typed);
    QTest::mouseClick(d.verifyButton(), Qt::LeftButton);
    if (c.accepted) {
      EXPECT_EQ(d.result(), QDialog::Accepted);
      EXPECT_TRUE(r.shown.empty());
      vexa::SecureString v;
      d.Take(v);
      EXPECT_EQ(std::string(v.data(), v.size()), c.typed);
    } else {
      ASSERT_EQ(r.shown.size(), 1u);
      EXPECT_EQ(Std(r.shown[0].text), "Wrong PIN length.");
      // A refused entry leaves the dialog open and gives it no result; only Cancel then rejects
      // it.
      EXPECT_TRUE(d.isVisible()) << "the dialog stays for another try";
      QTest::mouseClick(d.cancelButton(), Qt::LeftButton);
      EXPECT_EQ(d.result(), QDialog::Rejected);
      EXPECT_EQ(d.edit()->length(), 0) << "a cancelled entry is wiped";
    }
  }
}

// The new value is checked against a minimum length only: kChangePin accepts a 10-digit PIN that
// PinDialog would refuse, and kChangePuk accepts "12". Any difference between the new value and
// its confirmation, in one digit or in length, gives the mismatch message.
TEST(ChangeDialog, EntryRules) {
  struct Case {
    ChangeDialog::Mode mode;
    const char *oldValue, *newValue, *confirm;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {ChangeDialog::kChangePin, "12345678", "123", "123", "Wrong PIN length."},
      {ChangeDialog::kChangePin, "12345678", "1234567890", "1234567890", nullptr},  // only the minimum
      {ChangeDialog::kChangePin, "12345678", "11112222", "11112223", "Confirmation PIN and New PIN do not match"},
      {ChangeDialog::kChangePin, "12345678", "11112222", "1111222", "Confirmation PIN and New PIN do not match"},
      {ChangeDialog::kChangePuk, "87654321", "12", "12", nullptr},
      {ChangeDialog::kChangePuk, "87654321", "99998888", "99998880", "Confirmation PIN and New PIN do not match"},
      {ChangeDialog::kInitPin, "87654321", "123", "123", "Wrong PIN length."},
      {ChangeDialog::kInitPin, "87654321", "24682468", "24682468", nullptr},
  };
  // Both tables are indexed by the mode, so kChangePin, kChangePuk and kInitPin must be 0, 1 and 2
  // in that order.
  const char* titles[] = {"PIN Change", "PUK Change", "Init PIN"};
  const char* buttons[] = {"Change PIN", "Change PUK", "Init PIN"};
  for (const auto& c : cases) {
    // std::to_string takes the mode directly, which needs an unscoped enum that converts to int.
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.newValue + "/" + c.confirm);
    Recorder r;
    ChangeDialog d(c.mode, r.notify());
    d.show();
    EXPECT_EQ(Std(d.windowTitle()), titles[c.mode]);
    EXPECT_EQ(Std(d.changeButton()->text()), buttons[c.mode]);
    QTest::keyClicks(d.oldEdit(), c.oldValue);
    QTest::keyClicks(d.newEdit(), c.newValue);
    QTest::keyClicks(d.confirmEdit(), c.confirm);
    QTest::mouseClick(d.changeButton(), Qt::LeftButton);
    if (c.message == nullptr) {
      EXPECT_EQ(d.result(), QDialog::Accepted);
      EXPECT_TRUE(r.shown.empty());
      vexa::SecureString o, n;
      // Take returns the old and new values; the confirmation is not returned, and its field must
      // be empty afterwards.
      d.Take(o, n);
      EXPECT_EQ(std::string(o.data(), o.size()), c.oldValue);
      EXPECT_EQ(std::string(n.data(), n.size()), c.newValue);
      EXPECT_EQ(d.confirmEdit()->length(), 0);
    } else {
      ASSERT_EQ(r.shown.size(), 1u);
      // The English mismatch text is the PIN wording for every mode, including kChangePuk.
      EXPECT_EQ(Std(r.shown[0].text), c.message);
      QTest::mouseClick(d.cancelButton(), Qt::LeftButton);
      EXPECT_EQ(d.oldEdit()->length() + d.newEdit()->length() + d.confirmEdit()->length(), 0)
          << "a cancelled entry is wiped";
    }
  }
}

TEST(ChangeDialog, PukMismatchSpeaksOfThePukInItalian) {
  // value_or("") turns a missing string into a failed comparison instead of an exception.
  EXPECT_EQ(vexa::LoadString("vexapin", kPukMismatch, vexa::Language::Italian).value_or(""),
            "Il PUK di conferma e il nuovo PUK non coincidono");
}

// An entry with an empty token label is shown as "(Unsupported)". chosen() gives the row, not the
// entry's number: row 0 holds the entry numbered 1 and chosen() returns 0, while both refusals
// leave it at -1.
TEST(ReaderDialog, UnsupportedCardsAndNoChoiceAreRefused) {
  const std::vector<ReaderEntry> entries = {{1, "Reader A", "Harness card"}, {2, "Reader B", ""}};
  EXPECT_EQ(Std(entries[0].Text()), "Reader A : Harness card");
  EXPECT_EQ(Std(entries[1].Text()), "Reader B (Unsupported)");
  struct Case {
    int row;  // -1: none
    const char* message;
    int chosen;
  };
  for (const auto& c : {Case{-1, "Select a smart card reader.", -1},
                        Case{1, "Card unsupported, insert a valid card.", -1}, Case{0, nullptr, 0}}) {
    SCOPED_TRACE(c.row);
    Recorder r;
    ReaderDialog d(entries, r.notify());
    d.show();
    EXPECT_EQ(Std(d.list()->headerItem()->text(0)), "Smart Card Readers (Token Label)");
    // A row of -1 leaves the list with no current item, which gives the "select a reader" refusal.
    if (c.row >= 0) d.list()->setCurrentItem(d.list()->topLevelItem(c.row));
    QTest::mouseClick(d.selectButton(), Qt::LeftButton);
    EXPECT_EQ(d.chosen(), c.chosen);
    if (c.message) {
      ASSERT_EQ(r.shown.size(), 1u);
      EXPECT_EQ(Std(r.shown[0].text), c.message);
    } else {
      EXPECT_TRUE(r.shown.empty());
      EXPECT_EQ(d.result(), QDialog::Accepted);
    }
  }
}

// The table pins the exact English wording character for character, including the trailing blank
// of kApiInfoTitle. It also requires an Italian text for each id.
TEST(Texts, KeepTheirWordingInBothLanguages) {
  struct Case {
    UINT id;
    const char* english;
  };
  const Case cases[] = {
      {kNotAvailable, "Not Avaiable"},
      {kErrorOccured, "An error has occured."},
      {kModulesMisplaced,
       "NOTE : NOT ALL THE API MODULES ARE PLACED IN THE CORRECT POSITION. THIS MAY CAUSE A MALFUCTION OF THE API!"},
      {kUnlockPik, "Unlock PIK"},
      {kReaderUnsupportedCard, "This smart card reader contain an not supported card."},
      {kRemoved, "SmartCard has been removed from reader"},
      {kApiInfoTitle, "------------------VEXA API INFORMATION--------------- "},
      {kTotalPublic, "Total public memory : "},
      {kNoSession, "No open session"},
  };
  // The texts are registered before any lookup, since LoadString only finds registered tables.
  RegisterTexts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(vexa::LoadString("vexapin", c.id, vexa::Language::English).value_or(""), c.english);
    const auto it = vexa::LoadString("vexapin", c.id, vexa::Language::Italian);
    ASSERT_TRUE(it.has_value()) << "every text has its Italian twin";
  }
  // For each id from kAboutMenu to kNoReaderWithCard, inclusive, an id must exist in both
  // languages or in neither.
  for (UINT id = kAboutMenu; id <= kNoReaderWithCard; ++id) {
    const auto en = vexa::LoadString("vexapin", id, vexa::Language::English);
    const auto it = vexa::LoadString("vexapin", id, vexa::Language::Italian);
    EXPECT_EQ(en.has_value(), it.has_value()) << id;
  }
}

// ---- version notes ------------------------------------------------------------

namespace {
// Returns the whole file as bytes. A missing file leaves the stream failed, so both iterators are
// at the end and the vector is empty.
std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Writes v little-endian over four existing bytes: v = 2 gives 02 00 00 00, and v = 0x7FFFFFFF
// gives FF FF FF 7F. The caller must make sure at+3 is inside d.
void Put32(std::vector<unsigned char>& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace

TEST(VersionNote, TheProgramCarriesItsVersion) {
  const auto v = ReadVersionNote(VEXAPIN_PROGRAM);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text(), "1.0.2.1 (1.0.2.1)");
  EXPECT_FALSE(ReadVersionNote("/nonexistent/vexapin").has_value());
}

TEST(VersionNote, BadFilesGiveNoVersionAndNoCrash) {
  const auto good = ReadAll(VEXAPIN_PROGRAM);
  // Every header spoil below writes below offset 0x40, so the file must be larger than those 64
  // bytes.
  ASSERT_GT(good.size(), 64u);
  // Where the note's header sits: 12 bytes before its name.
  const unsigned char name[] = {'V', 'e', 'x', 'a', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // std::search finds the first occurrence of the note's name. The note's name size, description
  // size and type, four bytes each, come before it, and the cases below write at note, note+4 and
  // note+8.
  const auto it = std::search(good.begin(), good.end(), std::begin(name), std::end(name));
  ASSERT_NE(it, good.end());
  const std::size_t note = static_cast<std::size_t>(it - good.begin()) - 12;
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> spoil;
  };
  // Each case spoils one thing in a fresh copy of the good bytes: the size, the magic, the class,
  // the section table, or a field of the note itself.
  const Case cases[] = {
      {"empty", [](auto& d) { d.clear(); }},
      {"header only", [](auto& d) { d.resize(63); }},
      {"not ELF", [](auto& d) { d[1] = 'X'; }},
      {"32-bit class", [](auto& d) { d[4] = 1; }},
      {"section table past the end", [](auto& d) { Put32(d, 0x28, 0xFFFFFFF0u); Put32(d, 0x2C, 0x7FFFFFFFu); }},
      {"huge section count", [](auto& d) { d[0x3C] = 0xFF; d[0x3D] = 0xFF; }},
      {"cut before the sections", [](auto& d) { d.resize(d.size() / 2); }},
      {"huge name size", [note](auto& d) { Put32(d, note, 0xFFFFFFFFu); }},
      {"huge description size", [note](auto& d) { Put32(d, note + 4, 0xFFFFFFF0u); }},
      {"short description", [note](auto& d) { Put32(d, note + 4, 16); }},
      {"other type", [note](auto& d) { Put32(d, note + 8, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = good;
    c.spoil(d);
    // ParseVersionNote works on bytes in memory, so nothing is written to disk.
    const auto v = ParseVersionNote(d);
    // A spoilt section table may still leave the note's section readable only
    // when the spoiling missed it; none of these do.
    EXPECT_FALSE(v.has_value());
  }
}

// ---- the main window without a module ---------------------------------------------

namespace {
// Refuses every question, with no reader chosen and no PIN given, and records each message, so the
// window's reaction to failure can be read back.
struct RecordingPrompter : Prompter {
  std::vector<Shown> shown;
  void Message(const QString& t, const QString& c, Icon i) override { shown.push_back({t, c, i}); }
  std::optional<int> ChooseReader(const std::vector<ReaderEntry>&) override { return std::nullopt; }
  bool AskPin(PinDialog::Mode, vexa::SecureString&) override { return false; }
  bool AskChange(ChangeDialog::Mode, vexa::SecureString&, vexa::SecureString&) override { return false; }
};
}  // namespace

TEST(MainWindow, StartsWithoutSessionAndRefusesAMissingModule) {
  // The module path does not exist, so any attempt to load it fails.
  Pkcs11Module missing("/nonexistent/libnothing.so");
  RecordingPrompter p;
  MainWindow w(missing, p);
  w.show();
  EXPECT_EQ(Std(w.windowTitle()), "vexapin");
  EXPECT_EQ(Std(w.textArea()->toPlainText()), "No open session");
  struct Case {
    int id;
    bool enabled;
  };
  // With no session, only Open and API information are enabled; every command that needs a card is
  // disabled.
  for (const auto& c : {Case{kCmdOpen, true}, Case{kCmdClose, false}, Case{kCmdInfo, false},
                        Case{kCmdVerifyPin, false}, Case{kCmdChangePin, false}, Case{kCmdInitPin, false},
                        Case{kCmdVerifyPuk, false}, Case{kCmdChangePuk, false}, Case{kCmdApiInfo, true}}) {
    SCOPED_TRACE(c.id);
    ASSERT_NE(w.action(c.id), nullptr);
    EXPECT_EQ(w.action(c.id)->isEnabled(), c.enabled);
  }
  w.action(kCmdOpen)->trigger();
  ASSERT_EQ(p.shown.size(), 1u);
  // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
  // message may vary.
  EXPECT_TRUE(Std(p.shown[0].text).rfind("Internal PKCS11 module error.", 0) == 0) << Std(p.shown[0].text);
  EXPECT_FALSE(w.manager().sessionOpen());
}

// The registry is read from the file named by VEXA_REGISTRY. With the Path key pointing at the
// program's folder, the vexapin line carries its version; without the key, it reads "Not Avaiable"
// and one system error message is shown. The library folder is the empty temporary folder, so the
// module's line is "Not Avaiable" in both cases.
TEST(MainWindow, ApiInformationListsTheModulesVersions) {
  vexa::test::TempDir dir("vexapin-api");
  const std::string program = VEXAPIN_PROGRAM;
  // The folder is everything before the last '/' of the program's path.
  const std::string programDir = program.substr(0, program.rfind('/'));
  struct Case {
    const char* what;
    bool registry;  // the registry names the programs' folder
    std::string vexapinLine;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"with the folder", true, "vexapin version : 1.0.2.1 (1.0.2.1)", {}},
      {"without the key", false, "vexapin version : Not Avaiable", {"No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reg = dir / (std::string(c.registry ? "with" : "without") + ".reg");
    // A .reg text file in the temporary folder; only the case with the registry names the
    // VEXA_API_10 key and its Path value.
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                       << (c.registry ? "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n\"Path\"=\"" + programDir + "\"\n"
                                      : std::string("[HKEY_LOCAL_MACHINE\\Software\\Other]\n"));
    ::setenv("VEXA_REGISTRY", reg.c_str(), 1);
    Pkcs11Module missing("/nonexistent/libnothing.so");
    RecordingPrompter p;
    MainWindow w(missing, p);
    // The temporary folder holds no library, so the module's version cannot be found there.
    w.manager().SetLibraryFolder(dir.str());  // holds no library
    w.action(kCmdApiInfo)->trigger();
    ::unsetenv("VEXA_REGISTRY");
    const std::string text = Std(w.textArea()->toPlainText());
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Splits the text area into lines, so each expected line can be looked for on its own.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines.front(), "------------------VEXA API INFORMATION--------------- ");
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.vexapinLine), lines.end()) << text;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "libvexa_pkcs11.so version : Not Avaiable"), lines.end()) << text;
    EXPECT_EQ(lines.back(),
              "NOTE : NOT ALL THE API MODULES ARE PLACED IN THE CORRECT POSITION. THIS MAY CAUSE A MALFUCTION OF THE API!");
    // The number of messages must match exactly: none with the folder, and one without it.
    ASSERT_EQ(p.shown.size(), c.messages.size());
    for (std::size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(Std(p.shown[i].text), c.messages[i]);
  }
}

// ---- the manager against a small fake module ---------------------------------------

namespace fake {

// What the fake module answers; the watcher thread reads it beside the test.
std::atomic<CK_RV> slotInfoRv{CKR_OK};       // C_GetSlotInfo's answer
// The watcher thread reads these values while the test changes them, so they are atomics.
std::atomic<bool> tokenPresent{true};        // CKF_TOKEN_PRESENT in the slot flags
std::atomic<CK_RV> closeAllRv{CKR_OK};       // C_CloseAllSessions' answer
// slotInfoCalls counts the watcher's looks; finalizes and logins count how often the manager ended
// the module and logged in.
std::atomic<int> slotInfoCalls{0}, finalizes{0}, logins{0};
std::atomic<bool> initialized{false};

// The fixture calls Reset in SetUp, and tests that loop over several managers call it again for
// each case, because these values are globals that outlive each test.
void Reset() {
  slotInfoRv = CKR_OK;
  tokenPresent = true;
  closeAllRv = CKR_OK;
  slotInfoCalls = finalizes = logins = 0;
  initialized = false;
}

// C_Initialize sets the flag that C_GetSlotInfo and C_Login check, and C_Finalize clears it again.
CK_RV Initialize(void*) {
  initialized = true;
  return CKR_OK;
}
CK_RV Finalize(void*) {
  ++finalizes;
  initialized = false;
  return CKR_OK;
}
// Follows the two-call pattern: with no list it only reports a count of 1; with room for one entry
// it writes slot 7.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (list != nullptr && *count >= 1) list[0] = 7;
  *count = 1;
  return CKR_OK;
}
// Counts every call before the initialised check, so each look is counted even when it fails. The
// blank fill before the description leaves a padded field that FixedText trims to "Fake reader".
// The set return value is given even with the info filled in.
CK_RV GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR info) {
  ++slotInfoCalls;
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::memset(info, ' ', sizeof *info);
  std::memcpy(info->slotDescription, "Fake reader", 11);
  info->flags = tokenPresent ? CKF_TOKEN_PRESENT : 0;
  return slotInfoRv.load();
}
// The token always has the label "Fake card" and no flags.
CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  std::memset(info, ' ', sizeof *info);
  std::memcpy(info->label, "Fake card", 9);
  info->flags = 0;
  return CKR_OK;
}
CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
  *h = 1;
  return CKR_OK;
}
CK_RV CloseAllSessions(CK_SLOT_ID) { return closeAllRv.load(); }
// Slot events are not supported; the tests wait for polling() to turn true before going on.
CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, void*) { return CKR_FUNCTION_NOT_SUPPORTED; }
// Object search always fails.
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_FUNCTION_FAILED; }
// Counts every call, so a test can check that a command never reached the login.
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
  ++logins;
  return initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}
CK_RV Logout(CK_SESSION_HANDLE) { return CKR_OK; }

// Value-initialisation leaves every entry not set here as null.
CK_FUNCTION_LIST List() {
  CK_FUNCTION_LIST l{};
  l.version = {2, 40};
  l.C_Initialize = Initialize;
  l.C_Finalize = Finalize;
  l.C_GetSlotList = GetSlotList;
  l.C_GetSlotInfo = GetSlotInfo;
  l.C_GetTokenInfo = GetTokenInfo;
  l.C_OpenSession = OpenSession;
  l.C_CloseAllSessions = CloseAllSessions;
  l.C_WaitForSlotEvent = WaitForSlotEvent;
  l.C_FindObjectsInit = FindObjectsInit;
  l.C_Login = Login;
  l.C_Logout = Logout;
  return l;
}

}  // namespace fake

// Answers the manager's questions; a PIN dialog may run something while "open".
struct FakePrompter : Prompter {
  std::vector<Shown> shown;
  // Runs inside AskPin and AskChange, while the "dialog" is open, so events can happen between the
  // question and the command that follows it.
  std::function<void()> whileOpen;
  void Message(const QString& t, const QString& c, Icon i) override { shown.push_back({t, c, i}); }
  // Always picks the first entry, which is the fake module's only slot.
  std::optional<int> ChooseReader(const std::vector<ReaderEntry>&) override { return 0; }
  bool AskPin(PinDialog::Mode, vexa::SecureString& value) override {
    if (whileOpen) whileOpen();
    // Every PIN question is answered with "1234" and accepted.
    value.assign("1234");
    return true;
  }
  bool AskChange(ChangeDialog::Mode, vexa::SecureString& o, vexa::SecureString& n) override {
    if (whileOpen) whileOpen();
    o.assign("1234");
    n.assign("5678");
    return true;
  }
};

// list must be declared before module, because module is built from list's address and members are
// initialised in declaration order.
class FakeModule : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
  // Lets the polling watcher look at the slot a few more times.
  bool WatcherLooks(int times) {
    // The target is taken from the current count, so the wait needs that many new looks; qWaitFor
    // returns false after 10 seconds.
    const int until = fake::slotInfoCalls + times;
    return QTest::qWaitFor([&] { return fake::slotInfoCalls >= until; }, 10000);
  }
  CK_FUNCTION_LIST list = fake::List();
  Pkcs11Module module{&list};
  FakePrompter prompter;
};

// Only CKR_OK without the token flag, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT and
// CKR_DEVICE_REMOVED end the session. CKR_GENERAL_ERROR, CKR_DEVICE_ERROR and a present token
// leave it open.
TEST_F(FakeModule, PollingTakesOnlyTheModulesWordForARemoval) {
  struct Case {
    const char* name;
    CK_RV rv;
    bool present;
    bool removed;
  };
  const Case cases[] = {
      {"passing fault", CKR_GENERAL_ERROR, true, false},
      {"device error", CKR_DEVICE_ERROR, true, false},
      {"token present", CKR_OK, true, false},
      {"no token flag", CKR_OK, false, true},
      {"slot gone", CKR_SLOT_ID_INVALID, true, true},
      {"token not present", CKR_TOKEN_NOT_PRESENT, true, true},
      {"device removed", CKR_DEVICE_REMOVED, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    prompter.shown.clear();
    PinManager m(module, prompter);
    ASSERT_TRUE(m.Open());
    // The answers change only once the watcher is polling, so it is the watcher that sees them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.polling(); }, 10000));
    fake::slotInfoRv = c.rv;
    fake::tokenPresent = c.present;
    if (c.removed) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !m.sessionOpen(); }, 10000));
      ASSERT_EQ(prompter.shown.size(), 1u);
      EXPECT_EQ(Std(prompter.shown[0].text), "SmartCard has been removed from reader");
      // The removal ends the module exactly once.
      EXPECT_EQ(fake::finalizes.load(), 1);
    } else {
      // Three more looks make sure the watcher has read the new answer, and processEvents delivers
      // any removal it queued for the main thread before the check.
      ASSERT_TRUE(WatcherLooks(3));
      QCoreApplication::processEvents();
      EXPECT_TRUE(m.sessionOpen());
      // gtest evaluates the streamed message only on failure, so front() runs only when shown is
      // not empty.
      EXPECT_TRUE(prompter.shown.empty()) << Std(prompter.shown.front().text);
      // Closing stops the watcher before m is destroyed at the end of the iteration.
      EXPECT_TRUE(m.Close());
    }
  }
}

TEST_F(FakeModule, ModuleFinalisedUnderThePollingWatcherEndsTheWatch) {
  PinManager m(module, prompter);
  ASSERT_TRUE(m.Open());
  ASSERT_TRUE(QTest::qWaitFor([&] { return m.polling(); }, 10000));
  // After this, C_GetSlotInfo answers CKR_CRYPTOKI_NOT_INITIALIZED, which the manager must treat
  // as a removal.
  fake::initialized = false;  // the watcher's next look answers not-initialised
  EXPECT_TRUE(QTest::qWaitFor([&] { return !m.sessionOpen(); }, 10000)) << "the watch went on";
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(Std(prompter.shown[0].text), "SmartCard has been removed from reader");
  // The removal joined the watcher: it looks no more.
  const int looks = fake::slotInfoCalls;
  QCoreApplication::processEvents();
  // The count stays the same after processing events, so the watcher no longer calls the module.
  EXPECT_EQ(fake::slotInfoCalls.load(), looks);
}

TEST_F(FakeModule, RemovalEndsTheOpeningWhateverClosingTheSessionsAnswers) {
  // Whatever C_CloseAllSessions answers, the removal must end the module once and show one
  // message.
  for (CK_RV closeRv : {CKR_OK, CKR_TOKEN_NOT_PRESENT, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED}) {
    SCOPED_TRACE(closeRv);
    fake::Reset();
    prompter.shown.clear();
    PinManager m(module, prompter);
    ASSERT_TRUE(m.Open());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.polling(); }, 10000));
    fake::closeAllRv = closeRv;
    fake::tokenPresent = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m.sessionOpen(); }, 10000));
    EXPECT_EQ(fake::finalizes.load(), 1);
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(Std(prompter.shown[0].text), "SmartCard has been removed from reader");
    // The state is reset: a new opening works and a user's Close shows nothing.
    fake::closeAllRv = CKR_OK;
    fake::tokenPresent = true;
    ASSERT_TRUE(m.Open());
    EXPECT_TRUE(m.Close());
    // The second opening and the user's Close add no message to the first one.
    EXPECT_EQ(prompter.shown.size(), 1u);
  }
}

// whileOpen removes the token and waits inside the dialog until the manager has closed the
// session. The command then must not log in, so logins stays 0, and the removal message is the
// only one shown.
TEST_F(FakeModule, RemovalWhileADialogIsOpenStopsTheCommand) {
  struct Case {
    const char* name;
    // Each case names a PinManager command as a pointer to member, called on m below.
    void (PinManager::*command)();
  };
  for (const auto& c : {Case{"verify PIN", &PinManager::VerifyPin}, Case{"verify PUK", &PinManager::VerifyPuk},
                        Case{"change PIN", &PinManager::ChangePin}, Case{"change PUK", &PinManager::ChangePuk},
                        Case{"init PIN", &PinManager::InitPin}}) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    prompter.shown.clear();
    PinManager m(module, prompter);
    ASSERT_TRUE(m.Open());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.polling(); }, 10000));
    prompter.whileOpen = [&] {
      fake::tokenPresent = false;
      EXPECT_TRUE(QTest::qWaitFor([&] { return !m.sessionOpen(); }, 10000));
    };
    (m.*c.command)();
    // whileOpen captures m by reference, and m is destroyed at the end of the iteration, so the
    // callback is cleared first.
    prompter.whileOpen = nullptr;
    EXPECT_EQ(fake::logins.load(), 0);
    ASSERT_EQ(prompter.shown.size(), 1u) << Std(prompter.shown.back().text);
    EXPECT_EQ(Std(prompter.shown[0].text), "SmartCard has been removed from reader");
  }
}

int main(int argc, char** argv) {
  // The QApplication is made before any test builds widgets, and lives until RUN_ALL_TESTS
  // returns.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
