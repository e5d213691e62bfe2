// The library's exported functions and its start and stop: loading the library
// installs the enrolment hook of the biometric library, unloading removes it.
// Only this file is in libvexaenroll.so and not in the wizard's static library,
// so a test program that links the static one installs no hook.
#include <stdlib.h>

#include <cstring>

#include "enrollment.h"
#include "vexa/bio/enroll_hook.h"
#include "vexa/bio/sensor_api.h"
#include "vexa/enroll/enroll.h"
#include "vexa/platform/boundary.h"
#include "vexa/platform/module.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/trace.h"

namespace {

constexpr const char* kModule = "vexaenroll";

inline constexpr vexa::LayerCodes<long> kEnrollCodes{
    .module = kModule, .notStarted = 6, .outOfMemory = PBB_E_MEMORY, .otherException = PBB_E_MEMORY,
    .trace = &Trace, .traceLevel = 3};

// A copy of a record in a buffer of the C allocator (null for none).
unsigned char* CopyOut(const vexa::SecureBytes& bytes) {
  auto* p = static_cast<unsigned char*>(::malloc(bytes.size()));
  if (p != nullptr) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

int EnrollLibraryStart() {
  TraceOpen(vexa::TraceFilePath("vexaenroll.log").c_str(), kModule, 4);
  BioSetEnrollHook(&EnrollEx, &EnrollFree);
  return 0;
}

void EnrollLibraryStop() {
  BioSetEnrollHook(nullptr, nullptr);
  TraceClose();
}

}  // namespace

VEXA_MODULE_HOOKS("vexaenroll", EnrollLibraryStart, EnrollLibraryStop)

extern "C" long EnrollEx(unsigned long hCard, unsigned char** reference, unsigned long* referenceLen,
                         unsigned char** propData, unsigned long* propDataLen) {
  return vexa::BoundaryTraced(kEnrollCodes, "EnrollEx", [&]() -> long {
    if (reference == nullptr || referenceLen == nullptr || propData == nullptr || propDataLen == nullptr)
      return PBB_E_PARAM;
    *reference = nullptr;
    *propData = nullptr;
    *referenceLen = 0;
    *propDataLen = 0;
    vexa::SecureBytes ref, prop;
    const long rc = vexa::enroll::RunEnrollment(hCard, ref, prop);
    if (rc != 0) return rc;
    unsigned char* r = CopyOut(ref);
    unsigned char* p = CopyOut(prop);
    if (r == nullptr || p == nullptr) {
      EnrollFree(r, ref.size());
      EnrollFree(p, prop.size());
      return PBB_E_MEMORY;
    }
    *reference = r;
    *referenceLen = ref.size();
    *propData = p;
    *propDataLen = prop.size();
    return 0;
  });
}

extern "C" void EnrollFree(unsigned char* buffer, unsigned long len) {
  if (buffer == nullptr) return;
  vexa::SecureWipe(buffer, len);
  ::free(buffer);
}
