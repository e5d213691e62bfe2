// The built-in software provider ("Microsoft Enhanced Cryptographic Provider
// v1.0", PROV_RSA_FULL): its CP* entry points, which the dispatcher calls as it
// calls a loaded provider's.
#pragma once

#include "dispatch/provider.h"

namespace vexa::capi::soft {

// The entry points (each one a library boundary of its own).
const ProviderEntryPoints& EntryPoints();

}  // namespace vexa::capi::soft
