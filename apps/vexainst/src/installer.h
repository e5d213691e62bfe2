// The card tool's work without any window: the command words, the texts, the
// walk over a card's certificates and the installation of each one into the
// user's and the machine's certificate stores. What the user sees and answers
// goes through InstallUi, which the Qt program implements with its status
// window and message boxes and which tests implement with scripted answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexa/platform/stringtable.h"
#include "vexa/platform/wintypes.h"

namespace vexainst {

// The string table's module name and ids.
inline constexpr std::string_view kModule = "vexainst";
enum TextId : UINT {
  IDS_CSP_NOT_INSTALLED = 102,
  IDS_READ_ERROR = 105,
  IDS_FOUND_DATA = 106,
  IDS_INSTALLING = 107,
  IDS_COMPLETE = 108,
  IDS_NOT_ACCEPTABLE = 115,
  IDS_CA_CERT = 116,
  IDS_ROOT_CERT = 117,
  IDS_CARD_EMPTY = 118,
  IDS_READING = 119,
  IDS_STORE_ERROR = 120,    // a certificate that cannot be put in its store ("|*|": the store's name)
  IDD_MAIN_CAPTION = 132,   // the caption of the main dialog's group frame
  IDS_BUTTON_START = 1001,  // button 1
  IDS_BUTTON_EXIT = 1002,   // button 2
  IDS_TITLE = 1003,         // the main dialog's and the message boxes' title
  IDS_YES = 1010,           // the buttons of the boxes
  IDS_NO = 1011,
  IDS_OK = 1012,
};

// The longest certificate the tool reads from a card (as the certificate
// monitor): a provider that reports more fails the read.
inline constexpr DWORD kMaxCertificate = 1024 * 1024;

// Messages the tool shows word for word in every language.
inline constexpr const char* kFailedGetCertificate = "Failed Get certificate";
inline constexpr const char* kErrorOpeningCsp = "Error opening CSP - 0x%08x";

// Registers the tool's texts (English and Italian); false when that fails.
bool RegisterStrings();
// The text of id in the user's language (or lang); empty when unknown.
std::string Text(UINT id);
std::string Text(UINT id, vexa::Language lang);
// String 106 with "|*|" replaced by the container name.
std::string FoundDataText(const std::string& container);
// "Error opening CSP - 0x%08x" with the code.
std::string ErrorOpeningCspText(DWORD code);
// String 120 with "|*|" replaced by the store's name, then " - 0x%08x" with
// the code.
std::string StoreErrorText(const std::string& store, DWORD code);

// What the command line asks for. The words are looked for as text inside the
// arguments (never the program's own path), "showcert" before "silentintro".
enum class Command { MainDialog, ShowCert, SilentIntro };
Command CommandOf(int argc, const char* const* argv);

// True when the registered provider "VEXA_CSP" has its key in the machine's
// registry (the provider list of the CryptoAPI services).
bool ProviderRegistered();

enum class Icon { Information, Warning, Error, Question };

// What an installation run shows and asks. Every call comes from the thread
// that runs the installation.
class InstallUi {
 public:
  virtual ~InstallUi() = default;
  // The status window with this text (shown, or its text changed).
  virtual void ShowStatus(const std::string& text) = 0;
  virtual void HideStatus() = 0;
  // A Yes/No question: true for Yes.
  virtual bool Ask(const std::string& text) = 0;
  // A box with an OK button.
  virtual void Message(const std::string& text, Icon icon) = 0;
};

// A run's boxes as lines on standard error, for a silent run without a display:
// questions are answered Yes (a silent run asks none).
class TextUi : public InstallUi {
 public:
  void ShowStatus(const std::string&) override {}
  void HideStatus() override {}
  bool Ask(const std::string& text) override;
  void Message(const std::string& text, Icon icon) override;
};

// True when the environment names a display (X11, Wayland) or a Qt platform.
bool HasDisplay();

// How a run ended.
enum class Outcome {
  NoReader,   // no reader chosen: nothing done
  ReadError,  // the card could not be read during the walk (string 105 shown)
  Failed,     // an installation failed (its message shown), the run ended
  Complete,   // something was found ("Operation complete." shown interactively)
  Empty,      // nothing found ("The Smart Card is empty" shown interactively)
};

struct RunResult {
  Outcome outcome = Outcome::NoReader;
  std::string reader;  // the chosen reader ("" when none, or no name given)
  long code = 0;       // the walk's error (ReadError) or the failed installation's code
};

// The reader the user chooses for the run: the card access library's reader
// selection (a reader holding a card of the registered types, else the reader
// dialog). false when no reader is chosen.
bool ChooseReader(std::string& reader);

// One run over the chosen reader's card. Interactive: the status window, a
// question per certificate and the final message; silent: every certificate
// installed, no question and no final message (the messages of a single
// installation still show).
RunResult RunInstallation(InstallUi& ui, bool interactive);

// Installs one certificate of the reader's card: with a card key into the
// user's "MY" bound to its container; without, a CA certificate into the user's
// "CA" and a root into the machine's "ROOT". 0 when done (a refused
// certificate counts as done: string 115 shown); else the failure's code (its
// message shown; a store that cannot be opened or written: string 120), which
// ends the run. The certificate is read at the length
// the card reports, up to kMaxCertificate ("Failed Get certificate" beyond).
DWORD InstallCertificate(InstallUi& ui, const std::string& reader, const std::string& container, int keySpec,
                         bool withKey);

}  // namespace vexainst
