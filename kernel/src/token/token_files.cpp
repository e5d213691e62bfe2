// CToken: certificate and data files, and file deletion.
#include "kernel_config.h"
#include "kernel_guard.h"
#include "token_internal.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

using vexa::kernel::token::CardTransaction;

namespace {
// Access conditions of a protected certificate or data file: read, update and
// delete after the user PIN.
constexpr EFAC kProtectedEF = {{0x03, 0x03, 0x03, 0xFF, 0xFF, 0x03, 0x03, 0xFF, 0xFF}};
}  // namespace

bool CToken::IsM410OrLater() {
  if (m_nTavrixVersion == V_UNKNOWN) (void)DetectVersion();
  return m_nTavrixVersion >= V_M410;
}

long CToken::DeleteFile(const BYTE fid[2]) {
  return vexa::kernel::Guarded("CToken::DeleteFile", [&]() -> long {
    if (fid == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: the file selected is the file deleted
    const LONG sel = m_pCard->cmdSELECT_FILE(SEL_EF, fid, 2);
    if (sel == 0x6A82) return 0;
    return ToKernelStatus(m_pCard->cmdDELETE_FILE(fid));
  });
}

long CToken::DeleteDF(const BYTE fid[2]) {
  return vexa::kernel::Guarded("CToken::DeleteDF", [&]() -> long {
    if (fid == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    const LONG rc = m_pCard->cmdDELETE_FILE(fid);
    return rc == 0x6A82 ? 0 : ToKernelStatus(rc);
  });
}

// Creates the transparent EF fid holding body (an old one is deleted first);
// a protected file whose access conditions cannot be set is removed again.
long CToken::WriteFileEF(const BYTE fid[2], std::span<const BYTE> body, BOOL bProtected) {
  if (fid == nullptr || body.empty() || body.size() > 0xFFFF) return CObjDefs::ERR_INVALID_PARAMETER;
  CardTransaction tx(*m_pCard);  // card transaction: create, write and protect in one piece
  if (long rc = DeleteFile(fid)) return rc;
  const WORD size = static_cast<WORD>(body.size());
  const LONG c = IsM410OrLater() ? m_pCard->Create_EF(size, fid, FILE_TRANSPARENT, static_cast<const EFAC410*>(nullptr), nullptr)
                                 : m_pCard->CTavrixM4::Create_EF(size, fid, FILE_TRANSPARENT);
  if (c != 0) return ToKernelStatus(c);
  LONG rc = m_pCard->cmdSELECT_FILE(SEL_EF, fid, 2);
  if (rc == 0) rc = m_pCard->cmdUPDATE_BINARY(body.data(), static_cast<DWORD>(body.size()));
  if (rc == 0 && bProtected) rc = m_pCard->cmdPUT_DATA_FCI(&kProtectedEF);
  if (rc != 0) {
    // A file left behind would be unprotected or incomplete.
    if (m_pCard->cmdDELETE_FILE(fid) != 0) Trace(4, "\tCToken - the failed file could not be removed\n");
    return ToKernelStatus(rc);
  }
  return 0;
}

long CToken::WriteCertificate(const BYTE fid[2], std::span<const BYTE> cert, BOOL bProtected) {
  return vexa::kernel::Guarded("CToken::WriteCertificate", [&]() -> long {
    if (cert.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    if (!vexa::kernel::CompressCerts()) return WriteFileEF(fid, cert, bProtected);
    std::vector<BYTE> wrapped;
    if (cert.size() > kInflateLimit || !vexa::kernel::token::DeflateWrap(cert, wrapped))
      return CObjDefs::ERR_SERIALIZE;
    return WriteFileEF(fid, wrapped, bProtected);
  });
}

long CToken::ReadCertificate(const BYTE fid[2], std::vector<BYTE>& cert) {
  return vexa::kernel::Guarded("CToken::ReadCertificate", [&]() -> long {
    if (fid == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: selection and read together
    DWORD size = 0;
    if (const LONG rc = m_pCard->cmdGET_FILE_SIZE(SEL_EF, fid, 2, &size)) return ToKernelStatus(rc);
    std::vector<BYTE> raw;
    if (long rc = ReadEncoding(raw, size ? size : 0xFFFF)) return rc;
    if (vexa::kernel::CompressCerts()) {
      std::vector<BYTE> plain;
      if (vexa::kernel::token::UnwrapInflate(raw, kInflateLimit, plain)) {
        cert = std::move(plain);
        return 0;
      }
    }
    cert = std::move(raw);
    return 0;
  });
}

long CToken::WriteData(const BYTE fid[2], std::span<const BYTE> data, BOOL bProtected) {
  return vexa::kernel::Guarded("CToken::WriteData",
                               [&]() -> long { return WriteFileEF(fid, data, bProtected); });
}

long CToken::ReadData(const BYTE fid[2], std::vector<BYTE>& data) {
  return vexa::kernel::Guarded("CToken::ReadData", [&]() -> long {
    if (fid == nullptr) return CObjDefs::ERR_INVALID_PARAMETER;
    CardTransaction tx(*m_pCard);  // card transaction: selection and read together
    DWORD size = 0;
    if (const LONG rc = m_pCard->cmdGET_FILE_SIZE(SEL_EF, fid, 2, &size)) return ToKernelStatus(rc);
    std::vector<BYTE> buf(size);
    DWORD n = size;
    if (size > 0) {
      if (const LONG rc = m_pCard->cmdREAD_BINARY(buf.data(), &n)) return ToKernelStatus(rc);
    }
    buf.resize(std::min(n, size));
    data = std::move(buf);
    return 0;
  });
}

long CToken::DestroyCertificate(const BYTE fid[2]) {
  return vexa::kernel::Guarded("CToken::DestroyCertificate", [&]() -> long { return DeleteFile(fid); });
}

long CToken::DestroyData(const BYTE fid[2]) {
  return vexa::kernel::Guarded("CToken::DestroyData", [&]() -> long {
    if (m_dwDataCount > 0) --m_dwDataCount;  // the counter stops at 0
    return DeleteFile(fid);
  });
}
