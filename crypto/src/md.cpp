// CMD: message digests over memory or a file, fed in 4096-byte pieces.
#include "vexa/crypto/md.h"

#include <fcntl.h>

#include "common.h"
#include "vexa/platform/fd.h"

using vexa::crypto::kCryptoCodes;

// Number of live CMD objects, shared by all threads; relaxed atomic updates keep the count exact
// without ordering any other memory.
long CMD::m_lInstance = 0;

namespace {
void Count(long delta) { __atomic_add_fetch(&CMD::m_lInstance, delta, __ATOMIC_RELAXED); }
}  // namespace

CMD::CMD() { Count(1); }

CMD::CMD(tTYPE t) : m_pMD(New(t)) { Count(1); }

// A copy counts as a new instance; the defaulted assignment below changes no count, as it creates
// no object.
CMD::CMD(const CMD& other)
    : m_bReady(other.m_bReady), m_bSource(other.m_bSource), m_lLen(other.m_lLen),
      m_Data(other.m_Data), m_Path(other.m_Path), m_pMD(other.m_pMD) {
  Count(1);
}

CMD& CMD::operator=(const CMD& other) = default;

CMD::~CMD() { Count(-1); }

// Unknown types give null, which the typed CalcolateMD reports as RSA_ERR_NO_KEY before m_pMD is
// changed.
const EVP_MD* CMD::New(tTYPE t) {
  switch (t) {
    case tSHA1: return EVP_sha1();
    case tMD5: return EVP_md5();
    case tRIPEMD160:
      vexa::crypto::EnsureRipemd160();
      return EVP_ripemd160();
    case tMD5SHA1: return EVP_md5_sha1();
    default: return nullptr;
  }
}

long CMD::Init(unsigned char* data, long len) {
  return vexa::Boundary(kCryptoCodes, "CMD::Init", [&]() -> long {
    if (data == nullptr && len > 0) return RSA_ERR_KEY_PART;
    // The bytes are copied, so the caller's buffer may go away after Init; a negative len counts
    // as zero, and (nullptr, 0) prepares the digest of the empty message.
    m_Data.assign(data, data + (len > 0 ? len : 0));
    m_Path.clear();
    m_lLen = len > 0 ? len : 0;
    m_bSource = 1;
    m_bReady = 1;
    return RSA_OK;
  });
}

long CMD::Init(char* path) {
  return vexa::Boundary(kCryptoCodes, "CMD::Init", [&]() -> long {
    std::uint64_t size = 0;
    // Only the path and size are kept: the file is opened and read anew on each CalcolateMD, so
    // its content at that moment is what gets hashed.
    if (path == nullptr || !vexa::PathSize(path, size)) return RSA_ERR_ARG;
    m_Path = path;
    m_Data.clear();
    m_lLen = static_cast<long>(size);
    m_bSource = 2;
    m_bReady = 1;
    return RSA_OK;
  });
}

long CMD::CalcolateMD(unsigned char* out, unsigned int& len, tTYPE t) {
  const EVP_MD* md = New(t);
  if (md == nullptr) return RSA_ERR_NO_KEY;
  m_pMD = md;
  return CalcolateMD(out, len);
}

long CMD::CalcolateMD(unsigned char* out, unsigned int& len) {
  return vexa::Boundary(kCryptoCodes, "CMD::CalcolateMD", [&]() -> long {
    // len is the capacity on entry and the digest length on return; with SHA-1 (20 bytes), a len
    // of 16 fails with RSA_ERR_LENGTH before any hashing.
    if (!m_bReady || m_pMD == nullptr) return RSA_ERR_KEY_PART;
    const int size = EVP_MD_get_size(m_pMD);
    if (out == nullptr || size <= 0 || len < static_cast<unsigned int>(size)) return RSA_ERR_LENGTH;
    vexa::crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return RSA_ERR_MEMORY;
    if (EVP_DigestInit_ex(ctx.get(), m_pMD, nullptr) != 1) return RSA_ERR_NO_KEY;
    // Source 1 is the memory copy; any other value, such as 2 from the path Init, reads the file.
    if (m_bSource == 1) {
      if (!m_Data.empty() && EVP_DigestUpdate(ctx.get(), m_Data.data(), m_Data.size()) != 1)
        return RSA_ERR_NO_KEY;
    } else {
      vexa::UniqueFd fd = vexa::UniqueFd::Open(m_Path.c_str(), O_RDONLY);
      if (!fd.valid()) return RSA_ERR_ENCRYPT;
      // A fixed 4096-byte chunk keeps memory use flat for files of any size; a short read just
      // continues, 0 ends the loop and a negative count aborts.
      unsigned char chunk[4096];
      for (;;) {
        const ssize_t n = vexa::ReadSome(fd.get(), chunk, sizeof chunk);
        if (n < 0) return RSA_ERR_ENCRYPT;
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(n));
      }
    }
    unsigned int got = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &got) != 1) return RSA_ERR_NO_KEY;
    len = got;
    return RSA_OK;
  });
}

long CMD::GetMDtype() { return RSA_ERR_NOT_AVAILABLE; }
