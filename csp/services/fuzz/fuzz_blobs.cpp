// Fuzz target: the software provider's blob importers with caller bytes.
// CryptImportKey takes the input as a key blob in a verify context, once
// without and once with an unwrapping key (so that SIMPLEBLOB frames reach the
// RSA unwrapping), and every key it makes is used and exported again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexa/services/wincrypt.h"

namespace {

struct Fixture {
  HCRYPTPROV prov = 0;
  HCRYPTKEY exchange = 0;
  Fixture() {
    CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
    CryptGenKey(prov, AT_KEYEXCHANGE, 512u << 16, &exchange);
  }
};

void Exercise(HCRYPTKEY key) {
  for (DWORD type : {static_cast<DWORD>(PUBLICKEYBLOB), static_cast<DWORD>(PRIVATEKEYBLOB)}) {
    DWORD len = 0;
    if (CryptExportKey(key, 0, type, 0, nullptr, &len)) {
      std::vector<BYTE> out(len);
      CryptExportKey(key, 0, type, 0, out.data(), &len);
    }
  }
  BYTE buf[1024] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  DWORD len = 9;
  CryptEncrypt(key, 0, TRUE, 0, buf, &len, sizeof buf);
  len = 16;
  CryptDecrypt(key, 0, TRUE, 0, buf, &len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  // An exact copy, so that any read past the input is caught.
  std::vector<BYTE> blob(data, data + size);
  for (HCRYPTKEY unwrap : {HCRYPTKEY{0}, fixture.exchange}) {
    HCRYPTKEY key = 0;
    if (CryptImportKey(fixture.prov, blob.data(), static_cast<DWORD>(blob.size()), unwrap, CRYPT_EXPORTABLE,
                       &key)) {
      Exercise(key);
      CryptDestroyKey(key);
    }
  }
  return 0;
}
