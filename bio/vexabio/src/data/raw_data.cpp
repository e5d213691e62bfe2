// Byte buffers of the biometric library, their data parts and their files.
#include "vexa/bio/raw_data.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "data_common.h"
#include "vexa/bio/bio_errors.h"

using vexa::bio::data::Guarded;
using vexa::bio::data::kMaxLength;

namespace {

// len bytes copied from data, or zeroed when data is null.
vexa::SecureBytes MakeBytes(long len, const unsigned char* data) {
  // The vector is value-initialised, so without data every byte is zero; the caller must already
  // have rejected a negative len, since casting it to size_t would ask for a huge buffer.
  vexa::SecureBytes bytes(static_cast<std::size_t>(len));
  if (data != nullptr && len > 0) std::memcpy(bytes.data(), data, static_cast<std::size_t>(len));
  return bytes;
}

// Closes a descriptor on every path.
class FdCloser {
 public:
  explicit FdCloser(int fd) noexcept : m_fd(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // Closes now; false when close reports an error (data may not have reached
  // the file).
  bool Close() noexcept {
    // Taking the descriptor out first means the destructor finds -1 and does not close it a second
    // time, whether or not this close succeeded.
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};

}  // namespace

// ---------------------------------------------------------------- RawData

RawData::RawData() noexcept = default;

RawData::RawData(long len) noexcept {
  // A length outside 1..kMaxLength, or a failed allocation, leaves an empty buffer; callers detect
  // failure by comparing getLen() with the length they asked for.
  if (len <= 0 || len > kMaxLength) return;
  try {
    m_data = MakeBytes(len, nullptr);
  } catch (...) {
    m_data.clear();
  }
}

RawData::RawData(long len, const unsigned char* data) noexcept {
  if (len <= 0 || len > kMaxLength) return;
  try {
    m_data = MakeBytes(len, data);
  } catch (...) {
    m_data.clear();
  }
}

// On failure the copy is empty with one part, so a caller comparing getLen() with the source's
// length sees that it failed.
RawData::RawData(const RawData& other) noexcept {
  try {
    m_data = other.m_data;
    m_partSizes = other.m_partSizes;
    m_numDataParts = other.m_numDataParts;
  } catch (...) {
    m_data.clear();
    m_partSizes.clear();
    m_numDataParts = 1;
  }
}

RawData& RawData::operator=(const RawData& other) noexcept {
  if (this == &other) return *this;
  try {
    // Both copies are made before any member changes; the moves that follow do not allocate, so a
    // throw leaves this object as it was.
    vexa::SecureBytes data = other.m_data;
    std::vector<long> parts = other.m_partSizes;
    m_data = std::move(data);
    m_partSizes = std::move(parts);
    m_numDataParts = other.m_numDataParts;
  } catch (...) {
    // Out of memory: the object keeps its old content.
  }
  return *this;
}

RawData::~RawData() = default;

long RawData::getLen() const noexcept { return static_cast<long>(m_data.size()); }

long RawData::setData(long len, const unsigned char* data) noexcept {
  return Guarded([&]() -> long {
    // A zero len empties the buffer; a null data with a positive len gives zeroed bytes.
    if (len < 0 || len > kMaxLength) return BIO_ERR_PARAM;
    // Built aside first: data may point into this buffer.
    vexa::SecureBytes bytes = MakeBytes(len, data);
    m_data = std::move(bytes);
    // Any division into parts referred to the old bytes, so it is dropped and the buffer counts as
    // one part again.
    m_partSizes.clear();
    m_numDataParts = 1;
    return BIO_SUCCESS;
  });
}

long RawData::appendData(long len, const unsigned char* data) noexcept {
  return Guarded([&]() -> long {
    // Written as a subtraction so the sum of the two lengths is never formed and cannot overflow;
    // e.g. with 10 bytes held, len may be at most kMaxLength minus 10.
    if (len < 0 || len > kMaxLength - getLen()) return BIO_ERR_PARAM;
    // The new buffer is built aside, as in setData, so data may point into the current bytes and a
    // failed allocation leaves them unchanged.
    vexa::SecureBytes bytes;
    bytes.reserve(m_data.size() + static_cast<std::size_t>(len));
    bytes.assign(m_data.begin(), m_data.end());
    bytes.resize(m_data.size() + static_cast<std::size_t>(len));
    if (data != nullptr && len > 0) std::memcpy(bytes.data() + m_data.size(), data, static_cast<std::size_t>(len));
    m_data = std::move(bytes);
    m_partSizes.clear();
    m_numDataParts = 1;
    return BIO_SUCCESS;
  });
}

long RawData::setNumDataParts(long n) noexcept {
  return Guarded([&]() -> long {
    const long len = getLen();
    // More parts than bytes cannot all hold a byte.
    if (len < 1 || n < 1 || n > len) return BIO_ERR_PARAM;
    // Every part but the last gets the rounded-up share; e.g. 10 bytes in 3 parts: part 4, last 10
    // - 8 = 2, sizes 4, 4, 2.
    const long part = (len + n - 1) / n;
    const long last = len - (n - 1) * part;
    // e.g. 10 bytes in 6 parts: 2, 2, 2, 2, 2 and nothing left for the last.
    if (last < 1) return BIO_ERR_PARAM;
    std::vector<long> sizes(static_cast<std::size_t>(n), part);
    sizes.back() = last;
    m_partSizes = std::move(sizes);
    m_numDataParts = n;
    return BIO_SUCCESS;
  });
}

long RawData::setMaxDataPart(long max) noexcept {
  const long len = getLen();
  if (max < 1 || len < 1) return BIO_ERR_PARAM;
  // The part count is the rounded-up quotient: 10 bytes with max 4 give 3 parts of 4, 4, 2; a max
  // of at least the length gives one part.
  return setNumDataParts((len + max - 1) / max);
}

unsigned char* RawData::getData() noexcept { return m_data.empty() ? nullptr : m_data.data(); }

const unsigned char* RawData::getData() const noexcept { return m_data.empty() ? nullptr : m_data.data(); }

long RawData::getByte(long index, unsigned char* b) const noexcept {
  if (m_data.empty()) return BIO_ERR_NOT_INIT;
  if (b == nullptr || index < 0 || index >= getLen()) return BIO_ERR_PARAM;
  *b = m_data[static_cast<std::size_t>(index)];
  return BIO_SUCCESS;
}

long RawData::setByte(long index, unsigned char b) noexcept {
  if (m_data.empty()) return BIO_ERR_NOT_INIT;
  if (index < 0 || index >= getLen()) return BIO_ERR_PARAM;
  m_data[static_cast<std::size_t>(index)] = b;
  return BIO_SUCCESS;
}

long RawData::getNumDataParts() const noexcept { return m_numDataParts; }

// Returns the part's size, zero or more, or a negative error code; the pointer aims into this
// buffer and stays valid only until the bytes are replaced.
long RawData::getDataPart(long i, unsigned char** part) noexcept {
  if (part == nullptr) return BIO_ERR_PARAM;
  *part = nullptr;
  if (i < 0 || i >= m_numDataParts) return BIO_ERR_PARAM;
  if (m_partSizes.empty()) {
    *part = getData();
    return getLen();
  }
  long offset = 0;
  // The offset is the sum of the sizes before part i; e.g. sizes 4, 4, 2 put part 2 at offset 8.
  for (long k = 0; k < i; ++k) offset += m_partSizes[static_cast<std::size_t>(k)];
  const long size = m_partSizes[static_cast<std::size_t>(i)];
  // The sizes always add up to the length (they are dropped when it changes).
  if (offset < 0 || size < 0 || offset + size > getLen()) return BIO_ERR_FORMAT;
  *part = m_data.data() + offset;
  return size;
}

long RawData::getDataPart(long i, RawData** part) const noexcept {
  if (part == nullptr) return BIO_ERR_PARAM;
  *part = nullptr;
  return Guarded([&]() -> long {
    unsigned char* start = nullptr;
    const long size = const_cast<RawData*>(this)->getDataPart(i, &start);
    if (size < 0) return size;
    *part = new RawData(size, start);
    if ((*part)->getLen() != size) {
      delete *part;
      *part = nullptr;
      return BIO_ERR_MEMORY;
    }
    return size;
  });
}

long RawData::writeBinaryFile(const char* path) const noexcept {
  if (path == nullptr || *path == '\0') return BIO_ERR_PARAM;
  // The bytes are a template: readable by the owner only; a link planted at
  // the path is not followed; a FIFO without reader does not block.
  const int fd = ::open(path, O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return BIO_ERR_FILE_NOT_FOUND;
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return BIO_ERR_FILE_NOT_FOUND;
  // A file that existed keeps no wider access than a new one.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return BIO_ERR_FILE_NOT_FOUND;
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes after the stored ones; an empty
  // buffer writes nothing and leaves an empty file.
  while (done < m_data.size()) {
    const ssize_t n = ::write(fd, m_data.data() + done, m_data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return BIO_ERR_FILE_FORMAT;
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that write itself did not, so its result decides success.
  return closer.Close() ? BIO_SUCCESS : BIO_ERR_FILE_FORMAT;
}

long RawData::readBinaryFile(const char* path) noexcept {
  if (path == nullptr || *path == '\0') return BIO_ERR_PARAM;
  return Guarded([&]() -> long {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return BIO_ERR_FILE_NOT_FOUND;
    FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return BIO_ERR_FILE_NOT_FOUND;
    // Only regular files are read; the size from fstat fixes the buffer, so a file that shrinks
    // while being read ends in a zero-byte read and fails.
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > kMaxFileSize) return BIO_ERR_FILE_FORMAT;
    const auto size = static_cast<std::size_t>(st.st_size);
    vexa::SecureBytes bytes(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd, bytes.data() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return BIO_ERR_FILE_FORMAT;
      done += static_cast<std::size_t>(n);
    }
    // The bytes replace the old content only after the whole file was read; any failure before
    // this leaves the object unchanged.
    m_data = std::move(bytes);
    m_partSizes.clear();
    m_numDataParts = 1;
    return BIO_SUCCESS;
  });
}

// ---------------------------------------------------------------- typed forms

ReferenceData::~ReferenceData() = default;

ReferenceDataPrecise::ReferenceDataPrecise() noexcept = default;

ReferenceDataPrecise::ReferenceDataPrecise(long len) noexcept : ReferenceData(len) {}

// The call goes to this class's setNumDataParts, which accepts only 2 or 3 before splitting; e.g.
// 9 bytes become parts of 5 and 4.
ReferenceDataPrecise::ReferenceDataPrecise(long len, const unsigned char* data) noexcept
    : ReferenceData(len, data) {
  // A template too short for two parts stays in one.
  (void)ReferenceDataPrecise::setNumDataParts(2);
}

long ReferenceDataPrecise::setNumDataParts(long n) noexcept {
  if (n != 2 && n != 3) return BIO_ERR_PARAM;
  return RawData::setNumDataParts(n);
}

ReferenceDataPrecise::~ReferenceDataPrecise() = default;

VerificationData::~VerificationData() = default;

VerificationDataPrecise::VerificationDataPrecise() noexcept = default;

VerificationDataPrecise::VerificationDataPrecise(long len) noexcept : VerificationData(len) {}

VerificationDataPrecise::VerificationDataPrecise(long len, const unsigned char* data) noexcept
    : VerificationData(len, data) {
  // A record too short for three parts stays in one.
  (void)setNumDataParts(3);
}

VerificationDataPrecise::~VerificationDataPrecise() = default;

ConfigurationData::~ConfigurationData() = default;
