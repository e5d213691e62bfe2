// The biometric information template (tag 7F60) that describes a fingerprint
// reference stored on a card:
//
//   7F60  the template
//     A1  empty, inserted by the default constructor
//     80  algorithm identifier (integer)       setAlgorithmId / getAlgorithmId
//     83  reference identifier (integer)       setRefId / getRefId
//     5B  user (bytes)                         setUser / getUser
//     A0  sub-template, created on first need
//       4F  application identifier (bytes)     setAID / getAID
//       81  biometric type (integer)           setType / getType
//       82  biometric subtype (integer)        setSubType / getSubType
//       C0  algorithm version (integer, bytes) setVersion / getVersion
//       C1  proprietary data (bytes)           setPropData / getPropData
//
// Elements are never replaced: setting one that is present gives -20. Encoding
// needs 80 and A0/C0 (-19 otherwise). Integers are written in their shortest
// big-endian form (see TaggedData); an integer outside the 32-bit range is
// refused with -3. Getters of bytes give a NEW RawData owned by the caller.
#pragma once

#include "vexa/bio/raw_data.h"
#include "vexa/bio/tlv.h"
#include "vexa/platform/export.h"

class VEXA_API BiometricInfo : public TagList {
 public:
  // An empty template 7F60 holding an empty A1.
  BiometricInfo() noexcept;
  // Parses len encoded bytes as a constructed element; when that fails or the
  // outer tag is not 7F60, the object is empty with tag -1.
  BiometricInfo(long len, const unsigned char* encoded) noexcept;
  BiometricInfo(const BiometricInfo& other) noexcept;
  BiometricInfo& operator=(const BiometricInfo& other) noexcept;

  using TagList::getValue;

  // The value of 7F60, after checking that 80 and A0/C0 exist (-19).
  long getValue(RawData** value) const noexcept override;
  long getValue(unsigned char* buffer) const noexcept override;
  ~BiometricInfo() override;

  long setAlgorithmId(long id) noexcept;
  long getAlgorithmId(long* id) const noexcept;
  long setRefId(long id) noexcept;
  long getRefId(long* id) const noexcept;
  long setUser(long len, const unsigned char* user) noexcept;
  // The bytes of the C string, without its terminator.
  long setUser(const char* user) noexcept;
  long getUser(RawData** user) const noexcept;
  long setAID(long len, const unsigned char* aid) noexcept;
  long getAID(RawData** aid) const noexcept;
  long setType(long type) noexcept;
  long getType(long* type) const noexcept;
  long setSubType(long subType) noexcept;
  long getSubType(long* subType) const noexcept;
  long setVersion(long version) noexcept;
  long setVersion(long len, const unsigned char* version) noexcept;
  long getVersion(RawData** version) const noexcept;
  long setPropData(long len, const unsigned char* data) noexcept;
  long getPropData(RawData** data) const noexcept;

 private:
  // Inserts element (owned) under 7F60 or under A0 (created on first need) by
  // its tag; -3 for a null element (a refused value) or a tag of neither, -20
  // when present.
  long setElement(std::unique_ptr<TaggedData> element) noexcept;
  // The A0 sub-template or null.
  TagList* subTemplate() const noexcept;
  long checkMandatory() const noexcept;
};
