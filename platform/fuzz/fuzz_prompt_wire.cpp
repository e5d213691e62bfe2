// Fuzz target for the prompt protocol's decoders (both sides read bodies from
// another process): no input may crash them, and whatever they accept encodes
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vexa/platform/prompt.h"

static void Check(bool ok) {
  if (!ok) std::abort();
}

static void Same(const vexa::SecureBytes& encoded, std::span<const BYTE> body) {
  Check(encoded.size() == body.size() && std::equal(encoded.begin(), encoded.end(), body.begin()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = vexa::promptwire;
  const std::span<const BYTE> body(data, size);
  if (vexa::MessageBoxRequest box; wire::DecodeBoxRequest(body, box)) Same(wire::EncodeBoxRequest(box), body);
  if (vexa::PinRequest pin; wire::DecodePinRequest(body, pin)) Same(wire::EncodePinRequest(pin), body);
  if (vexa::PromptAnswer a{}; wire::DecodeBoxAnswer(body, a)) Same(wire::EncodeBoxAnswer(a), body);
  if (vexa::ReaderRequest q; wire::DecodeReaderRequest(body, q)) Same(wire::EncodeReaderRequest(q), body);
  if (std::string r; wire::DecodeReaderAnswer(body, r)) Same(wire::EncodeReaderAnswer(r), body);
  vexa::PinAnswer pa;
  if (wire::DecodePinAnswer(body, pa)) {
    Same(wire::EncodePinAnswer(pa), body);
  } else {
    Check(pa.pin.empty());
  }
  return 0;
}
