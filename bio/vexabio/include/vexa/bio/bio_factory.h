// Choosing a fingerprint device from an algorithm identifier (element 80, one
// byte, 0x20) and version (element C0, one byte: 0 BiometricPrecise, 1
// BiometricPreciseBioMatch11), as a card's biometric information template
// names them.
#pragma once

#include "vexa/bio/biometric.h"
#include "vexa/bio/biometric_info.h"
#include "vexa/bio/tlv.h"
#include "vexa/platform/export.h"

// 0 when algorithm has tag 80 and the one value byte 0x20 and version has tag
// C0 and one value byte below 2; -21 for another algorithm byte, -22 for
// another version; -3 for a missing element, another tag or another length.
VEXA_API long isSupportedById(const TaggedData* algorithm, const TaggedData* version);
// Checks algorithm as above and returns a new element C0 with value 1 (owned
// by the caller).
VEXA_API long getDefaultVersion(const TaggedData* algorithm, TaggedData** version);
// A new device for the algorithm and version (owned by the caller): version 0
// a BiometricPrecise (only one may exist in a process: -11 while one does),
// version 1 a BiometricPreciseBioMatch11. name is kept for the device.
VEXA_API long openBiometricById(const TaggedData* algorithm, const TaggedData* version, const char* name,
                                Biometric** device);
// As above with element 80 of the template and C0 of its A0 (-3 when A0 is
// missing).
VEXA_API long isSupportedByBiometricInfo(const BiometricInfo* info);
VEXA_API long openBiometricByBiometricInfo(const BiometricInfo* info, const char* name, Biometric** device);
// openBiometricById with version 1.
VEXA_API long openBiometricDefaultVersion(const TaggedData* algorithm, const char* name, Biometric** device);
