// The monitor's D-Bus service: object /Vexamon/CertMonitor, interface
// "Vexamon.CertMonitor", on the session bus under the name of the same text.
// Each method answers an int32 HRESULT. The handlers only queue the work: it
// runs on the work queue's thread, and the reply is sent from there when the
// caller asked for one (the engine sends UpDateReader without waiting).
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

#include "monitor_calls.h"
#include "work_queue.h"

namespace vexamon::app {

class BusService : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "Vexamon.CertMonitor")

 public:
  // Calls are queued on queue (which must outlive this object's calls); they
  // run against the monitor given by SetMonitor.
  explicit BusService(WorkQueue& queue, QObject* parent = nullptr);

  // The monitor the queued calls reach (before the first call runs). A call
  // that runs without one answers E_FAIL.
  void SetMonitor(MonitorCalls* monitor) { m_monitor.store(monitor); }

  // Exports this object on conn at /Vexamon/CertMonitor. false when taken.
  bool Export(QDBusConnection conn);

 public slots:
  int Add(const QString& uid, const QString& reader);
  int AddReader(const QString& reader);
  int Delete(const QString& uid);
  int DelReader(const QString& reader);
  int UpDate(const QString& uid, const QString& containerName, const QByteArray& cert, bool write);
  int UpDateReader(const QString& reader, const QString& containerName, const QByteArray& cert, bool write);
  int InsertReader(const QString& reader);

 public:
  // The longest certificate a caller may send; longer ones get an error reply.
  static constexpr qsizetype kMaxCertificateBytes = 64 * 1024;

 private:
  // false (and the error reply sent) when the certificate is too long.
  bool CertificateFits(const char* method, const QByteArray& cert);
  using Work = std::function<long(MonitorCalls&)>;
  // Queues work for the call being handled; the reply follows from the worker.
  void Dispatch(const char* method, Work work);

  WorkQueue& m_queue;
  std::atomic<MonitorCalls*> m_monitor{nullptr};
};

// Owns the monitor's name on conn. Ok; Taken when another process owns it (the
// monitor already runs for this user); Failed for any other error (text in err).
enum class ClaimResult { Ok, Taken, Failed };
ClaimResult ClaimServiceName(QDBusConnection conn, QString& err);

}  // namespace vexamon::app
