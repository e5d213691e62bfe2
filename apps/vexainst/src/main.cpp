// vexainst: the card tool. Without a command word it shows its main dialog
// and installs the certificates of a card on request, asking before each one;
// "silentintro" installs them without questions (without a display, its
// notes go to standard error); "showcert" lists the certificates of every
// inserted card.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <QApplication>

#include <cstdio>
#include <exception>

#include "inst_ui.h"
#include "installer.h"

int main(int argc, char** argv) {
  // A PIN asked for a protected certificate passes through this process: no
  // core file and no other process of the user may attach.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  try {
    const vexainst::Command command = vexainst::CommandOf(argc, argv);
    if (!vexainst::RegisterStrings()) {
      std::fprintf(stderr, "vexainst: the texts cannot be registered\n");
      return 2;
    }
    if (!vexainst::HasDisplay()) {
      // A silent run needs no window: its notes go to standard error.
      if (command == vexainst::Command::SilentIntro) {
        vexainst::TextUi ui;
        const auto r = vexainst::RunInstallation(ui, false);
        return r.outcome == vexainst::Outcome::Complete || r.outcome == vexainst::Outcome::Empty ? 0 : 1;
      }
      std::fprintf(stderr, "vexainst: no display to show the dialog on\n");
      return 1;
    }
    QApplication app(argc, argv);
    switch (command) {
      case vexainst::Command::ShowCert:
        return vexainst::RunShowCert();
      case vexainst::Command::SilentIntro:
        return vexainst::RunSilent();
      case vexainst::Command::MainDialog:
        return vexainst::RunMainDialog();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexainst: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vexainst: unexpected failure\n");
  }
  return 2;
}
