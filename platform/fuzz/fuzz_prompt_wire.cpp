// Fuzz target for the prompt protocol's decoders (both sides read bodies from
// another process, the fingerprint frames included): no input may crash them,
// and whatever they accept encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vexa/platform/prompt.h"

// abort makes the fuzzer record the input as a crash.
static void Check(bool ok) {
  if (!ok) std::abort();
}

static void Same(const vexa::SecureBytes& encoded, std::span<const BYTE> body) {
  // Sizes are compared first, so std::equal never reads past the end of body.
  Check(encoded.size() == body.size() && std::equal(encoded.begin(), encoded.end(), body.begin()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = vexa::promptwire;
  const std::span<const BYTE> body(data, size);
  // Every decoder gets the same bytes; any that accepts them must encode its result back to
  // exactly those bytes.
  if (vexa::MessageBoxRequest box; wire::DecodeBoxRequest(body, box)) Same(wire::EncodeBoxRequest(box), body);
  if (vexa::PinRequest pin; wire::DecodePinRequest(body, pin)) Same(wire::EncodePinRequest(pin), body);
  if (vexa::PromptAnswer a{}; wire::DecodeBoxAnswer(body, a)) Same(wire::EncodeBoxAnswer(a), body);
  if (vexa::ReaderRequest q; wire::DecodeReaderRequest(body, q)) Same(wire::EncodeReaderRequest(q), body);
  if (std::string r; wire::DecodeReaderAnswer(body, r)) Same(wire::EncodeReaderAnswer(r), body);
  int finger = 0;
  if (std::string t; wire::DecodeFingerOpen(body, finger, t)) Same(wire::EncodeFingerOpen(finger, t), body);
  if (wire::FingerStatusFrame st; wire::DecodeFingerStatus(body, st))
    Same(wire::EncodeFingerStatus(st.textId, st.text), body);
  if (wire::DecodeFingerClose(body)) Same(wire::EncodeFingerClose(), body);
  if (wire::DecodeFingerOpened(body)) Same(wire::EncodeFingerOpened(), body);
  if (std::uint64_t h = 0; wire::DecodeEnrolRequest(body, h)) Same(wire::EncodeEnrolRequest(h), body);
  if (wire::FingerEventFrame e; wire::DecodeFingerEvent(body, e)) Same(wire::EncodeFingerEvent(e), body);
  wire::EnrolAnswerFrame ea;
  if (wire::DecodeEnrolAnswer(body, ea)) {
    Same(wire::EncodeEnrolAnswer(ea), body);
  } else {
    // A rejected body must leave the enrol answer's reference and data empty, so nothing
    // half-decoded remains in it.
    Check(ea.reference.empty() && ea.propData.empty());
  }
  vexa::PinAnswer pa;
  if (wire::DecodePinAnswer(body, pa)) {
    Same(wire::EncodePinAnswer(pa), body);
  } else {
    // Likewise a rejected PIN answer must not keep any part of a PIN.
    Check(pa.pin.empty());
  }
  return 0;
}
