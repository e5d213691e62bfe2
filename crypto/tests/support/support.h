// Test helpers: a private temporary folder, files, hex, and running the
// openssl command line.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed with its content
// at the end (also when an assertion ends the test).
class TempDir {
 public:
  TempDir() : dir_(tmp_.str()) {}
  std::string Path(const std::string& name) const { return tmp_ / name; }
  const std::string& dir() const { return dir_; }

 private:
  vexa::test::TempDir tmp_{"vexacrypt"};
  std::string dir_;
};

Bytes FromHex(const std::string& hex);
std::string ToHex(const unsigned char* p, std::size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
void WriteFile(const std::string& path, const std::string& text);

// Runs "openssl <args>" through the shell; returns its standard output and sets
// *status to its exit status. Standard error goes to the test log.
std::string Openssl(const std::string& args, int* status = nullptr);

// A writable C string for the library's char* parameters.
struct CStr {
  explicit CStr(const std::string& s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
  operator char*() { return buf.data(); }
  std::vector<char> buf;
};

}  // namespace cryptotest
