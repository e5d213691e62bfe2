/*
 * Turns SIGTERM, SIGHUP and SIGINT into a Qt signal. The handler writes the signal's number as one
 * byte into a pipe shared by the whole process, and a notifier on the read end runs Drain on the
 * GUI thread, which emits received once for each byte. InstanceLock holds a non-blocking exclusive
 * flock for as long as the object lives.
 */
#include "session_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vexa/platform/trace.h"

namespace vexamon::app {
namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  // errno is saved and put back so that the code the signal interrupted does not see the errno
  // left by write.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // Async-signal-safe: one write, nothing else. A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

}  // namespace

SessionSignals::SessionSignals(QObject* parent) : QObject(parent) {
  // The pipe is made once per process and reused by later instances. It is non-blocking, so the
  // handler's write never waits and Drain's read returns -1 once the pipe is empty, which ends its
  // loop.
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_failed = true;
    Trace(1, "vexamon: no signal pipe (errno %d): the session's end is not seen\n", errno);
    return;
  }
  m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, &SessionSignals::Drain);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals)
    if (::sigaction(s, &sa, nullptr) != 0) m_failed = true;
}

// Only the handlers go back to their defaults; the pipe stays open for a later instance.
SessionSignals::~SessionSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
}

void SessionSignals::Drain() {
  unsigned char buf[32];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) emit received(buf[i]);
  }
}

InstanceLock::InstanceLock() {
  std::string path;
  if (const char* d = getenv("XDG_RUNTIME_DIR"); d != nullptr && *d == '/')
    path = std::string(d) + "/vexamon.lock";
  else
    path = "/tmp/vexamon-" + std::to_string(::getuid()) + ".lock";
  // O_NOFOLLOW makes the open fail when the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Trace(1, "vexamon: lock file %s cannot be opened (errno %d)\n", path.c_str(), errno);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK marks another holder. Any other flock error leaves HeldElsewhere false, so
    // the program goes on without a lock.
    m_heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return;
  }
  m_fd = fd;
}

InstanceLock::~InstanceLock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace vexamon::app
