/*
 * Produces pcscd's configuration for vpcd virtual readers. FindVpcdDriver locates the driver
 * library and EntryName builds each entry's friendly name. WriteReaderConfig takes both and, for
 * entry k, copies the driver to its own file and writes one config file that names that copy and
 * the entry's port.
 */
#include "reader_config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vexa::testbed {

std::string FindVpcdDriver() {
  // A set but empty variable counts as unset; a set one that names no regular file throws at once
  // instead of falling back to the folder search.
  if (const char* env = std::getenv("VEXA_VPCD_DRIVER"); env && *env) {
    if (!fs::is_regular_file(env)) throw std::runtime_error(std::string("VEXA_VPCD_DRIVER: no such file ") + env);
    return env;
  }
  std::vector<fs::path> dirs;
#ifdef VEXA_PCSC_DROPDIR
  // The build's drop folder is searched before the two usual install folders, and the first folder
  // with any match wins.
  dirs.emplace_back(fs::path(VEXA_PCSC_DROPDIR) / "serial");
#endif
  dirs.emplace_back("/usr/lib/pcsc/drivers/serial");
  dirs.emplace_back("/usr/local/lib/pcsc/drivers/serial");
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::vector<fs::path> found;
    // The error_code form makes a missing folder yield no entries instead of throwing; any regular
    // file whose name starts with libifdvpcd.so matches, versioned names included.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("libifdvpcd.so", 0) == 0 && fs::is_regular_file(e.path(), ec)) found.push_back(e.path());
    }
    if (found.empty()) continue;
    // "libifdvpcd.so" (the link to the installed version) sorts first.
    std::sort(found.begin(), found.end());
    return found.front().string();
  }
  throw std::runtime_error("the vpcd reader driver (libifdvpcd.so, Debian package vsmartcard-vpcd) is not installed");
}

std::string EntryName(int k, int tag) {
  // k 0 gives "A" and k 1 gives "B"; with tag 35000, entry 1 is "Vexa Reader B-35000".
  std::string name = std::string("Vexa Reader ") + static_cast<char>('A' + k);
  if (tag != 0) name += "-" + std::to_string(tag);
  return name;
}

void WriteReaderConfig(const std::string& confDir, const std::string& driverDir,
                       const std::vector<ReaderEntry>& entries) {
  const std::string driver = FindVpcdDriver();
  fs::create_directories(confDir);
  fs::create_directories(driverDir);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const fs::path copy = fs::path(driverDir) / ("libifdvpcd-" + std::to_string(k) + ".so");
    // Overwriting lets the same folder be written again.
    fs::copy_file(driver, copy, fs::copy_options::overwrite_existing);
    const fs::path conf = fs::path(confDir) / ("vexa-reader-" + std::to_string(k));
    std::ofstream out(conf);
    // DEVICENAME and CHANNELID both carry the entry's port, and LIBPATH points at this entry's own
    // driver copy.
    out << "FRIENDLYNAME \"" << entries[k].name << "\"\n"
        << "DEVICENAME /dev/null:" << entries[k].port << "\n"
        << "LIBPATH " << copy.string() << "\n"
        << "CHANNELID " << entries[k].port << "\n";
    out.close();
    // Checked after close, so a write that only fails on the final flush also throws.
    if (!out) throw std::runtime_error("cannot write " + conf.string());
  }
}

}  // namespace vexa::testbed
