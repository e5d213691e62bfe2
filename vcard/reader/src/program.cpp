/*
 * Runs the virtual card from start to end. The arguments are parsed, stop signals are blocked into
 * a descriptor, and the card image and optional APDU log are opened. Then the driver connection is
 * made and a CardSession answers frames until the connection ends. Each stage that can fail
 * returns its own exit status from the set defined below. The stop descriptor goes to both the
 * connect wait and the serve loop, so a signal ends either one. RunVirtualCardProgram wraps the
 * whole run so that no exception leaves it.
 */
#include <exception>
#include <iostream>
#include <memory>

#include "connection.h"
#include "vexa/vcard/reader/program.h"

namespace vexa::vcard::reader {
namespace {

// These values match the exit statuses listed in program.h: 0 for a removal or a driver close, 1
// for a connection failure, 2 for setup, and 3 for no driver.
constexpr int kExitOk = 0;
constexpr int kExitConnection = 1;
constexpr int kExitSetup = 2;
constexpr int kExitNoDriver = 3;

void Usage() {
  std::cerr << "usage: vexa-vcard --port PORT --image CARD_IMAGE [--log APDU_LOG]"
               " [--connect-timeout SECONDS] [--pull-on-ins XX[:N]]\n";
}

int Run(int argc, char** argv) {
  // Drops the program name when argv has one, so argc 0 gives an empty list instead of an
  // out-of-range start.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  auto options = ParseProgramOptions(args, error);
  if (!options) {
    std::cerr << "vexa-vcard: " << error << "\n";
    Usage();
    return kExitSetup;
  }
  // Signals first: a card removed while it is still starting exits cleanly.
  UniqueFd stopFd = BlockStopSignals();

  std::unique_ptr<ICardOs> card;
  try {
    // A thrown exception and a null result both count as an unreadable image and give status 2.
    card = OpenCardImage(options->imagePath);
  } catch (const std::exception& e) {
    std::cerr << "vexa-vcard: cannot open the card image " << options->imagePath << ": " << e.what()
              << "\n";
    return kExitSetup;
  }
  if (!card) {
    std::cerr << "vexa-vcard: cannot open the card image " << options->imagePath << "\n";
    return kExitSetup;
  }
  ApduLogWriter log;
  // Without --log the writer stays default-constructed, and it is still handed to the session,
  // which writes notes through it.
  if (!options->logPath.empty()) {
    try {
      log = ApduLogWriter(options->logPath);
    } catch (const std::exception& e) {
      std::cerr << "vexa-vcard: " << e.what() << "\n";
      return kExitSetup;
    }
  }

  log.Note("waiting for the reader driver on port " + std::to_string(options->port));
  UniqueFd sock;
  switch (ConnectToDriver(options->port, options->connectTimeoutSeconds, stopFd.get(), sock, error)) {
    case ConnectResult::kConnected:
      break;
    // A signal during the wait counts as a removal, so it exits 0 instead of being an error.
    case ConnectResult::kStopped:
      return kExitOk;
    case ConnectResult::kTimedOut:
      std::cerr << "vexa-vcard: " << error << "\n";
      return kExitNoDriver;
    case ConnectResult::kError:
      std::cerr << "vexa-vcard: " << error << "\n";
      return kExitConnection;
  }

  CardSession session(*card, log);
  // pullOnCount is passed as parsed, and PullOutOnInstruction itself turns 0 into 1.
  if (options->pullOnIns) session.PullOutOnInstruction(*options->pullOnIns, options->pullOnCount);
  std::string reason;
  switch (ServeConnection(sock.get(), stopFd.get(), session, reason)) {
    case ServeEnd::kStopped:
    case ServeEnd::kPeerClosed:
    case ServeEnd::kPulled:
      return kExitOk;
    // Only a malformed frame is also written to the APDU log, so the log shows why the session
    // ended.
    case ServeEnd::kMalformed:
      log.Note("connection closed: " + reason);
      std::cerr << "vexa-vcard: malformed frame from the driver (" << reason
                << "); connection closed\n";
      return kExitConnection;
    case ServeEnd::kSocketError:
      std::cerr << "vexa-vcard: " << reason << "\n";
      return kExitConnection;
  }
  return kExitOk;
}

}  // namespace

int RunVirtualCardProgram(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vexa-vcard: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "vexa-vcard: unexpected failure\n";
  }
  // Anything that escapes Run is reported and treated as a setup failure, status 2.
  return kExitSetup;
}

}  // namespace vexa::vcard::reader
