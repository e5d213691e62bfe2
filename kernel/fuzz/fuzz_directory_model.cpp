// Fuzz target: decoding a directory of either version and encoding it back, the
// entry codecs and the version-1 section and token-information readers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "directory/model.h"

using namespace vexa::kernel::directory;

// Runs every decoder on the same input; only a failed round trip of the engine's own output traps,
// and any other result is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  const std::span<const BYTE> in(data, size);
  DirectoryV2 d;
  if (DecodeV2(in, d) == DecodeResult::Ok) {
    Bytes again;
    // A failed encoding is not an error; only an encoding that succeeded must decode again.
    if (EncodeV2(d, again)) {
      DirectoryV2 d2;
      if (DecodeV2(again, d2) != DecodeResult::Ok) __builtin_trap();  // our own output must parse
    }
    // Security and Rsa entries have their own decoders and every other kind goes to the file-entry
    // decoder; the re-encoded bytes are not checked.
    for (int k = 0; k < kListCount; ++k) {
      const auto kind = static_cast<ListKind>(k);
      for (const auto& e : d.lists[k].entries) {
        Bytes out;
        if (kind == ListKind::Security) {
          if (auto s = DecodeSecEntry(e.element)) EncodeEntry(*s, kind, out);
        } else if (kind == ListKind::Rsa) {
          if (auto r = DecodeRsaEntry(e.element)) EncodeEntry(*r, kind, out);
        } else if (auto f = DecodeFileEntry(kind, e.element)) {
          EncodeEntry(*f, kind, out);
        }
      }
    }
  }
  DirectoryV1 v1;
  // DecodeV1 reports success as 0.
  if (DecodeV1(in, v1) == 0) {
    for (BYTE key = kSecSecurity; key <= kSecData; ++key) {
      const auto& s = v1.Section(key);
      if (!s) continue;
      if (key == kSecTokenInfo) {
        TokenInfoV1 ti;
        if (ReadTokenInfo(*s, ti)) {
          // What the engine writes back reads as what it was built from.
          TokenInfoV1 back;
          if (!ReadTokenInfo(BuildTokenInfo(ti), back) || !(back == ti)) __builtin_trap();
          // The counter is moved by -1 only to exercise MovedCounter; its result is discarded.
          if (ti.data && ti.data->counter) (void)MovedCounter(*ti.data->counter, -1);
        }
      } else if (auto entries = SectionEntries(*s); entries && !entries->empty()) {
        for (const auto& e : *entries) {
          const bool cert = key == kSecCert;
          // Only certificate and data sections have entry codecs here, so any other key leaves the
          // loop at its first entry.
          if (key != kSecCert && key != kSecData) break;
          if (auto f = cert ? DecodeCertEntryV1(e) : DecodeDataEntryV1(e)) {
            const Bytes out = cert ? EncodeCertEntryV1(*f) : EncodeDataEntryV1(*f);
            const auto back = cert ? DecodeCertEntryV1(out) : DecodeDataEntryV1(out);
            if (!back || !(*back == *f)) __builtin_trap();
          }
        }
        // Every non-empty section, whatever its key, also passes its entry count and first entry
        // to ReplaceSectionEntry, and data sections then delete that entry by its key, so v1 is
        // changed before it is encoded.
        ReplaceSectionEntry(v1, key, static_cast<DWORD>(entries->size()), entries->front());
        if (key == kSecData) DeleteDataEntry(v1, DataEntryKey(entries->front()));
      }
    }
    (void)EncodeV1(v1);
  }
  return 0;
}
