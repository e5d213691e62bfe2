// What the provider's card test programs share: the program's own registry
// (the engine and the provider read their configuration when they are loaded,
// before any code of the program runs, so the program writes its registry file
// first and starts itself again with VEXA_REGISTRY naming it), the scripted PIN
// dialog ("Prompt" naming the program itself), bounded waits, the readers PC/SC
// lists and the check that no secret reached a trace file.
//
// A program declares one OwnRegistry as a global (it runs before main):
//
//   provider_bed::OwnRegistry g_registry([] {
//     provider_bed::RegistrySetup s;
//     s.dirVar = "VEXA_X_TEST_DIR";
//     s.tempPrefix = "/tmp/vexa_x_";
//     s.prompt = provider_bed::PromptMode::Scripted;
//     return s;
//   }());
//
// The cards and the private pcscd stay with each program's fixture.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace provider_bed {

// ---- small helpers ------------------------------------------------------------------

std::string ReadText(const std::filesystem::path& p);
std::vector<std::string> Lines(const std::filesystem::path& p);
// Appends line and a newline (the file made 0600 when missing).
void AppendLine(const std::filesystem::path& p, const std::string& line);
// The program's arguments, argv[0] included.
std::vector<std::string> OwnArguments();
// Polls cond until it holds or the bound passes (the engine sees a card put in
// or taken out on its monitoring thread): whether it held.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(20));
// The readers in the order PC/SC lists them (the engine's slot order).
std::vector<std::string> PcscReaders();

// ---- the program's own registry --------------------------------------------------------

enum class PromptMode {
  Absent,     // no "Prompt" value
  Cancelled,  // "Prompt" is /bin/false: every dialog counts as cancelled
  Scripted,   // "Prompt" is this program, answering from ScriptedPrompt's script
};

struct RegistrySetup {
  std::string dirVar;      // environment variable that names the folder in the second start
  std::string tempPrefix;  // the folder: mkdtemp(tempPrefix + "XXXXXX")
  bool traceFolder = false;  // traces into folder/trace (else into the folder itself)
  PromptMode prompt = PromptMode::Absent;
  bool keysFolder = false;  // the software keysets in folder/keys (VEXA_KEYS_DIR)
  bool ownHome = false;     // HOME, XDG_DATA_HOME and the user registry inside the folder
  std::string keepVar;      // when this variable is set, the folder stays at the end
  bool cardTrace = false;   // the card library traces too (level 4)
  std::string moreRegistry;  // text appended to the registry file (more keys and values)
};

// First start: makes the folder, writes the registry (the application
// identifier of the personalised cards, provider and engine traces at level 4,
// a "PropCert" event of the folder's own name waited for at most 1 s, the
// prompt as asked) and starts the program again with it. Second start: started
// as the scripted dialog (`<program> --fd 3`), serves it and ends; else keeps
// the folder's name and removes the folder when the program ends.
class OwnRegistry {
 public:
  explicit OwnRegistry(const RegistrySetup& setup);
  ~OwnRegistry();
  OwnRegistry(const OwnRegistry&) = delete;
  OwnRegistry& operator=(const OwnRegistry&) = delete;

  // Whether this is the second start (the registry in effect).
  bool Started() const { return !dir.empty(); }
  // The folder where the traces go.
  std::filesystem::path TraceDir() const { return m_traceFolder ? dir / "trace" : dir; }

  std::filesystem::path dir;  // empty before the restart

 private:
  bool m_traceFolder = false;
  std::string m_keepVar;
};

// ---- the scripted dialogs -------------------------------------------------------------
// folder/prompt/answers: one line per answer, taken in order across every start
// of the dialog: "pin TEXT" or "cancel" answer a PIN request; "box ok", "box
// retry", "box cancel", "box yes", "box no" answer a message box (sent as
// written, whatever buttons it shows); "reader NAME" (offered or not) and
// "reader-cancel" answer a reader choice; "die" ends the dialog without an
// answer. A message box takes a line only when the next one is a "box" line
// (else it gets the default answer: OK, Cancel or No), a reader choice only a
// "reader" line (else it is cancelled); a PIN request with no line left, or a
// "box" or "reader" line next, is cancelled. folder/prompt/log gets "pin
// checked=N", "box <text>" and "readers NAME[card]|NAME[empty]|..." per
// request; no PIN is written there.
class ScriptedPrompt {
 public:
  explicit ScriptedPrompt(std::filesystem::path registryDir) : m_dir(std::move(registryDir) / "prompt") {}
  // Forgets the script and the log.
  void Clear() const;
  void Answer(const std::string& line) const;
  std::vector<std::string> Log() const;
  int PinRequests() const;
  // Whether a message box with this text was shown.
  bool Shown(const std::string& text) const;

 private:
  std::filesystem::path m_dir;
};

// Every file of folder: a failure per secret found in one, as text.
void ExpectNoSecretIn(const std::filesystem::path& folder, const std::vector<std::string>& secrets);

}  // namespace provider_bed
