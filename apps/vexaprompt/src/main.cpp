// vexaprompt: shows the smart-card libraries' dialogs. Started by them on demand
// as `vexaprompt --fd N` with N its end of a private socketpair; it serves their
// requests (see vexa/platform/prompt.h) and exits when they close the pair.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prompt_ui.h"

int main(int argc, char** argv) {
  // A PIN passes through this process: no core file (also when Qt gives up on a
  // missing display and aborts) and no other process of the user may attach.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  int fd = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--fd") == 0) {
      char* end = nullptr;
      const long v = std::strtol(argv[i + 1], &end, 10);
      if (end != argv[i + 1] && *end == '\0' && v > 2 && v < 1024) fd = static_cast<int>(v);
    }
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "vexaprompt: started by the smart-card libraries only (--fd N, a socket)\n");
    return 2;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // no program this one starts gets it
  if (!vexa::RegisterPromptStrings()) return 2;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return vexaprompt::Serve(fd, vexa::UiLanguage());
}
