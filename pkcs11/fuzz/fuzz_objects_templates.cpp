// Fuzz target: the object records and their templates without a card — a
// creation template of any types, lengths and values (C_CreateObject's first
// steps), a change template on the new record (C_SetAttributeValue's), searches
// with any template (C_FindObjectsInit's matching) and reads into buffers of
// any size with guard bytes behind them (C_GetAttributeValue's). Tracing is
// on at its highest level (into a file emptied before each input), so every template is also traced
// as the module traces it: the incoming ones once checked, the read one with
// what the reads left in it. A read or write past any stated length stops the
// run (the sanitizers, the guards).
#include <fuzzer/FuzzedDataProvider.h>
#include <p11-kit/pkcs11.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "objects/attributes.h"
#include "objects/records.h"
#include "vexa/platform/trace.h"

namespace {

using vexa::p11::obj::CCardObject;

constexpr std::size_t kGuard = 16;
constexpr unsigned char kFill = 0x5A;

// Types worth choosing often: the ones the records know, and neighbours.
constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,        CKA_TOKEN,          CKA_PRIVATE,          CKA_LABEL,         CKA_APPLICATION,
    CKA_VALUE,        CKA_CERTIFICATE_TYPE, CKA_ISSUER,         CKA_SERIAL_NUMBER, CKA_TRUSTED,
    CKA_CERTIFICATE_CATEGORY, CKA_KEY_TYPE, CKA_SUBJECT,        CKA_ID,            CKA_SENSITIVE,
    CKA_ENCRYPT,      CKA_DECRYPT,        CKA_WRAP,             CKA_UNWRAP,        CKA_SIGN,
    CKA_SIGN_RECOVER, CKA_VERIFY,         CKA_VERIFY_RECOVER,   CKA_DERIVE,        CKA_START_DATE,
    CKA_END_DATE,     CKA_MODULUS,        CKA_MODULUS_BITS,     CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,      CKA_COEFFICIENT,    CKA_PUBLIC_KEY_INFO,  CKA_VALUE_LEN,     CKA_EXTRACTABLE,
    CKA_LOCAL,        CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE, CKA_SECONDARY_AUTH,
    CKA_AUTH_PIN_FLAGS, CKA_ALWAYS_AUTHENTICATE, CKA_ALLOWED_MECHANISMS, CKA_VENDOR_DEFINED | 0x4E534351, 0x7777};

// A template whose values live in `store` (each with its own allocation, so
// a read past a value's length is seen by the address sanitizer).
struct Template {
  std::vector<std::unique_ptr<unsigned char[]>> store;
  std::vector<CK_ATTRIBUTE> attrs;
};

Template MakeTemplate(FuzzedDataProvider& in, std::size_t max) {
  Template t;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max);
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    CK_ATTRIBUTE a{};
    a.type = in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)]
                              : in.ConsumeIntegral<uint32_t>();
    const int shape = in.ConsumeIntegralInRange(0, 5);
    std::vector<unsigned char> bytes;
    switch (shape) {
      case 0: bytes = {static_cast<unsigned char>(in.ConsumeIntegralInRange(0, 2))}; break;  // a flag
      case 1: {  // a number
        const CK_ULONG v = in.ConsumeIntegralInRange<CK_ULONG>(0, 0x20);
        bytes.resize(sizeof v);
        std::memcpy(bytes.data(), &v, sizeof v);
        break;
      }
      default: bytes = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
    }
    auto value = std::make_unique<unsigned char[]>(bytes.size() + 1);
    if (!bytes.empty()) std::memcpy(value.get(), bytes.data(), bytes.size());
    a.pValue = value.get();
    a.ulValueLen = bytes.size();
    if (shape == 5 && in.ConsumeBool()) a.pValue = nullptr;  // a null value with (maybe) a length
    t.store.push_back(std::move(value));
    t.attrs.push_back(a);
  }
  return t;
}

void ReadAll(const CCardObject& rec, FuzzedDataProvider& in) {
  Template t = MakeTemplate(in, 8);
  std::vector<std::vector<unsigned char>> bufs;
  std::vector<CK_ATTRIBUTE> out;
  for (CK_ATTRIBUTE a : t.attrs) {
    const std::size_t room = in.ConsumeIntegralInRange<std::size_t>(0, 600);
    std::vector<unsigned char>& buf = bufs.emplace_back(room + kGuard, kFill);
    a.pValue = in.ConsumeBool() ? buf.data() : nullptr;
    a.ulValueLen = room;
    const CK_RV rv = rec.ReadValue(a);
    if (rv == CKR_OK && a.pValue != nullptr && a.ulValueLen > room) __builtin_trap();
    for (std::size_t i = room; i < buf.size(); ++i)
      if (buf[i] != kFill) {
        std::fprintf(stderr, "a write past a buffer of %zu bytes\n", room);
        __builtin_trap();
      }
    out.push_back(a);
  }
  // As C_GetAttributeValue traces its answer: lengths the reads set, values
  // where a buffer was given.
  vexa::p11::obj::TraceTemplate("TEMPLATE out\n", out.data(), out.size(), rec.Class(), rec.IsPrivate());
}

// Traces a caller's template as the module does once it passed the checks.
void TraceIn(const Template& t, CK_OBJECT_CLASS cls, bool privateObject) {
  if (vexa::p11::obj::CheckTemplate(t.attrs.data(), t.attrs.size()) != CKR_OK) return;
  vexa::p11::obj::TraceTemplate("TEMPLATE in\n", t.attrs.data(), t.attrs.size(), cls, privateObject);
}

char g_dir[] = "/tmp/vexa-fuzz-templates-XXXXXX";
std::string g_trace;

void RemoveDir() {
  TraceClose();
  ::unlink(g_trace.c_str());
  ::unlink((std::string(g_dir) + "/registry.reg").c_str());
  ::rmdir(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A registry of our own that turns the module's trace on at its highest
  // level, into a file of our own.
  if (::mkdtemp(g_dir) == nullptr) std::abort();
  std::atexit(RemoveDir);
  const std::string reg = std::string(g_dir) + "/registry.reg";
  std::ofstream(reg) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n\"Vexa_PKCS11\"=dword:00000004\n";
  ::setenv("VEXA_REGISTRY", reg.c_str(), 1);
  g_trace = std::string(g_dir) + "/pkcs11.log";
  if (TraceOpen(g_trace.c_str(), "Vexa_PKCS11", 4) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The trace appends: emptied here, it stays as small as one input's lines.
  if (::truncate(g_trace.c_str(), 0) != 0) std::abort();
  FuzzedDataProvider in(data, size);
  Template create = MakeTemplate(in, 12);
  TraceIn(create, static_cast<CK_OBJECT_CLASS>(-1), true);
  std::unique_ptr<CCardObject> rec;
  const CK_RV rv = vexa::p11::obj::RecordFromTemplate(create.attrs.data(), create.attrs.size(), in.ConsumeBool(), rec);
  if (rv != CKR_OK || !rec) return 0;
  Template change = MakeTemplate(in, 6);
  TraceIn(change, rec->Class(), rec->IsPrivate());
  vexa::p11::obj::ChangeRecord(rec, change.attrs.data(), change.attrs.size());
  Template search = MakeTemplate(in, 6);
  TraceIn(search, static_cast<CK_OBJECT_CLASS>(-1), true);
  for (const CK_ATTRIBUTE& a : search.attrs) (void)rec->Match(a);
  ReadAll(*rec, in);
  return 0;
}
