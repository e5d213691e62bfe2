// What the two halves of CMoc share: its state, and the card-result helpers.
#pragma once

#include <memory>
#include <vector>

#include "vexa/bio/biometric.h"
#include "vexa/kernel/moc.h"
#include "vexa/kernel/status.h"

struct CMoc::State {
  std::shared_ptr<CTavrixM4> keep;  // the owning form's card object (or null)
  CTavrixM4* card = nullptr;        // the card's command object (kept alive by keep, or by the caller)
  std::vector<BYTE> path;           // the application's full path; empty: selected by name
  std::unique_ptr<Biometric> device;  // the BioMatch device, opened on first need
};

namespace vexa::kernel::moc {

// A card result in the engine's form (0, negated status word, PC/SC error).
inline long CardResult(LONG rc) { return ToKernelStatus(rc); }

// The card's answer to a finger's VERIFY in the engine's terms: 0; 63Cx
// (x > 0) and 6300 a finger the card refused (ERR_PIN_WRONG); 6983 and 63C0
// the finger's reference blocked (the negated 6983, which the PKCS#11 module
// and the provider read as a blocked PIN); a PC/SC error as it is (the card
// left); any other answer ERR_VERIFY_FAILED.
long MapVerifyAnswer(LONG rc) noexcept;

// A device result of a capture in the engine's terms: 0; -5 (user break)
// ERR_CANCELLED; -23 (its time-out) ERR_TIMEOUT; any other ERR_VERIFY_FAILED.
long MapDeviceResult(long rc) noexcept;

// Selects the biometric application (by its full path when one is set, else
// by name): the card's answer.
LONG SelectBioApplication(CMoc::State& s);

}  // namespace vexa::kernel::moc
