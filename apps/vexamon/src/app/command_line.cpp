/*
 * Reads the program's switches, and writes or removes the per-user D-Bus service file that lets
 * the session bus start the monitor. ServiceFilePath picks the folder from XDG_DATA_HOME or the
 * home folder. ServiceFileText quotes the program path when needed. WriteServiceFile writes a
 * temporary file beside the target and renames it over the target. RemoveServiceFile treats a file
 * that is already absent as success.
 */
#include "command_line.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "vexa/platform/monitor_notify.h"

namespace vexamon::app {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // Only A–Z are folded to lower case, so "REGSERVER" matches "regserver"; other bytes must be
    // equal and locale plays no part.
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

std::string HomeFolder() {
  // HOME is used only when it is absolute; otherwise the password database supplies the folder.
  if (const char* h = getenv("HOME"); h != nullptr && *h == '/') return h;
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    std::string_view w = a;
    // "--" is tested before "-", so "--RegServer", "-regserver" and "/REGSERVER" all reduce to the
    // same word. Arguments with no prefix are skipped.
    if (w.starts_with("--"))
      w.remove_prefix(2);
    else if (w.starts_with('-') || w.starts_with('/'))
      w.remove_prefix(1);
    else
      continue;
    // The first matching word wins: "-UnregServer -RegServer" gives UnregServer.
    if (EqualNoCase(w, "RegServer")) return Command::RegServer;
    if (EqualNoCase(w, "UnregServer")) return Command::UnregServer;
  }
  return Command::Run;
}

std::string ServiceFilePath() {
  std::string base;
  // A relative XDG_DATA_HOME is ignored, just like an unset one.
  if (const char* d = getenv("XDG_DATA_HOME"); d != nullptr && *d == '/') {
    base = d;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    base = home + "/.local/share";
  }
  return base + "/dbus-1/services/" + vexa::kCertMonitorService + ".service";
}

std::string ServiceFileText(const std::string& program) {
  std::string exec = program;
  if (program.find_first_of(" \t\"'\\") != std::string::npos) {
    exec = "\"";
    for (char c : program) {
      if (c == '"' || c == '\\') exec.push_back('\\');
      exec.push_back(c);
    }
    exec.push_back('"');
  }
  return std::string("[D-BUS Service]\nName=") + vexa::kCertMonitorService + "\nExec=" + exec + "\n";
}

bool WriteServiceFile(const std::string& program, std::string& err) {
  namespace fs = std::filesystem;
  // A newline would end the Exec line and add a line of its own to the file.
  if (program.empty() || program.front() != '/' || program.find('\n') != std::string::npos) {
    err = "the program path is not absolute";
    return false;
  }
  const std::string path = ServiceFilePath();
  if (path.empty()) {
    err = "no data folder (HOME and XDG_DATA_HOME unset)";
    return false;
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) {
    err = fs::path(path).parent_path().string() + ": " + ec.message();
    return false;
  }
  // Written beside the file and renamed over it: the bus never reads half a file.
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW refuses a symlink at the temporary name, and O_TRUNC clears whatever an earlier
  // failed attempt left.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = tmp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = ServiceFileText(program);
  std::size_t done = 0;
  // Short writes continue where they stopped and EINTR is retried; a zero or an error ends the
  // loop with done short.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename so the renamed file already holds its data.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  // Saved before close can change errno; it is used when the write failed, and the rename's errno
  // is used otherwise.
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = path + ": " + std::strerror(written ? errno : saved);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool RemoveServiceFile(std::string& err) {
  const std::string path = ServiceFilePath();
  if (path.empty()) {
    err = "no data folder (HOME and XDG_DATA_HOME unset)";
    return false;
  }
  // ENOENT counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    err = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vexamon::app
