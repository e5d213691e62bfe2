#include "cert_monitor.h"

namespace vexamon {

struct CertMonitor::Impl {
  MonitorHooks hooks;
};

CertMonitor::CertMonitor(MonitorHooks hooks) : impl_(std::make_unique<Impl>()) { impl_->hooks = std::move(hooks); }
CertMonitor::~CertMonitor() = default;
void CertMonitor::StartWatch() {}
void CertMonitor::StopWatch() {}
long CertMonitor::Add(const std::string&, const std::string&) { return E_FAIL; }
long CertMonitor::AddReader(const std::string&) { return E_FAIL; }
long CertMonitor::Delete(const std::string&) { return E_FAIL; }
long CertMonitor::DelReader(const std::string&) { return E_FAIL; }
long CertMonitor::UpDate(const std::string&, const std::string&, std::span<const BYTE>, bool) { return E_FAIL; }
long CertMonitor::UpDateReader(const std::string&, const std::string&, std::span<const BYTE>, bool) { return E_FAIL; }
long CertMonitor::InsertReader(const std::string&) { return E_FAIL; }
void CertMonitor::SessionEnd(bool, bool) {}
bool CertMonitor::Busy() const { return false; }
size_t CertMonitor::PresentCards() const { return 0; }
bool CertMonitor::PropCertEnabled() const { return false; }
bool CertMonitor::UnInstCertEnabled() const { return false; }

}  // namespace vexamon
