/*
 * Implements the test helpers: SimLib loads the simulated sensor library and resolves one function
 * pointer for each entry of biosim_functions.inc, ControlFile points VEXA_BIOSIM_CONTROL at a file
 * in its temporary folder and restores the variable afterwards, and ParsePicture checks a
 * tag-length-body record and copies out its type, size and pixels.
 */
#include "biosim_lib.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vexa::biosim::test {

SimLib::SimLib() {
  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than in
  // a later call.
  handle = ::dlopen(VEXA_BIOSIM_SO, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(std::string("cannot load the simulated sensor: ") + ::dlerror());
// A constructor that throws never runs its destructor, so the handle is closed here before
// throwing.
#define VEXA_BIOSIM_FN(fn)                                                             \
  fn = reinterpret_cast<PFN_##fn>(::dlsym(handle, #fn));                               \
  if (fn == nullptr) {                                                                 \
    ::dlclose(handle);                                                                 \
    throw std::runtime_error("the simulated sensor lacks " #fn);                       \
  }
#include "biosim_functions.inc"
#undef VEXA_BIOSIM_FN
}

SimLib::~SimLib() {
  if (handle != nullptr) ::dlclose(handle);
}

ControlFile::ControlFile() {
  // m_dir is declared before m_path, so the folder exists when the path is built.
  m_path = m_dir / "biosim";
  if (const char* old = ::getenv("VEXA_BIOSIM_CONTROL")) {
    m_hadOld = true;
    m_old = old;
  }
  ::setenv("VEXA_BIOSIM_CONTROL", m_path.c_str(), 1);
}

ControlFile::~ControlFile() {
  if (m_hadOld) ::setenv("VEXA_BIOSIM_CONTROL", m_old.c_str(), 1);
  else ::unsetenv("VEXA_BIOSIM_CONTROL");
}

void ControlFile::Set(const std::string& text) {
  // On POSIX, rename replaces the target in one step, so a reader never sees a half-written
  // control file.
  const std::string tmp = m_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), m_path.c_str()) != 0) throw std::runtime_error("cannot rename " + tmp);
}

void ControlFile::Remove() { std::remove(m_path.c_str()); }

bool ParsePicture(const unsigned char* p, unsigned long len, Picture& out) {
  if (p == nullptr || len < 2) return false;
  out.tag = p[0];
  unsigned long pos = 1, bodyLen = 0;
  if (p[pos] < 0x80) {
    bodyLen = p[pos++];
    out.lengthBytes = 1;
  } else {
    // Long form: 0x81 to 0x83 give 1 to 3 big-endian length bytes, and 0x80 or 0x84 and above are
    // refused. For example, 82 24 0B gives n = 2, bodyLen = 0x240B = 9227 and lengthBytes = 3.
    unsigned n = p[pos] - 0x80u;
    if (n < 1 || n > 3 || len < pos + 1 + n) return false;
    ++pos;
    for (unsigned i = 0; i < n; ++i) bodyLen = (bodyLen << 8) | p[pos++];
    out.lengthBytes = 1 + n;
  }
  // The body must fill exactly the rest of the buffer and hold at least the 11 header bytes.
  if (bodyLen != len - pos || bodyLen < 11) return false;
  const unsigned char* b = p + pos;
  out.type = b[0];
  out.width = (unsigned{b[7]} << 8) | b[8];
  out.height = (unsigned{b[9]} << 8) | b[10];
  // For example, 96 x 96 = 9216 = 9227 - 11.
  if (static_cast<unsigned long>(out.width) * out.height != bodyLen - 11) return false;
  out.pixels.assign(b + 11, b + bodyLen);
  return true;
}

}  // namespace vexa::biosim::test
