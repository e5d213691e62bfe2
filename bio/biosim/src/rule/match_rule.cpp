// The matching rule of the simulated sensor, for the virtual card.
#include "vexa/biosim/match_rule.h"

#include "format.h"

using namespace vexa::biosim;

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
    Unmask(refBinding, captured);
    *score = Score(reference, captured, quality);
    return VEXA_BIOSIM_OK;
  } catch (...) {
    return VEXA_BIOSIM_E_PARAM;
  }
}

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
  if (storedLen != VEXA_BIOSIM_CONFIGURATION_SIZE + VEXA_BIOSIM_REFERENCE_BODY_SIZE) return VEXA_BIOSIM_E_FORMAT;
  const long rc = vexa_biosim_score(stored + VEXA_BIOSIM_CONFIGURATION_SIZE, VEXA_BIOSIM_REFERENCE_BODY_SIZE, record,
                                    recordLen, score);
  if (rc != VEXA_BIOSIM_OK) return rc;
  return vexa_biosim_passes(stored, VEXA_BIOSIM_CONFIGURATION_SIZE, *score, passes);
}
