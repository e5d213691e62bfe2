/*
 * Turns each D-Bus method call into work on the queue. A slot copies its Qt arguments into
 * standard types inside a closure. Dispatch then marks the reply as delayed and posts the closure
 * with the call's message and connection. The worker thread runs the closure against whatever
 * monitor is set at that moment and sends back the int32 result. A post the queue refuses is
 * answered at once with LimitsExceeded, and work the queue hands back unrun is answered with
 * Failed. ClaimServiceName takes the bus name without queueing, and tells a name held by another
 * process apart from any other failure.
 */
#include "bus_service.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariant>

#include <exception>
#include <utility>
#include <vector>

#include "vexa/platform/monitor_notify.h"
#include "vexa/platform/trace.h"

namespace vexamon::app {

BusService::BusService(WorkQueue& queue, QObject* parent) : QObject(parent), m_queue(queue) {}

bool BusService::Export(QDBusConnection conn) {
  return conn.registerObject(QString::fromLatin1(vexa::kCertMonitorObject), this,
                             QDBusConnection::ExportAllSlots);
}

void BusService::Dispatch(const char* method, Work work) {
  // Outside a bus call there is no message to answer, so a direct call queues nothing.
  if (!calledFromDBus()) return;  // only the bus calls these slots
  // Qt no longer replies with the slot's return value; the worker sends the real reply later.
  setDelayedReply(true);
  // The message and connection are copied because the worker runs after the slot has returned and
  // its context is gone. The atomic's address is captured so the monitor is read when the work
  // runs.
  const QDBusMessage msg = message();
  QDBusConnection conn = connection();
  std::atomic<MonitorCalls*>* monitor = &m_monitor;
  const bool queued = m_queue.Post([msg, conn, method, monitor, work = std::move(work)](bool run) mutable {
    // run is false when the queue discards the work, so a waiting caller gets an error instead of
    // a timeout.
    if (!run) {
      if (msg.isReplyRequired())
        conn.send(msg.createErrorReply(QDBusError::Failed, QStringLiteral("vexamon is ending")));
      return;
    }
    // E_FAIL stays when no monitor is set or the work throws; no exception leaves the worker.
    long rc = E_FAIL;
    try {
      if (MonitorCalls* m = monitor->load(); m != nullptr) rc = work(*m);
    } catch (const std::exception& e) {
      Trace(1, "vexamon: %s failed: %s\n", method, e.what());
    } catch (...) {
      Trace(1, "vexamon: %s failed\n", method);
    }
    Trace(3, "vexamon: D-Bus %s -> 0x%08x\n", method, static_cast<unsigned>(rc));
    if (msg.isReplyRequired()) conn.send(msg.createReply(QVariant::fromValue(static_cast<qint32>(rc))));
  });
  // This is still inside the slot, so sendErrorReply answers this very call.
  if (!queued) {
    Trace(1, "vexamon: D-Bus %s refused: too many calls waiting\n", method);
    sendErrorReply(QDBusError::LimitsExceeded, QStringLiteral("vexamon: too many calls waiting"));
  }
}

// The 0 returned is never seen by the caller, because the reply is delayed.
int BusService::Add(const QString& uid, const QString& reader) {
  Dispatch("Add", [u = uid.toStdString(), r = reader.toStdString()](MonitorCalls& m) { return m.Add(u, r); });
  return 0;
}

int BusService::AddReader(const QString& reader) {
  Dispatch("AddReader", [r = reader.toStdString()](MonitorCalls& m) { return m.AddReader(r); });
  return 0;
}

int BusService::Delete(const QString& uid) {
  Dispatch("Delete", [u = uid.toStdString()](MonitorCalls& m) { return m.Delete(u); });
  return 0;
}

int BusService::DelReader(const QString& reader) {
  Dispatch("DelReader", [r = reader.toStdString()](MonitorCalls& m) { return m.DelReader(r); });
  return 0;
}

// The check runs before queueing, so an oversized certificate is never copied. For example, 65536
// bytes pass and 65537 are refused.
bool BusService::CertificateFits(const char* method, const QByteArray& cert) {
  if (cert.size() <= kMaxCertificateBytes) return true;
  Trace(1, "vexamon: D-Bus %s refused: %lld certificate bytes\n", method, static_cast<long long>(cert.size()));
  if (calledFromDBus())
    sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("vexamon: the certificate is longer than 64 KiB"));
  return false;
}

int BusService::UpDate(const QString& uid, const QString& containerName, const QByteArray& cert, bool write) {
  if (!CertificateFits("UpDate", cert)) return 0;
  Dispatch("UpDate", [u = uid.toStdString(), c = containerName.toStdString(),
                      b = std::vector<BYTE>(cert.begin(), cert.end()), write](MonitorCalls& m) {
    return m.UpDate(u, c, b, write);
  });
  return 0;
}

int BusService::UpDateReader(const QString& reader, const QString& containerName, const QByteArray& cert,
                             bool write) {
  if (!CertificateFits("UpDateReader", cert)) return 0;
  Dispatch("UpDateReader", [r = reader.toStdString(), c = containerName.toStdString(),
                            b = std::vector<BYTE>(cert.begin(), cert.end()), write](MonitorCalls& m) {
    return m.UpDateReader(r, c, b, write);
  });
  return 0;
}

int BusService::InsertReader(const QString& reader) {
  Dispatch("InsertReader", [r = reader.toStdString()](MonitorCalls& m) { return m.InsertReader(r); });
  return 0;
}

ClaimResult ClaimServiceName(QDBusConnection conn, QString& err) {
  QDBusConnectionInterface* bus = conn.interface();
  if (bus == nullptr) {
    err = QStringLiteral("no bus");
    return ClaimResult::Failed;
  }
  const QString name = QString::fromLatin1(vexa::kCertMonitorService);
  // The request fails rather than waiting in line, and no later process can take the name over.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      bus->registerService(name, QDBusConnectionInterface::DontQueueService,
                           QDBusConnectionInterface::DontAllowReplacement);
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return ClaimResult::Ok;
  // Registration was not granted: if someone owns the name, another instance holds it.
  const QDBusReply<bool> owned = bus->isServiceRegistered(name);
  if (owned.isValid() && owned.value()) return ClaimResult::Taken;
  // The text comes from the registration reply, not from the ownership query.
  err = reply.error().message();
  return ClaimResult::Failed;
}

}  // namespace vexamon::app
