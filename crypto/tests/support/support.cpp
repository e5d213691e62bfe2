/*
 * Test helpers shared by the crypto tests: hex conversion that tolerates separators, binary read
 * and write of whole files, and running the openssl command line with its standard output
 * captured. Each helper stands alone, and only Openssl throws on failure when no status pointer is
 * given.
 */
#include "support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "vexa/platform/hex.h"

namespace cryptotest {

Bytes FromHex(const std::string& hex) {
  // Blanks, line ends and the colons of openssl's listings separate bytes; any
  // other character is a mistake in the test.
  std::string digits;
  for (char c : hex)
    if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') digits.push_back(c);
  Bytes out;
  if (!vexa::HexDecode(digits, out)) throw std::invalid_argument("bad hex in a test: " + hex);
  return out;
}

std::string ToHex(const unsigned char* p, std::size_t n) { return vexa::HexEncode({p, n}); }

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file reads as empty, because the stream yields no bytes.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

std::string Openssl(const std::string& args, int* status) {
  // Standard input comes from /dev/null, so a command that would prompt gets end of input instead
  // of waiting.
  const std::string cmd = std::string(OPENSSL_BIN) + " " + args + " </dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // A command that did not exit normally, for example one that was killed, reports -1.
  const int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  if (status != nullptr)
    *status = code;
  else if (code != 0)
    throw std::runtime_error("command failed: " + cmd);
  return out;
}

}  // namespace cryptotest
