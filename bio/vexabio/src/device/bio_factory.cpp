// The factory functions that choose a fingerprint device.
#include "vexa/bio/bio_factory.h"

#include <memory>
#include <mutex>

#include "device/device_common.h"

using vexa::bio::kBioDeviceCodes;

namespace {

// The tags that InfoElements looks up and SingleByte checks: the algorithm element sits directly
// in the template, and the version element sits inside the sub-template element.
constexpr long kTagAlgorithm = 0x80;
constexpr long kTagVersion = 0xC0;
constexpr long kTagSubTemplate = 0xA0;
// The only algorithm byte that is accepted; any other single byte gives BIO_ERR_UNKNOWN_ALGORITHM,
// while a malformed element gives BIO_ERR_PARAM.
constexpr unsigned char kAlgorithmPrecise = 0x20;

// The single value byte of element, which must have tag; -3 otherwise.
long SingleByte(const TaggedData* element, long tag, unsigned char* b) {
  // A null element, another tag or a length other than one all fail the same way, so a caller
  // cannot tell which of these was wrong.
  if (element == nullptr || element->getTag() != tag || element->getLen() != 1) return BIO_ERR_PARAM;
  return element->getValue(0, b) == BIO_SUCCESS ? BIO_SUCCESS : BIO_ERR_PARAM;
}

long CheckAlgorithm(const TaggedData* algorithm) {
  unsigned char a = 0;
  const long rc = SingleByte(algorithm, kTagAlgorithm, &a);
  if (rc != BIO_SUCCESS) return rc;
  return a == kAlgorithmPrecise ? BIO_SUCCESS : BIO_ERR_UNKNOWN_ALGORITHM;
}

// The version byte when the pair is supported.
long CheckPair(const TaggedData* algorithm, const TaggedData* version, unsigned char* v) {
  unsigned char a = 0;
  long rc = SingleByte(algorithm, kTagAlgorithm, &a);
  // The version is parsed only when the algorithm element is well formed, so a malformed algorithm
  // element hides a malformed version element.
  if (rc == BIO_SUCCESS) rc = SingleByte(version, kTagVersion, v);
  if (rc != BIO_SUCCESS) return rc;
  // The algorithm value is judged only after both elements parse, so a malformed version gives
  // BIO_ERR_PARAM even when the algorithm byte is unknown.
  if (a != kAlgorithmPrecise) return BIO_ERR_UNKNOWN_ALGORITHM;
  // Only versions 0 and 1 pass; for example 2 gives BIO_ERR_INVALID_VERSION. openBiometricById
  // makes a BiometricPrecise for 0 and a BiometricPreciseBioMatch11 for 1.
  if (*v >= 2) return BIO_ERR_INVALID_VERSION;
  return BIO_SUCCESS;
}

// Element 80 of the template and C0 of its A0.
long InfoElements(const BiometricInfo* info, const TaggedData** algorithm, const TaggedData** version) {
  if (info == nullptr) return BIO_ERR_PARAM;
  TaggedData* alg = nullptr;
  TaggedData* sub = nullptr;
  TaggedData* ver = nullptr;
  if (info->getSubTlvByTag(kTagAlgorithm, &alg) != BIO_SUCCESS) return BIO_ERR_PARAM;
  if (info->getSubTlvByTag(kTagSubTemplate, &sub) != BIO_SUCCESS) return BIO_ERR_PARAM;
  // The version is searched only when the sub-template element is itself a TagList; a plain
  // element with that tag fails as BIO_ERR_PARAM.
  const auto* subList = dynamic_cast<const TagList*>(sub);
  if (subList == nullptr || subList->getSubTlvByTag(kTagVersion, &ver) != BIO_SUCCESS) return BIO_ERR_PARAM;
  *algorithm = alg;
  *version = ver;
  return BIO_SUCCESS;
}

// Guards the check "no BiometricPrecise exists" and the making of one, so
// that two callers cannot both make the only one.
std::mutex g_factoryLock;

}  // namespace

long isSupportedById(const TaggedData* algorithm, const TaggedData* version) {
  return vexa::Boundary(kBioDeviceCodes, "isSupportedById", [&]() -> long {
    unsigned char v = 0;
    return CheckPair(algorithm, version, &v);
  });
}

long getDefaultVersion(const TaggedData* algorithm, TaggedData** version) {
  return vexa::Boundary(kBioDeviceCodes, "getDefaultVersion", [&]() -> long {
    if (version == nullptr) return BIO_ERR_PARAM;
    *version = nullptr;
    const long rc = CheckAlgorithm(algorithm);
    if (rc != BIO_SUCCESS) return rc;
    auto v = std::make_unique<TaggedData>(kTagVersion, 1L);
    // A constructed element that does not report the version tag with a length of one is treated
    // as a failed allocation.
    if (v->getTag() != kTagVersion || v->getLen() != 1) return BIO_ERR_MEMORY;
    *version = v.release();
    return BIO_SUCCESS;
  });
}

long openBiometricById(const TaggedData* algorithm, const TaggedData* version, const char* name,
                       Biometric** device) {
  return vexa::BoundaryTraced(kBioDeviceCodes, "openBiometricById", [&]() -> long {
    if (device == nullptr) return BIO_ERR_PARAM;
    *device = nullptr;
    unsigned char v = 0;
    const long rc = CheckPair(algorithm, version, &v);
    if (rc != BIO_SUCCESS) return rc;
    // Version 0 allows one live BiometricPrecise at a time. The count check and the construction
    // share one lock, so two concurrent callers cannot both see zero devices and both make one.
    if (v == 0) {
      std::lock_guard<std::mutex> guard(g_factoryLock);  // the check and the making of the only one
      if (BiometricPrecise::liveDevices() > 0) return BIO_ERR_BUSY;
      *device = new BiometricPrecise(0, name);
      return BIO_SUCCESS;
    }
    *device = new BiometricPreciseBioMatch11(1, name);
    return BIO_SUCCESS;
  });
}

long isSupportedByBiometricInfo(const BiometricInfo* info) {
  return vexa::Boundary(kBioDeviceCodes, "isSupportedByBiometricInfo", [&]() -> long {
    const TaggedData* algorithm = nullptr;
    const TaggedData* version = nullptr;
    const long rc = InfoElements(info, &algorithm, &version);
    if (rc != BIO_SUCCESS) return rc;
    unsigned char v = 0;
    return CheckPair(algorithm, version, &v);
  });
}

long openBiometricByBiometricInfo(const BiometricInfo* info, const char* name, Biometric** device) {
  return vexa::Boundary(kBioDeviceCodes, "openBiometricByBiometricInfo", [&]() -> long {
    if (device == nullptr) return BIO_ERR_PARAM;
    *device = nullptr;
    const TaggedData* algorithm = nullptr;
    const TaggedData* version = nullptr;
    const long rc = InfoElements(info, &algorithm, &version);
    if (rc != BIO_SUCCESS) return rc;
    // Passing on to openBiometricById keeps the version check and the single-device rule for
    // version 0 in one place.
    return openBiometricById(algorithm, version, name, device);
  });
}

long openBiometricDefaultVersion(const TaggedData* algorithm, const char* name, Biometric** device) {
  return vexa::Boundary(kBioDeviceCodes, "openBiometricDefaultVersion", [&]() -> long {
    // The element lives on the stack only for this call; openBiometricById only reads it through
    // CheckPair.
    const TaggedData version(kTagVersion, 1L);
    return openBiometricById(algorithm, &version, name, device);
  });
}
