// The matching rule of the simulated sensor, for the virtual card.
#include "vexa/biosim/match_rule.h"

#include <cstring>
#include <string_view>

#include "format.h"

using namespace vexa::biosim;

// Sets *score to 0 before any format check, so a format error or a binding mismatch leaves the
// score at 0. Any exception is reported as a parameter error.
extern "C" long vexa_biosim_score(const unsigned char* refBody, unsigned long refBodyLen,
                                  const unsigned char* record, unsigned long recordLen, long* score) {
  if (refBody == nullptr || record == nullptr || score == nullptr) return VEXA_BIOSIM_E_PARAM;
  try {
    *score = 0;
    Binding refBinding{}, recBinding{};
    Features reference, captured;
    long quality = 0;
    if (!ReadReferenceBody(refBody, refBodyLen, refBinding, reference)) return VEXA_BIOSIM_E_FORMAT;
    if (!ReadRecord(record, recordLen, recBinding, quality, captured)) return VEXA_BIOSIM_E_FORMAT;
    // A record made for another template's proprietary data matches nothing here.
    if (refBinding != recBinding) return VEXA_BIOSIM_OK;
    // The record stores masked features, so they are unmasked with the shared binding before
    // scoring. Scoring still-masked features would not give an exact match.
    Unmask(refBinding, captured);
    *score = Score(reference, captured, quality);
    return VEXA_BIOSIM_OK;
  } catch (...) {
    return VEXA_BIOSIM_E_PARAM;
  }
}

// The threshold is byte 3 of the configuration, the same place MakeReference writes it, so shorter
// configurations are refused. With threshold 0xA5 (165), a score of 164 fails and 165 passes.
extern "C" long vexa_biosim_passes(const unsigned char* config, unsigned long configLen, long score,
                                   int* passes) {
  if (config == nullptr || passes == nullptr || configLen < 4) return VEXA_BIOSIM_E_PARAM;
  *passes = score >= static_cast<long>(config[3]) ? 1 : 0;
  return VEXA_BIOSIM_OK;
}

extern "C" long vexa_biosim_judge(const unsigned char* stored, unsigned long storedLen,
                                  const unsigned char* record, unsigned long recordLen, long* score,
                                  int* passes) {
  if (stored == nullptr || record == nullptr || score == nullptr || passes == nullptr) return VEXA_BIOSIM_E_PARAM;
  *passes = 0;
  // The stored data must be exactly a configuration followed by a reference body. *passes is
  // cleared first, so every error path leaves it at 0.
  if (storedLen != VEXA_BIOSIM_CONFIGURATION_SIZE + VEXA_BIOSIM_REFERENCE_BODY_SIZE) return VEXA_BIOSIM_E_FORMAT;
  const long rc = vexa_biosim_score(stored + VEXA_BIOSIM_CONFIGURATION_SIZE, VEXA_BIOSIM_REFERENCE_BODY_SIZE, record,
                                    recordLen, score);
  if (rc != VEXA_BIOSIM_OK) return rc;
  return vexa_biosim_passes(stored, VEXA_BIOSIM_CONFIGURATION_SIZE, *score, passes);
}

namespace {

// The thresholds of the BioMatch enrolment purposes (the simulated sensor's
// pb_enrol_capture writes the same into the reference's header).
unsigned char ThresholdOfPurpose(unsigned long purpose) {
  // An unknown purpose yields 0, which the enrolment treats as a parameter error. Every nonzero
  // threshold here is above 128, so under Score only an exact feature match can pass; 0xBE (190)
  // also needs quality 62 or more.
  switch (purpose) {
    case 0x10010UL: return 0x85;
    case 0x1000FUL: return 0xA5;
    case 0x1000EUL: return 0xBE;
    case 0x10003UL: return 0xD3;
    case 0x10005UL: return 0xDB;
    default: return 0;
  }
}

// A null person falls back to "default", so enrolment and verification records still agree on the
// features.
std::string_view PersonOf(const char* person) { return person != nullptr ? std::string_view(person) : "default"; }

}  // namespace

extern "C" long vexa_biosim_enrolment(const char* person, int finger, unsigned long purpose,
                                      unsigned char* reference, unsigned char* proprietary) {
  // The finger must be 0..9 because FingerFeatures hashes it as a single byte.
  if (reference == nullptr || proprietary == nullptr || finger < 0 || finger > 9) return VEXA_BIOSIM_E_PARAM;
  const unsigned char threshold = ThresholdOfPurpose(purpose);
  if (threshold == 0) return VEXA_BIOSIM_E_PARAM;
  try {
    Features f;
    FingerFeatures(PersonOf(person), finger, f);
    Bytes ref, prop;
    MakeReference(f, threshold, ref);
    MakeProprietary(f, prop);
    // Both sizes are checked before copying, since the caller's buffers are only as large as these
    // layouts.
    if (ref.size() != kReferenceSize || prop.size() != kProprietarySize) return VEXA_BIOSIM_E_FORMAT;
    std::memcpy(reference, ref.data(), ref.size());
    std::memcpy(proprietary, prop.data(), prop.size());
    return VEXA_BIOSIM_OK;
  } catch (...) {
    return VEXA_BIOSIM_E_PARAM;
  }
}

extern "C" long vexa_biosim_verification_record(const char* person, int finger, long quality,
                                                const unsigned char* proprietary, unsigned long proprietaryLen,
                                                unsigned char* record) {
  // Unlike MakeRecord, which clamps, an out-of-range quality is refused here.
  if (proprietary == nullptr || record == nullptr || finger < 0 || finger > 9 || quality < 0 ||
      quality > kMaxQuality)
    return VEXA_BIOSIM_E_PARAM;
  try {
    Binding binding{};
    // The binding comes from the proprietary data, not from the person. A record therefore scores
    // against a reference only when both come from the same enrolment, and the finger decides
    // whether the match is exact.
    if (!ReadProprietary(proprietary, proprietaryLen, binding)) return VEXA_BIOSIM_E_FORMAT;
    FrameInfo frame;
    frame.present = true;
    frame.quality = quality;
    // All edges are set, so the frame counts as a full placement of the finger.
    frame.edges = kEdgesAll;
    FingerFeatures(PersonOf(person), finger, frame.features);
    Bytes rec;
    MakeRecord(binding, frame, rec);
    if (rec.size() != kRecordSize) return VEXA_BIOSIM_E_FORMAT;
    std::memcpy(record, rec.data(), rec.size());
    return VEXA_BIOSIM_OK;
  } catch (...) {
    return VEXA_BIOSIM_E_PARAM;
  }
}
