// The card tool's command words and texts, without a card: the words are found
// inside the arguments only, "showcert" first; the texts of the boxes in both
// languages, with the container name put in place of the mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer.h"

namespace {

using vexainst::Command;

TEST(VexainstCommandLine, WordsAreFoundInTheArgumentsOnly) {
  struct Case {
    std::vector<const char*> argv;
    Command expected;
  } cases[] = {
      {{"/usr/bin/vexainst"}, Command::MainDialog},
      {{"vexainst", "showcert"}, Command::ShowCert},
      {{"vexainst", "silentintro"}, Command::SilentIntro},
      // Inside a longer argument, as the words were always looked for.
      {{"vexainst", "/showcert"}, Command::ShowCert},
      {{"vexainst", "--silentintro=yes"}, Command::SilentIntro},
      // Both: "showcert" wins wherever it stands.
      {{"vexainst", "silentintro", "showcert"}, Command::ShowCert},
      // The program's own path never counts.
      {{"/opt/showcert/vexainst"}, Command::MainDialog},
      {{"/home/silentintro/vexainst", "other"}, Command::MainDialog},
      {{"/opt/showcert/vexainst", "silentintro"}, Command::SilentIntro},
      // A word split over two arguments is no word.
      {{"vexainst", "show", "cert"}, Command::MainDialog},
      {{"vexainst", "Showcert"}, Command::MainDialog},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const char* a : c.argv) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(vexainst::CommandOf(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
  }
  EXPECT_EQ(vexainst::CommandOf(0, nullptr), Command::MainDialog);
}

class VexainstTexts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vexainst::RegisterStrings()); }
};

TEST_F(VexainstTexts, EveryTextExistsInBothLanguagesAndTheEnglishOnesReadAsGiven) {
  using vexa::Language;
  struct Case {
    UINT id;
    const char* english;
  } cases[] = {
      {vexainst::IDS_CSP_NOT_INSTALLED, "CSP not installed"},
      {vexainst::IDS_READ_ERROR, "Error reading Smart Card."},
      {vexainst::IDS_FOUND_DATA, "Found data about |*|. Insert in the system?"},
      {vexainst::IDS_INSTALLING, "Installing the certificates from the Smart Card."},
      {vexainst::IDS_COMPLETE, "Operation complete."},
      {vexainst::IDS_NOT_ACCEPTABLE,
       "The certificate is not acceptable because it doesn't match one of the smart card's keys."},
      {vexainst::IDS_CA_CERT, "The certificate found is a \"CA\" certificate, it will be placed in \"CA\" store."},
      {vexainst::IDS_ROOT_CERT,
       "The certificate found is a \"ROOT\" certificate, it will be placed in \"ROOT\" store."},
      {vexainst::IDS_CARD_EMPTY, "The Smart Card is empty"},
      {vexainst::IDS_READING, "Reading Smart Card."},
      {vexainst::IDD_MAIN_CAPTION, "      Install the smartcard certificates"},
      {vexainst::IDS_BUTTON_START, "Start"},
      {vexainst::IDS_BUTTON_EXIT, "Exit"},
      {vexainst::IDS_STORE_ERROR, "The certificate cannot be placed in the \"|*|\" store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(vexainst::Text(c.id, Language::English), c.english);
    const std::string italian = vexainst::Text(c.id, Language::Italian);
    EXPECT_FALSE(italian.empty());
    EXPECT_NE(italian, c.english);
  }
  // The boxes' buttons speak the user's language too.
  EXPECT_EQ(vexainst::Text(vexainst::IDS_YES, Language::English), "&Yes");
  EXPECT_EQ(vexainst::Text(vexainst::IDS_YES, Language::Italian), "&Sì");
  // The question keeps its mark in Italian too, so the name goes in.
  EXPECT_NE(vexainst::Text(vexainst::IDS_FOUND_DATA, Language::Italian).find("|*|"), std::string::npos);
}

TEST_F(VexainstTexts, TheQuestionNamesTheContainerAndTheCspErrorItsCode) {
  struct Case {
    const char* locale;
    std::string container;
    std::string expected;
  } cases[] = {
      {"C", "Auth key", "Found data about Auth key. Insert in the system?"},
      {"it_IT.UTF-8", "Auth key", "Trovati dati relativi a Auth key. Inserirli nel sistema?"},
      // A name holding the mark itself is put in once, as it is.
      {"C", "a |*| b", "Found data about a |*| b. Insert in the system?"},
      {"C", "", "Found data about . Insert in the system?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + std::string(" ") + c.container);
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(vexainst::FoundDataText(c.container), c.expected);
  }
  unsetenv("LC_ALL");
  EXPECT_EQ(vexainst::ErrorOpeningCspText(0x80090016), "Error opening CSP - 0x80090016");
  EXPECT_EQ(vexainst::ErrorOpeningCspText(5), "Error opening CSP - 0x00000005");

  // A certificate that cannot be put in its store: the store's name and the
  // code, in the user's language.
  struct StoreCase {
    const char* locale;
    std::string store;
    DWORD code;
    std::string expected;
  } stores[] = {
      {"C", "MY", 0x80092004, "The certificate cannot be placed in the \"MY\" store - 0x80092004"},
      {"C", "ROOT", 5, "The certificate cannot be placed in the \"ROOT\" store - 0x00000005"},
      {"it_IT.UTF-8", "CA", 0x80070005, "Impossibile inserire il certificato nell'archivio \"CA\" - 0x80070005"},
  };
  for (const auto& c : stores) {
    SCOPED_TRACE(c.locale + std::string(" ") + c.store);
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(vexainst::StoreErrorText(c.store, c.code), c.expected);
  }
  unsetenv("LC_ALL");
}

}  // namespace

namespace {

// The notes of a silent run without a display, as standard error shows them.
TEST(VexainstTextUi, NotesAreOneLineEachWithoutControlCharacters) {
  struct Case {
    vexainst::Icon icon;
    std::string text;
    std::string line;
  } cases[] = {
      {vexainst::Icon::Information, "Operation complete.", "vexainst: Operation complete.\n"},
      {vexainst::Icon::Warning, "refused", "vexainst: warning: refused\n"},
      {vexainst::Icon::Error, "Failed Get certificate", "vexainst: error: Failed Get certificate\n"},
      // A label with a line end or an escape sequence cannot add lines or
      // steer the terminal.
      {vexainst::Icon::Information, "a\nb\x1b[2Jc\x7f", "vexainst: a?b?[2Jc?\n"},
      {vexainst::Icon::Information, "Chiave è", "vexainst: Chiave è\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vexainst::TextUi ui;
    testing::internal::CaptureStderr();
    ui.Message(c.text, c.icon);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  vexainst::TextUi ui;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ui.Ask("Insert?\r"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexainst: Insert?? yes\n");
}

}  // namespace
