// Test support: a temporary folder that is removed with everything in it when
// the owner goes, also when an assertion ends the test early.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vexa::test {

class TempDir {
 public:
  // Makes a fresh folder <system temp>/<prefix>-XXXXXX (mode 0700). Throws
  // std::runtime_error when it cannot.
  explicit TempDir(const std::string& prefix = "vexa-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + tmpl);
    m_path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;  // never throws from a destructor
    std::filesystem::remove_all(m_path, ec);
  }

  const std::filesystem::path& path() const noexcept { return m_path; }
  // The path of name inside the folder, as text.
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }
  std::string str() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

}  // namespace vexa::test
