// Fuzz target: a key container file as the software provider reads it from
// disk (the file may have been damaged or planted): the file format, then each
// key's PRIVATEKEYBLOB, then the key in use.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capi_error.h"
#include "softprov/key_store.h"
#include "softprov/rsa_blob.h"

using namespace vexa::capi::soft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa::SecureBytes file(data, data + size);
  std::vector<StoredKey> keys;
  if (!ParseContainerFile(file, keys)) return 0;
  for (const StoredKey& k : keys) {
    try {
      const RsaKey key = ParseRsaBlob(k.blob);
      const BYTE msg[] = {1, 2, 3, 4};
      if (key.hasPrivate) {
        const std::vector<BYTE> sig = RsaSignRaw(key, msg);
        RsaVerifyRaw(key, msg, sig);
        PrivateKeyBlob(key);
      }
      PublicKeyBlob(key);
    } catch (const vexa::capi::CapiError&) {
    }
  }
  return 0;
}
