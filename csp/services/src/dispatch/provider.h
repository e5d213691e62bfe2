// A provider as the dispatcher calls it: its CP* entry points, either the
// built-in software provider's or those of a library loaded from the registry.
#pragma once

#include <string>

#include "vexa/platform/shared_library.h"
#include "vexa/services/cspdk.h"

namespace vexa::capi {

struct ProviderEntryPoints {
#define VEXA_CSP_FIELD(name) PFN_##name name = nullptr;
  VEXA_CSP_ENTRY_POINTS(VEXA_CSP_FIELD)
#undef VEXA_CSP_FIELD
};

struct Provider {
  std::string name;  // as registered (or the built-in name)
  DWORD type = 0;    // PROV_RSA_FULL, ...
  ProviderEntryPoints cp;
  SharedLibrary library;  // empty for the built-in provider
};

}  // namespace vexa::capi
