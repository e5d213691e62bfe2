// The parts of the prompt client that the message boxes (prompt.cpp) and the
// fingerprint dialogs (prompt_finger.cpp) share: the process-wide gate, the
// program's choice, the child and its socketpair, and the one-shot exchange.
// Private to the platform library.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "vexa/platform/fd.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/secure.h"

extern char** environ;

namespace vexa::promptdetail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a child that was told to go (its pipe closed, or SIGTERM) has to exit
// before it is killed.
inline constexpr milliseconds kExitGrace{2'000};

// The process-wide prompt gate (see prompt.cpp): one prompt at a time. Enter
// waits until the deadline; false when it ran out.
bool GateEnter(Clock::time_point deadline);
void GateLeave();

class GateHold {
 public:
  explicit GateHold(Clock::time_point deadline) : m_held(GateEnter(deadline)) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { Release(); }
  bool held() const { return m_held; }
  void Release() {
    if (m_held) GateLeave();
    m_held = false;
  }

 private:
  bool m_held;
};

// The program to start, or empty with why set.
std::string FindProgram(const char*& why);

// Runs one exchange: request out, answer body in. false when no prompt was
// available (then the caller gives the default answer).
bool Exchange(const SecureBytes& request, SecureBytes& answer, const char* what);

// A running prompt child: its pid and our end of the socketpair. Destruction
// closes our end (the program exits when it sees that) and reaps the child,
// killing it when it does not go within kExitGrace.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { End(false); }

  // Starts program with its end of a fresh socketpair as fd 3.
  bool Start(const std::string& program) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    m_fd.reset(sv[0]);
    UniqueFd theirs(sv[1]);
    // dup2 onto the same number would keep close-on-exec: move it out of the way.
    if (theirs.get() == promptwire::kChildFd) {
      const int moved = ::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10);
      if (moved < 0) return false;
      theirs.reset(moved);
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, theirs.get(), promptwire::kChildFd) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing of this process but the socket reaches the prompt program, also
    // descriptors that others opened without close-on-exec.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, promptwire::kChildFd + 1) == 0;
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, s);
    ok = ok && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &defaults) == 0;
    int rc = EINVAL;
    if (ok) {
      char fdText[] = {static_cast<char>('0' + promptwire::kChildFd), '\0'};
      char fdFlag[] = "--fd";
      std::string prog = program;
      char* argv[] = {prog.data(), fdFlag, fdText, nullptr};
      rc = posix_spawn(&m_pid, program.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      m_pid = -1;
      m_fd.reset();
      errno = rc;
      return false;
    }
    return true;  // theirs closes here: only the child holds that end now
  }

  int fd() const { return m_fd.get(); }

  // Closes our end and reaps the child; with kill, ends it first (SIGTERM).
  void End(bool kill) {
    m_fd.reset();
    if (m_pid <= 0) return;
    if (kill) ::kill(m_pid, SIGTERM);
    if (!WaitExit(kExitGrace)) {
      ::kill(m_pid, SIGKILL);
      Reap(true);
    }
    m_pid = -1;
  }

 private:
  // Reaps the child; blocking or not. true when it is gone.
  bool Reap(bool block) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
      if (r == m_pid) return true;
      if (r == 0) return false;
      if (errno == EINTR) continue;
      return true;  // ECHILD: reaped elsewhere (SIGCHLD ignored by the host)
    }
  }

  // Waits up to limit for the child to exit and reaps it.
  bool WaitExit(milliseconds limit) {
    if (Reap(false)) return true;
#ifdef SYS_pidfd_open
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (pidfd.valid()) {
      const auto deadline = Clock::now() + limit;
      for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Reap(false);
        pollfd p{pidfd.get(), POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) return Reap(false) || Reap(true);
      }
    }
#endif
    // No pidfd: look again every few milliseconds up to the limit.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Reap(false)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return Reap(false);
  }

  pid_t m_pid = -1;
  UniqueFd m_fd;
};

}  // namespace vexa::promptdetail
