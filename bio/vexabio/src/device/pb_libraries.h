// The sensor library ("libpb.so") and the match-on-card library
// ("libpbmoc.so") of one BiometricPrecise device, loaded at run time.
#pragma once

#include "vexa/bio/sensor_api.h"
#include "vexa/platform/shared_library.h"

namespace vexa::bio {

struct PbLibraries {
  vexa::SharedLibrary pb;
  vexa::SharedLibrary moc;
  PFN_pbInitialize pbInitialize = nullptr;
  PFN_pbClose pbClose = nullptr;
  PFN_pbGetRawImageSize pbGetRawImageSize = nullptr;
  PFN_pbGetRawImage pbGetRawImage = nullptr;
  PFN_pbFingerPresent pbFingerPresent = nullptr;
  PFN_pbFingerPosition pbFingerPosition = nullptr;
  PFN_pbTextureQuality pbTextureQuality = nullptr;
  PFN_pbGetTemplateSize pbGetTemplateSize = nullptr;
  PFN_pbEnroll pbEnroll = nullptr;
  PFN_pbEnrollWiz pbEnrollWiz = nullptr;
  PFN_pbMocPreprocess pbMocPreprocess = nullptr;
  PFN_pbMocConvertTempl pbMocConvertTempl = nullptr;

  // Loads both libraries (registry values "BioSensorLibrary" and
  // "BioMocLibrary" may name other paths) and finds every function. False when
  // a library is missing or lacks a function (nothing stays loaded then).
  bool Load();
};

}  // namespace vexa::bio
