// The session's end as signals: SIGTERM and SIGHUP (the session ends, the
// terminal goes) and SIGINT. The handler only writes the signal's number into
// a pipe; the notifier on the pipe's other end reports it on the GUI thread.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace vexamon::app {

class SessionSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers (one instance per process). Failed() tells whether
  // the pipe or a handler could not be set up.
  explicit SessionSignals(QObject* parent = nullptr);
  ~SessionSignals() override;
  bool Failed() const { return m_failed; }

 signals:
  void received(int signalNumber);

 private:
  void Drain();

  std::unique_ptr<QSocketNotifier> m_notifier;
  bool m_failed = false;
};

// An exclusive lock file (for running without a session bus): held while
// this object lives. HeldElsewhere() is true when another process holds it
// (a lock file that cannot be opened at all guards nothing and stops nothing).
class InstanceLock {
 public:
  // $XDG_RUNTIME_DIR/vexamon.lock, or /tmp/vexamon-<uid>.lock.
  InstanceLock();
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool HeldElsewhere() const { return m_heldElsewhere; }

 private:
  int m_fd = -1;
  bool m_heldElsewhere = false;
};

}  // namespace vexamon::app
