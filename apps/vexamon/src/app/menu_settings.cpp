/*
 * Reads the tray's switches and the installation path from the machine registry, and turns the
 * switches into the ordered list of menu entries. It also builds the commands those entries start.
 * ProgramsFolder falls back from the registered path to the monitor's own folder, and the launch
 * builders join that folder with fixed program names. DecideShowCert chooses what the certificate
 * entry does from the monitor's state.
 */
#include "menu_settings.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "vexa/platform/process.h"
#include "vexa/platform/registry.h"

namespace vexamon::app {
namespace {

bool Shown(const char* valueName) {
  std::vector<BYTE> data;
  // Any failed read, absent or not, counts as shown. A present value shows the item only when its
  // first byte is 1, so an empty value hides it.
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, valueName, data) != 0) return true;  // absent: shown
  return !data.empty() && data[0] == 1;
}

}  // namespace

MenuSettings ReadMenuSettings() {
  MenuSettings s;
  s.icon = Shown("Menu_ON");
  s.pinPuk = Shown("Menu_PINPUKMANAGER");
  s.showCert = Shown("Menu_SHOWCERT");
  s.about = Shown("Menu_ABOUT");
  s.close = Shown("Menu_CLOSE");
  return s;
}

std::vector<MenuCommand> MenuCommands(const MenuSettings& s) {
  std::vector<MenuCommand> out;
  // The order is fixed here, whatever the ids: PIN, certificates, About, Close.
  if (s.pinPuk) out.push_back(MenuCommand::PinPuk);
  if (s.showCert) out.push_back(MenuCommand::ShowCert);
  if (s.about) out.push_back(MenuCommand::About);
  if (s.close) out.push_back(MenuCommand::Close);
  return out;
}

std::string InstallFolder() {
  std::vector<BYTE> data;
  if (RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Path", data) != 0) return {};
  std::string folder(data.begin(), data.end());
  // The stored text may carry a NUL terminator, so it is cut at the first one.
  if (const auto nul = folder.find('\0'); nul != std::string::npos) folder.resize(nul);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // An empty or relative value counts as unset, so ProgramsFolder falls back.
  if (folder.empty() || folder.front() != '/') return {};
  return folder;
}

std::string ProgramsFolder() {
  if (std::string folder = InstallFolder(); !folder.empty()) return folder;
  const std::string self = vexa::ExecutablePath();
  if (self.empty() || self.front() != '/') return {};
  std::string folder = std::filesystem::path(self).parent_path().string();
  return folder.empty() ? std::string("/") : folder;
}

Launch PinManagerLaunch(const std::string& folder) { return {folder + "/vexapin", {}}; }

Launch CertificateListLaunch(const std::string& folder) {
  // The card tool's own folder first; an installation that puts every program
  // in one folder (bin/) has it next to the monitor.
  const std::string own = folder + "/VexaCSP/vexainst";
  const std::string flat = folder + "/vexainst";
  std::error_code ec;
  // The flat path is chosen only when the own path is missing and the flat one exists; otherwise
  // the own path is returned even if neither exists. An error from exists counts as absent.
  if (!std::filesystem::exists(own, ec) && std::filesystem::exists(flat, ec)) return {flat, {"showcert"}};
  return {own, {"showcert"}};
}

ShowCertDecision DecideShowCert(bool busy, std::size_t presentCards) {
  // Busy is tested first, so busy with no card gives Busy.
  if (busy) return ShowCertDecision::Busy;
  if (presentCards == 0) return ShowCertDecision::NoCard;
  return ShowCertDecision::Start;
}

}  // namespace vexamon::app
