// CTavrixM3: the M3 card OS commands.
#include "vexa/card/tavrix_m3.h"

#include <algorithm>
#include <cstring>

#include "command_builder.h"

using vexa::card::Command;
using vexa::card::Hi;
using vexa::card::IsByteValue;
using vexa::card::IsTransmitError;
using vexa::card::Lo;
using vexa::card::Run;

namespace {

// Parts of the M3 transparent-file commands. Writing goes in parts of 255
// bytes; reading asks for at most 253, the most a short answer can carry.
constexpr DWORD kWritePart = 255;
constexpr DWORD kReadPart = 253;

// Refuses a data field over 255 bytes before anything reaches the card. The record from Apdu()
// points into the data held by c, which stays alive for the whole call. The three-argument Send
// gives 0 for status 9000 and otherwise the status word or the PC/SC error; with resp and len
// null, no answer data is copied.
LONG SendCmd(CTavrixM3& s, const Command& c, BYTE* resp = nullptr, BYTE* len = nullptr) {
  if (!c.Fits()) return CARD_ERR_TOO_LONG;
  return s.Send(c.Apdu(), resp, len);
}

LONG WithData(CTavrixM3& s, BYTE cla, BYTE ins, BYTE p1, BYTE p2, const BYTE* data, DWORD len) {
  // A null pointer is accepted only with a zero length; that sends the command with no data field,
  // Lc 0 and pData null.
  if (!data && len) return CARD_ERR_ARGUMENT;
  if (len > vexa::card::kMaxShortData) return CARD_ERR_TOO_LONG;
  Command c(cla, ins, p1, p2);
  c.Add(std::span<const BYTE>(data, len));
  return SendCmd(s, c);
}

}  // namespace

CTavrixM3::CTavrixM3() = default;
CTavrixM3::CTavrixM3(const CTavrixM3& other) = default;
CTavrixM3& CTavrixM3::operator=(const CTavrixM3& other) = default;
CTavrixM3::~CTavrixM3() = default;

// The PIN bytes pass only through the Command's wiping buffer. P2 is the reference with bit 0x80
// set, e.g. bRef 0x01 gives P2 0x81.
LONG CTavrixM3::VerifyPIN(BYTE bRef, const BYTE* pbPin, DWORD dwLen) {
  return Run("CTavrixM3::VerifyPIN", [&]() -> LONG {
    return WithData(*this, 0x00, 0x20, 0x00, static_cast<BYTE>(bRef | 0x80), pbPin, dwLen);
  });
}

LONG CTavrixM3::ChangePin(BYTE bRef, const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM3::ChangePin", [&]() -> LONG {
    return WithData(*this, 0x00, 0x24, 0x01, static_cast<BYTE>(bRef | 0x80), pbData, dwLen);
  });
}

// The argument order of ChangeReferenceData is P2 first, then P1: bRef 0x02 gives P1 0x21 and P2
// 0x82.
LONG CTavrixM3::Change3DES(BYTE bRef, const BYTE* pbKey, DWORD dwLen) {
  return ChangeReferenceData(static_cast<BYTE>(bRef | 0x80), 0x21, pbKey, dwLen);
}

LONG CTavrixM3::ChangeReferenceData(BYTE bP2, BYTE bP1, const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM3::ChangeReferenceData", [&]() -> LONG {
    return WithData(*this, 0x00, 0x24, bP1, bP2, pbData, dwLen);
  });
}

// Mode 1 sends exactly the first two bytes of pbId with P1 00, and any further bytes are ignored.
// Mode 2 sends all dwLen bytes with P1 08. Any other mode is refused without a command.
LONG CTavrixM3::Select(BYTE bMode, const BYTE* pbId, DWORD dwLen) {
  return Run("CTavrixM3::Select", [&]() -> LONG {
    if (bMode == 1) {
      if (!pbId || dwLen < 2) return CARD_ERR_ARGUMENT;
      return WithData(*this, 0x00, 0xA4, 0x00, 0x00, pbId, 2);
    }
    if (bMode == 2) return WithData(*this, 0x00, 0xA4, 0x08, 0x00, pbId, dwLen);
    return CARD_ERR_SELECT_MODE;
  });
}

// Reads exactly *pdwLen bytes from offset 0, with the offset in P1 P2 and at most 253 bytes per
// command. For example, 600 bytes take parts of 253, 253 and 94 at offsets 0, 253 and 506. On any
// failure *pdwLen holds the bytes already copied.
LONG CTavrixM3::ReadBinary(BYTE* pbBuf, DWORD* pdwLen) {
  return Run("CTavrixM3::ReadBinary", [&]() -> LONG {
    if (!pdwLen || (*pdwLen && !pbBuf) || *pdwLen > 0x10000) return CARD_ERR_ARGUMENT;
    const DWORD want = *pdwLen;
    DWORD done = 0;
    while (done < want) {
      const DWORD part = std::min(kReadPart, want - done);
      Command c(0x00, 0xB0, Hi(done), Lo(done), static_cast<BYTE>(part));
      BYTE resp[255];
      BYTE len = sizeof resp;
      const LONG rc = SendCmd(*this, c, resp, &len);
      if (rc != 0) {
        *pdwLen = done;
        return rc;
      }
      // A longer answer than asked for is cut to the part, so pbBuf is never written past the
      // bytes requested.
      const DWORD got = std::min<DWORD>(len, part);
      std::memcpy(pbBuf + done, resp, got);
      done += got;
      // An answer shorter than the part asked for ends the read as an error, not as the end of the
      // file.
      if (got < part) {
        *pdwLen = done;
        return CARD_ERR_RESPONSE;
      }
    }
    *pdwLen = done;
    return 0;
  });
}

// Reads until the answer runs short, up to min(*pdwLen, 0x10000) bytes, and always asks for 253
// bytes per command. Data beyond the buffer are dropped without an error.
LONG CTavrixM3::ReadBinaryEx(BYTE* pbBuf, DWORD* pdwLen) {
  return Run("CTavrixM3::ReadBinaryEx", [&]() -> LONG {
    if (!pbBuf || !pdwLen) return CARD_ERR_ARGUMENT;
    const DWORD want = std::min<DWORD>(*pdwLen, 0x10000);
    DWORD done = 0;
    while (done < want) {
      Command c(0x00, 0xB0, Hi(done), Lo(done), static_cast<BYTE>(kReadPart));
      BYTE resp[255];
      BYTE len = sizeof resp;
      const LONG rc = SendCmd(*this, c, resp, &len);
      // Status 6A86 after some data counts as the end of the file, e.g. a 506-byte file whose
      // third request starts past its end. On the first request it is returned as an error.
      if (rc == 0x6A86 && done > 0) break;
      if (rc != 0) {
        *pdwLen = done;
        return rc;
      }
      const DWORD got = std::min<DWORD>(len, want - done);
      std::memcpy(pbBuf + done, resp, got);
      done += got;
      // The test uses the card's length, not the bytes copied, so a full answer keeps the loop
      // going until the buffer is full.
      if (len < kReadPart) break;
    }
    *pdwLen = done;
    return 0;
  });
}

LONG CTavrixM3::AppendRecord(const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM3::AppendRecord",
             [&]() -> LONG { return WithData(*this, 0x00, 0xE2, 0x00, 0x00, pbData, dwLen); });
}

// P2 04 takes P1 as the record number, and Le 0x90 asks for at most 144 bytes. When the record
// does not fit, nothing is copied and *pdwLen is unchanged.
LONG CTavrixM3::ReadRecord(BYTE bRec, BYTE* pbBuf, DWORD* pdwLen) {
  return Run("CTavrixM3::ReadRecord", [&]() -> LONG {
    if (!pbBuf || !pdwLen) return CARD_ERR_ARGUMENT;
    Command c(0x00, 0xB2, bRec, 0x04, 0x90);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = SendCmd(*this, c, resp, &len);
    if (rc != 0) return rc;
    if (len > *pdwLen) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(pbBuf, resp, len);
    *pdwLen = len;
    return 0;
  });
}

// Writes in parts of 255 bytes at rising offsets, e.g. 600 bytes as 255, 255 and 90 at offsets 0,
// 255 and 510. A failed part stops the write, and the parts before it stay written on the card.
LONG CTavrixM3::UpdateBinary(const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM3::UpdateBinary", [&]() -> LONG {
    if ((!pbData && dwLen) || dwLen > 0x10000) return CARD_ERR_ARGUMENT;
    for (DWORD done = 0; done < dwLen;) {
      const DWORD part = std::min(kWritePart, dwLen - done);
      const LONG rc = WithData(*this, 0x00, 0xD6, Hi(done), Lo(done), pbData + done, part);
      if (rc != 0) return rc;
      done += part;
    }
    return 0;
  });
}

LONG CTavrixM3::UpdateRecord(BYTE bRec, const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM3::UpdateRecord",
             [&]() -> LONG { return WithData(*this, 0x00, 0xDC, bRec, 0x04, pbData, dwLen); });
}

// Stores the data behind a two-byte big-endian length at offset 0, e.g. 300 bytes become 01 2C
// followed by the data, 302 bytes in all. The 0xFFFF limit keeps the length within two bytes.
LONG CTavrixM3::WriteBinaryFile(const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM3::WriteBinaryFile", [&]() -> LONG {
    if ((!pbData && dwLen) || dwLen > 0xFFFF) return CARD_ERR_ARGUMENT;
    std::vector<BYTE> file = {Hi(dwLen), Lo(dwLen)};
    if (dwLen) file.insert(file.end(), pbData, pbData + dwLen);
    return UpdateBinary(file.data(), static_cast<DWORD>(file.size()));
  });
}

// The first read takes only the length prefix. The size check comes before the second read, so a
// short buffer costs no further commands and keeps *pdwLen. The second read goes again from offset
// 0, and the prefix is then dropped.
LONG CTavrixM3::ReadBinaryFile(BYTE* pbBuf, DWORD* pdwLen) {
  return Run("CTavrixM3::ReadBinaryFile", [&]() -> LONG {
    if (!pbBuf || !pdwLen) return CARD_ERR_ARGUMENT;
    BYTE prefix[2];
    DWORD n = 2;
    LONG rc = ReadBinary(prefix, &n);
    if (rc != 0) return rc;
    const DWORD len = vexa::card::Be16(prefix);
    if (len > *pdwLen) return SCARD_E_INSUFFICIENT_BUFFER;
    std::vector<BYTE> file(len + 2);
    n = len + 2;
    rc = ReadBinary(file.data(), &n);
    if (rc != 0) return rc;
    std::memcpy(pbBuf, file.data() + 2, len);
    *pdwLen = len;
    return 0;
  });
}

// Unless the state byte is 0x20, the phase command is sent first. It is sent again after a
// successful delete, and its result becomes the result.
LONG CTavrixM3::DeleteFileA(const BYTE* pbFid) {
  return Run("CTavrixM3::DeleteFileA", [&]() -> LONG {
    if (!pbFid) return CARD_ERR_ARGUMENT;
    const LONG lc = GetData_Stato();
    if (!IsByteValue(lc)) return lc;  // the query failed: its error or status word
    LONG rc = 0;
    if (lc != 0x20 && (rc = PhaseControl()) != 0) return rc;
    rc = WithData(*this, 0x00, 0xE4, 0x00, 0x00, pbFid, 2);
    if (rc != 0) return rc;
    return PhaseControl();
  });
}

// The 6F template length 0x1F counts 31 bytes: 18 after the 6F 1F header plus 13 for tag 86. The
// 86 tag is its length byte and eleven access bytes, so pbAC11 must hold eleven bytes and pbFid
// two. The size goes big-endian into both 81 and 85.
LONG CTavrixM3::CreateFileA(WORD wSize, const BYTE* pbFid, BYTE bType, const BYTE* pbAC11) {
  return Run("CTavrixM3::CreateFileA", [&]() -> LONG {
    if (!pbFid) return CARD_ERR_ARGUMENT;
    const LONG lc = GetData_Stato();
    if (!IsByteValue(lc)) return lc;  // the query failed: its error or status word
    LONG rc = 0;
    if (lc != 0x20 && (rc = PhaseControl()) != 0) return rc;
    Command c(0x00, 0xE0, 0x00, 0x00);
    c.Add({0x6F, 0x1F, 0x81, 0x02, Hi(wSize), Lo(wSize), 0x82, 0x03, bType, 0x00, 0x00, 0x83,
           0x02, pbFid[0], pbFid[1], 0x85, 0x03, 0x01, Hi(wSize), Lo(wSize)});
    c.RecordOr(0x86, pbAC11,
               {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
    rc = SendCmd(*this, c);
    if (rc != 0) return rc;
    return PhaseControl();
  });
}

// On success the first answer byte is returned as a value from 0 to 255, and callers tell it from
// an error with IsByteValue. An empty answer gives CARD_ERR_RESPONSE.
LONG CTavrixM3::GetData_Stato() {
  return Run("CTavrixM3::GetData_Stato", [&]() -> LONG {
    Command c(0x00, 0xCA, 0x01, 0x83, 0x01);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = SendCmd(*this, c, resp, &len);
    if (rc != 0) return rc;
    if (len < 1) return CARD_ERR_RESPONSE;
    return resp[0];
  });
}

LONG CTavrixM3::PhaseControl() {
  return Run("CTavrixM3::PhaseControl", [&]() -> LONG {
    Command c(0xB0, 0x10, 0x00, 0x00);
    return SendCmd(*this, c);
  });
}

LONG CTavrixM3::ResetSecurityState() {
  return Run("CTavrixM3::ResetSecurityState", [&]() -> LONG {
    Command c(0x00, 0xEA, 0x00, 0x00);
    return SendCmd(*this, c);
  });
}

LONG CTavrixM3::ResetRetryCounter(BYTE bRef) {
  return Run("CTavrixM3::ResetRetryCounter", [&]() -> LONG {
    const LONG lc = GetData_Stato();
    if (!IsByteValue(lc)) return lc;  // the query failed: its error or status word
    LONG rc = 0;
    if (lc != 0x20 && (rc = PhaseControl()) != 0) return rc;
    Command c(0x00, 0x2C, 0x03, static_cast<BYTE>(bRef | 0x80));
    rc = SendCmd(*this, c);
    // The phase goes back after a status word too, not after a transmission error.
    if (IsTransmitError(rc)) return rc;
    const LONG phase = PhaseControl();
    // The command's own status word takes precedence over the result of the phase command.
    return rc != 0 ? rc : phase;
  });
}

// First a MSE with tag 83 selects the key reference, then a PSO with no Le. Mode 0 uses P1 P2 86
// 80 and mode 1 uses 80 86. An answer larger than *pdwOut is refused with *pdwOut unchanged.
LONG CTavrixM3::Apply3Des(BYTE bMode, BYTE bKeyRef, const BYTE* pbData, DWORD dwLen, BYTE* pbOut,
                          DWORD* pdwOut) {
  return Run("CTavrixM3::Apply3Des", [&]() -> LONG {
    if (bMode > 1) return CARD_ERR_BAD_MODE;
    if (!pbData || !pbOut || !pdwOut) return CARD_ERR_ARGUMENT;
    if (dwLen > vexa::card::kMaxShortData) return CARD_ERR_TOO_LONG;
    Command mse(0x00, 0x22, 0x41, 0xB8);
    mse.Add({0x83, 0x02, 0x00, bKeyRef});
    LONG rc = SendCmd(*this, mse);
    if (rc != 0) return rc;
    Command pso(0x00, 0x2A, bMode == 0 ? 0x86 : 0x80, bMode == 0 ? 0x80 : 0x86);
    pso.Add(std::span<const BYTE>(pbData, dwLen));
    BYTE resp[255];
    BYTE len = sizeof resp;
    rc = SendCmd(*this, pso, resp, &len);
    if (rc != 0) return rc;
    if (len > *pdwOut) return SCARD_E_INSUFFICIENT_BUFFER;
    std::memcpy(pbOut, resp, len);
    *pdwOut = len;
    return 0;
  });
}
