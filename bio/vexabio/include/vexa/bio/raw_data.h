// Byte buffers of the biometric library: RawData and its typed forms
// (reference templates, verification records, configuration data), which can
// be cut into data parts sized for card commands, and StringList.
//
// The bytes live in a wiping buffer: they carry fingerprint templates and
// verification records (a verification record is a replayable credential).
// Never trace them; trace lengths only.
//
// Every operation returns a status: 0 (or a length where said) for success, a
// negative BIO_ERR_* code (vexa/bio/bio_errors.h) otherwise. Nothing throws out
// of these classes; a constructor that cannot allocate leaves the object empty.
// Lengths are 32-bit: a length above 0x7FFFFFFF is refused with
// BIO_ERR_PARAM.
#pragma once

#include <vector>

#include "vexa/platform/export.h"
#include "vexa/platform/secure.h"

class VEXA_API RawData {
 public:
  RawData() noexcept;
  // len bytes, zeroed (a negative length gives an empty object).
  explicit RawData(long len) noexcept;
  // A copy of len bytes at data (data null: len zeroed bytes).
  RawData(long len, const unsigned char* data) noexcept;
  RawData(const RawData& other) noexcept;
  RawData& operator=(const RawData& other) noexcept;

  // Virtual operations, in this order.
  // Number of bytes.
  virtual long getLen() const noexcept;
  // Replaces the content with len bytes copied from data (data null: len
  // zeroed bytes); back to one part. -3 for a negative length, -2 when it
  // cannot allocate (content unchanged).
  virtual long setData(long len, const unsigned char* data) noexcept;
  // Appends len bytes from data (data null: len zeroed bytes); back to one
  // part. -3 for a negative length, -2 when it cannot allocate (content
  // unchanged).
  virtual long appendData(long len, const unsigned char* data) noexcept;
  // Cuts the bytes into n parts: the first n - 1 get ceil(length / n) bytes,
  // the last what remains. -3 when the length is 0, n < 1, or the last part
  // would not be at least one byte (e.g. 10 bytes in 6 parts); the old parts
  // stay then.
  virtual long setNumDataParts(long n) noexcept;
  // Cuts the bytes into parts of at most max bytes: setNumDataParts(ceil(length
  // / max)) through the virtual slot, so refused the same way; max < 1 is -3.
  virtual long setMaxDataPart(long max) noexcept;
  virtual ~RawData();

  // The bytes (null when empty). Valid until the next change of the content.
  unsigned char* getData() noexcept;
  const unsigned char* getData() const noexcept;
  // Byte at index: -7 when there are no bytes, -3 when index is not below the
  // length or b is null.
  long getByte(long index, unsigned char* b) const noexcept;
  long setByte(long index, unsigned char b) noexcept;
  // Number of parts (1 after construction and after each change of content).
  long getNumDataParts() const noexcept;
  // Part i: returns its size and sets *part to its first byte inside this
  // buffer (not owned; valid until the next change of the content). -3 when i
  // is not below the number of parts or part is null.
  long getDataPart(long i, unsigned char** part) noexcept;
  // Part i: returns its size and sets *part to a NEW RawData holding a copy of
  // the part (owned by the caller, delete it). -3 as above (*part null then).
  long getDataPart(long i, RawData** part) const noexcept;
  // Writes the bytes to path: the file is created with mode 0600 (or truncated),
  // a symbolic link is not followed (-9). -9 when it cannot be opened, -10 on a
  // short write.
  long writeBinaryFile(const char* path) const noexcept;
  // Replaces the content with the bytes of the file at path. -9 when it is
  // missing, cannot be opened or is a symbolic link; -10 when it is not a
  // regular file, is larger than kMaxFileSize or cannot be read whole. The
  // content is unchanged on failure.
  long readBinaryFile(const char* path) noexcept;

  // Largest file readBinaryFile accepts (1 MiB): templates are a few hundred
  // bytes.
  static constexpr long kMaxFileSize = 1L << 20;

 protected:
  vexa::SecureBytes m_data;          // the bytes
  long m_numDataParts = 1;           // number of parts
  std::vector<long> m_partSizes;     // size of each part; empty: one part of all bytes
};

// A fingerprint reference template.
class VEXA_API ReferenceData : public RawData {
 public:
  using RawData::RawData;
  ReferenceData(const ReferenceData&) noexcept = default;
  ReferenceData& operator=(const ReferenceData&) noexcept = default;
  ~ReferenceData() override;
};

// A reference template of the Precise devices: 2 or 3 parts only; constructed
// from bytes it is cut into 2 parts (a 1-byte template stays in one part).
class VEXA_API ReferenceDataPrecise : public ReferenceData {
 public:
  ReferenceDataPrecise() noexcept;
  explicit ReferenceDataPrecise(long len) noexcept;
  ReferenceDataPrecise(long len, const unsigned char* data) noexcept;
  ReferenceDataPrecise(const ReferenceDataPrecise&) noexcept = default;
  ReferenceDataPrecise& operator=(const ReferenceDataPrecise&) noexcept = default;
  // -3 for any count other than 2 or 3 (and as RawData::setNumDataParts).
  long setNumDataParts(long n) noexcept override;
  ~ReferenceDataPrecise() override;
};

// A verification record (a replayable credential).
class VEXA_API VerificationData : public RawData {
 public:
  using RawData::RawData;
  VerificationData(const VerificationData&) noexcept = default;
  VerificationData& operator=(const VerificationData&) noexcept = default;
  ~VerificationData() override;
};

// A verification record of the Precise devices: constructed from bytes it is
// cut into 3 parts (bytes that cannot give three parts of at least one byte,
// e.g. 4 bytes as 2, 2 and nothing, stay in one part).
class VEXA_API VerificationDataPrecise : public VerificationData {
 public:
  VerificationDataPrecise() noexcept;
  explicit VerificationDataPrecise(long len) noexcept;
  VerificationDataPrecise(long len, const unsigned char* data) noexcept;
  VerificationDataPrecise(const VerificationDataPrecise&) noexcept = default;
  VerificationDataPrecise& operator=(const VerificationDataPrecise&) noexcept = default;
  ~VerificationDataPrecise() override;
};

// The configuration data of a card's biometric PIN object (6 bytes).
class VEXA_API ConfigurationData : public RawData {
 public:
  using RawData::RawData;
  ConfigurationData(const ConfigurationData&) noexcept = default;
  ConfigurationData& operator=(const ConfigurationData&) noexcept = default;
  ~ConfigurationData() override;
};

// A fixed number of character buffers (e.g. sensor names), all empty (null) at
// construction.
class VEXA_API StringList {
 public:
  // count buffers (a negative count gives none).
  explicit StringList(long count) noexcept;
  StringList(const StringList&) noexcept;
  StringList& operator=(const StringList&) noexcept;
  virtual ~StringList();

  // Frees the buffer at index and, when size > 0, allocates size zeroed bytes
  // for it. -3 when index is outside the list, -2 when it cannot allocate.
  long allocateString(long index, long size) noexcept;
  // The buffer at index (size given to allocateString), null when index is
  // outside the list or the buffer is empty.
  char* getString(long index) noexcept;
  // Size of the buffer at index (0 when empty or outside the list).
  long getStringSize(long index) const noexcept;
  // Number of buffers.
  long getLength() const noexcept;

 private:
  std::vector<std::vector<char>> m_strings;  // empty vector: no buffer
};
