// Test support: the simulated sensor library loaded by its path, every
// function of the calling interface resolved, and the control file the tests
// put fingers on the sensor with.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"
#include "vexa/bio/sensor_api.h"

namespace vexa::biosim::test {

// The library, loaded with dlopen from VEXA_BIOSIM_SO (throws when it or a
// function is missing). Unloaded when the object goes.
struct SimLib {
  SimLib();
  ~SimLib();
  SimLib(const SimLib&) = delete;
  SimLib& operator=(const SimLib&) = delete;

  void* handle = nullptr;
#define VEXA_BIOSIM_FN(name) PFN_##name name = nullptr;
#include "biosim_functions.inc"
#undef VEXA_BIOSIM_FN
};

// A control file in a temporary folder, named by VEXA_BIOSIM_CONTROL while the
// object lives (set it before any thread of the test starts). Set() writes a
// temporary file and renames it over the control file, as a person should.
class ControlFile {
 public:
  ControlFile();
  ~ControlFile();
  ControlFile(const ControlFile&) = delete;
  ControlFile& operator=(const ControlFile&) = delete;

  void Set(const std::string& text);
  void Remove();
  const std::string& path() const { return m_path; }

 private:
  vexa::test::TempDir m_dir{"vexa-biosim"};
  std::string m_path;
  std::string m_old;
  bool m_hadOld = false;
};

// Reads a picture record (tag, length in any form, body): false when it is
// malformed. Fills the type, width, height and the pixels.
struct Picture {
  unsigned char tag = 0;
  unsigned lengthBytes = 0;  // bytes after the tag that encode the length
  unsigned type = 0;
  unsigned width = 0, height = 0;
  std::vector<unsigned char> pixels;
};
bool ParsePicture(const unsigned char* p, unsigned long len, Picture& out);

}  // namespace vexa::biosim::test
