// The set-up the provider's card test programs share.
#include "provider_card_bed.h"

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "vexa/platform/prompt.h"
#include "vexa/platform/secure.h"

namespace provider_bed {

// Reads the whole file in binary, so no newline is translated. A missing or unreadable file yields
// an empty string, and ServePrompt relies on that: a missing "pos" file reads as position 0.
std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits the file at newlines, so a final newline adds no empty element. A missing file gives an
// empty list, which is how an unwritten script or log is read.
std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void AppendLine(const std::filesystem::path& p, const std::string& line) {
  // O_APPEND makes each write land at the current end even when another start of the dialog
  // appended in between. O_CLOEXEC keeps the descriptor out of the image that execv starts. Any
  // failure is silently ignored.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// /proc/self/cmdline ends each argument with a NUL byte, so each argument is pushed when its NUL
// is reached and no empty argument trails. For example, the bytes of "prog", "--fd" and "3", each
// followed by a NUL, give {"prog", "--fd", "3"}.
std::vector<std::string> OwnArguments() {
  const std::string all = ReadText("/proc/self/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

// cond is tried before the deadline is checked, so a condition that already holds returns at once.
// Polls come about every 20 ms. Once the deadline has passed, the function returns false without
// trying cond again.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Uses the two-call form of SCardListReaders: first with no buffer to learn the length, then to
// fill it. A failure at any step gives an empty list.
std::vector<std::string> PcscReaders() {
  SCARDCONTEXT ctx = 0;
  std::vector<std::string> out;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return out;
  DWORD len = 0;
  if (SCardListReaders(ctx, nullptr, nullptr, &len) == SCARD_S_SUCCESS) {
    std::string all(len, '\0');
    if (SCardListReaders(ctx, nullptr, all.data(), &len) == SCARD_S_SUCCESS) {
      // The reply holds NUL-terminated names followed by one more NUL. The loop stops at that
      // empty name or at the end of the buffer.
      for (std::size_t at = 0; at < all.size() && all[at] != '\0';) {
        const std::string name = all.c_str() + at;
        out.push_back(name);
        at += name.size() + 1;
      }
    }
  }
  SCardReleaseContext(ctx);
  return out;
}

namespace {

// The scripted dialog: answers the provider's requests on fd 3 from the
// script in dir until the provider closes its end.
[[noreturn]] void ServePrompt(const std::filesystem::path& dir) {
  namespace wire = vexa::promptwire;
  for (;;) {
    vexa::SecureBytes body;
    // Waits with no time bound for the next request. Any result other than Ok means the provider
    // closed its end, and the dialog ends with status 0. Because _exit is used, no static
    // destructor runs, so this process never removes the folder.
    if (wire::ReadFrame(wire::kChildFd, body, -1) != wire::ReadResult::Ok) ::_exit(0);
    // The script and the position are read again for each request. That way the position carries
    // across separate starts of the dialog, and lines the test appends in the meantime are seen.
    const auto script = Lines(dir / "answers");
    std::size_t pos = static_cast<std::size_t>(std::atoi(ReadText(dir / "pos").c_str()));
    auto next = [&]() -> std::string { return pos < script.size() ? script[pos] : std::string(); };
    // Writes the advanced position back over the old one, so the next request, or the next start,
    // begins at the following line.
    auto take = [&] { std::ofstream(dir / "pos", std::ios::trunc) << ++pos; };
    auto logRequest = [&](const std::string& line) {
      AppendLine(dir / "log", line);
      // The request is logged first. A "die" line is then consumed and the process ends without an
      // answer frame.
      if (next() == "die") {
        take();
        ::_exit(3);
      }
    };
    // The first byte of the body selects the request type. Anything that is neither a reader
    // request nor a box request is decoded as a PIN request.
    if (!body.empty() && body[0] == wire::kReaderRequest) {
      vexa::ReaderRequest q;
      if (!wire::DecodeReaderRequest(body, q)) ::_exit(2);
      std::string line = "readers ";
      for (std::size_t i = 0; i < q.readers.size(); ++i)
        line += (i > 0 ? "|" : "") + q.readers[i].name + (q.readers[i].cardPresent ? "[card]" : "[empty]");
      logRequest(line);
      std::string chosen;
      const std::string answer = next();
      // Any line starting with "reader" is consumed, "reader-cancel" included. Only "reader "
      // followed by a name fills chosen, so "reader X" answers "X" and "reader-cancel" answers
      // with an empty choice.
      if (answer.rfind("reader", 0) == 0) {
        take();
        if (answer.rfind("reader ", 0) == 0) chosen = answer.substr(7);
      }
      if (!wire::WriteFrame(wire::kChildFd, wire::EncodeReaderAnswer(chosen))) ::_exit(3);
      continue;
    }
    if (!body.empty() && body[0] == wire::kBoxRequest) {
      vexa::MessageBoxRequest req;
      if (!wire::DecodeBoxRequest(body, req)) ::_exit(2);
      logRequest("box " + req.text);
      // The default depends on the buttons: Ok alone gives Ok, YesNo gives No, and anything else
      // gives Cancel.
      vexa::PromptAnswer a = req.buttons == vexa::PromptButtons::Ok      ? vexa::PromptAnswer::Ok
                             : req.buttons == vexa::PromptButtons::YesNo ? vexa::PromptAnswer::No
                                                                         : vexa::PromptAnswer::Cancel;
      const std::string line = next();
      // Every "box " line is consumed. A word after "box " that matches none of the five below
      // keeps the default answer.
      if (line.rfind("box ", 0) == 0) {
        take();
        if (line == "box retry") a = vexa::PromptAnswer::Retry;
        if (line == "box ok") a = vexa::PromptAnswer::Ok;
        if (line == "box cancel") a = vexa::PromptAnswer::Cancel;
        if (line == "box yes") a = vexa::PromptAnswer::Yes;
        if (line == "box no") a = vexa::PromptAnswer::No;
      }
      if (!wire::WriteFrame(wire::kChildFd, wire::EncodeBoxAnswer(a))) ::_exit(3);
      continue;
    }
    vexa::PinRequest req;
    if (!wire::DecodePinRequest(body, req)) ::_exit(2);
    logRequest(std::string("pin checked=") + (req.unblockChecked ? "1" : "0"));
    vexa::PinAnswer a;
    a.unblock = req.unblockChecked;
    const std::string line = next();
    // Any non-empty line other than a box or reader line is consumed here. A line that is not "pin
    // TEXT", such as "cancel", leaves entered false.
    if (line.rfind("box ", 0) != 0 && line.rfind("reader", 0) != 0 && !line.empty()) take();
    if (line.rfind("pin ", 0) == 0) {
      a.entered = true;
      // Takes the text after the four characters of "pin ". For example, "pin 1234" gives the PIN
      // "1234".
      a.pin.assign(line.begin() + 4, line.end());
    }
    if (!wire::WriteFrame(wire::kChildFd, wire::EncodePinAnswer(a))) ::_exit(3);
  }
}

}  // namespace

OwnRegistry::OwnRegistry(const RegistrySetup& setup) : m_traceFolder(setup.traceFolder), m_keepVar(setup.keepVar) {
  // dirVar is set only just before the restart, so finding it means this is the second start.
  if (const char* d = std::getenv(setup.dirVar.c_str())) {
    const auto args = OwnArguments();
    // The provider starts the dialog as `<program> --fd 3`. This branch requires exactly those
    // arguments and an open descriptor 3. ServePrompt never returns.
    if (setup.prompt == PromptMode::Scripted && args.size() == 3 && args[1] == "--fd" && args[2] == "3" &&
        ::fcntl(3, F_GETFD) != -1)
      ServePrompt(std::filesystem::path(d) / "prompt");
    dir = d;
    return;
  }
  std::string tmpl = setup.tempPrefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place.
  if (mkdtemp(tmpl.data()) == nullptr) return;  // the tests then fail on the unstarted engine
  const std::filesystem::path d = tmpl;
  const std::filesystem::path traces = setup.traceFolder ? d / "trace" : d;
  std::filesystem::create_directories(traces);
  std::ofstream reg(d / "registry.reg");
  reg << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
      << "\"AID\"=hex:a0,00,00,00,00,01,02,03\n"
      << "\"TraceDir\"=\"" << traces.string() << "\"\n"
      << "\"VexaCSP\"=dword:00000004\n"
      << "\"vexakernel\"=dword:00000004\n"
      << "\"PropCertEvent\"=\"" << d.filename().string() << "\"\n"
      << "\"PropCertWait\"=dword:000003e8\n";
  if (setup.cardTrace) reg << "\"vexacard\"=dword:00000004\n";
  if (setup.prompt == PromptMode::Cancelled) reg << "\"Prompt\"=\"/bin/false\"\n";
  if (setup.prompt == PromptMode::Scripted) {
    std::filesystem::create_directories(d / "prompt");
    // Points the prompt at this program's own executable, so the dialog is this binary started
    // again in the branch above.
    reg << "\"Prompt\"=\"" << std::filesystem::read_symlink("/proc/self/exe").string() << "\"\n"
        << "\"PromptTimeout\"=dword:0000001e\n";
  }
  reg << setup.moreRegistry;
  reg.close();
  // Setting the variable before execv means the engine, loaded into the new image, reads this
  // registry file.
  setenv("VEXA_REGISTRY", (d / "registry.reg").c_str(), 1);
  if (setup.keysFolder) {
    std::filesystem::create_directories(d / "keys");
    ::chmod((d / "keys").c_str(), 0700);
    setenv("VEXA_KEYS_DIR", (d / "keys").c_str(), 1);
  }
  if (setup.ownHome) {
    std::filesystem::create_directories(d / "home");
    setenv("VEXA_USER_REGISTRY", (d / "user.reg").c_str(), 1);
    setenv("HOME", (d / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (d / "home").c_str(), 1);
  }
  // This is set last because it marks the second start.
  setenv(setup.dirVar.c_str(), d.c_str(), 1);
  std::vector<std::string> args = OwnArguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Restarts with the same arguments. execv passes on the environment set above. On success
  // nothing after this line runs in this image, and the folder stays for the new image to use and
  // remove.
  execv("/proc/self/exe", argv.data());
  std::error_code ec;
  // Reached only when execv fails. dir stays empty, so Started() returns false.
  std::filesystem::remove_all(d, ec);  // exec failed: the tests fail on the unstarted engine
}

OwnRegistry::~OwnRegistry() {
  std::error_code ec;
  // An empty keepVar means the folder is always removed. A dir that was never set means there is
  // nothing to remove.
  if (!dir.empty() && (m_keepVar.empty() || std::getenv(m_keepVar.c_str()) == nullptr))
    std::filesystem::remove_all(dir, ec);
}

void ScriptedPrompt::Clear() const {
  std::error_code ec;
  // Errors are ignored, so files that are already missing are fine. Removing "pos" restarts the
  // script at its first line.
  for (const char* f : {"answers", "pos", "log"}) std::filesystem::remove(m_dir / f, ec);
}

// The running dialog rereads the script for each request, so lines added between requests are
// seen.
void ScriptedPrompt::Answer(const std::string& line) const { AppendLine(m_dir / "answers", line); }

std::vector<std::string> ScriptedPrompt::Log() const { return Lines(m_dir / "log"); }

int ScriptedPrompt::PinRequests() const {
  int n = 0;
  // Each PIN request logs exactly one "pin checked=N" line.
  for (const auto& l : Log()) n += l.rfind("pin ", 0) == 0 ? 1 : 0;
  return n;
}

// Matches only a whole "box " line with exactly this text.
bool ScriptedPrompt::Shown(const std::string& text) const {
  for (const auto& l : Log())
    if (l == "box " + text) return true;
  return false;
}

void ExpectNoSecretIn(const std::filesystem::path& folder, const std::vector<std::string>& secrets) {
  std::error_code ec;
  // Only regular files directly inside folder are read, not subfolders. If the folder cannot be
  // opened, the loop runs zero times and reports nothing.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string text = ReadText(e.path());
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
  }
}

}  // namespace provider_bed
