// CTavrixM4: card administration: formatting, erasing, system keys, access
// conditions and names, logical PINs, PIN and security-environment objects,
// public-key objects, security status, GET DATA and length-prefixed files.
#include <algorithm>
#include <cstring>

#include "builtin_keys.h"
#include "command_builder.h"
#include "vexa/card/tavrix_m4.h"

using vexa::card::BuiltInKeyPair;
using vexa::card::BuiltInPair;
using vexa::card::Command;
using vexa::card::Hi;
using vexa::card::IsTransmitError;
using vexa::card::Lo;
using vexa::card::Run;

namespace {

// The status word of a sent command as the system-key commands report it:
// 0x9000 itself on success.
LONG AsStatusWord(LONG rc) { return rc == 0 ? 0x9000 : rc; }

}  // namespace

// Checks only that the pointers are non-null: pbSize must supply two bytes, which go into the
// template in the order given, and each key pointer must reach at least 8 bytes. The format is
// refused unless the card reports life cycle 0x34.
LONG CTavrixM4::cmdFORMAT(const BYTE* pbSize, const BYTE* pbKey1, const BYTE* pbKey2,
                          const MFAC*, const MFSM*, const SMFLAGS*) {
  return Run("CTavrixM4::cmdFORMAT", [&]() -> LONG {
    if (!pbSize || !pbKey1 || !pbKey2) return CARD_ERR_ARGUMENT;
    // A nonzero result is either another life-cycle byte or the error of the query, and it is
    // passed back unchanged.
    const LONG lc = RequireLifeCycle34();
    if (lc != 0) return lc;
    Command c(0x84, 0x40, 0x00, 0x01);
    // Inside the 0x26 (38) bytes: 0x85 record 5, 0x86 record 2 + 9, 0x8B record 2 + 20, giving 5 +
    // 11 + 22 = 38. With the 0x6F header that makes 40 bytes.
    c.Add({0x6F, 0x26, 0x85, 0x03, 0x01, pbSize[0], pbSize[1], 0x86, 0x09});
    c.Fill(0x00, 9).Add({0x8B, 0x14}).Fill(0xFF, 20);
    // The template is enciphered and MACed in the "4" form under the caller's keys, with pbKey1
    // used again as the third key. The protected data are wiped after sending.
    return SendSM4(c.Apdu(), pbKey1, pbKey2);
  });
}

// Unlike the keyed form, the template is only MACed, not enciphered. The MACed field is then sent
// with no further protection.
LONG CTavrixM4::cmdFORMAT() {
  return Run("CTavrixM4::cmdFORMAT", [&]() -> LONG {
    const LONG lc = RequireLifeCycle34();
    if (lc != 0) return lc;
    // The built-in field: the 40-byte creation template of a 16 KB MF and its
    // "4"-form MAC under the format key pair (48 bytes).
    Command tmpl(0x84, 0x40, 0x00, 0x01);
    tmpl.Add({0x6F, 0x26, 0x85, 0x03, 0x01, 0x40, 0x00, 0x86, 0x09});
    tmpl.Fill(0x00, 9).Add({0x8B, 0x14}).Fill(0xFF, 20);
    const vexa::SecureBytes k = BuiltInKeyPair(BuiltInPair::kFormat);
    // Installs the key pair as first, second and again first key. This mirrors SendSM4 and must
    // happen before SM_SIG_4.
    initializeKeysSM(k.data(), k.data() + 8, k.data());
    APDU field;
    // A failure here returns before anything reaches the card.
    LONG rc = SM_SIG_4(tmpl.Apdu(), field);
    if (rc != 0) return rc;
    Command c(0x84, 0x40, 0x00, 0x01);
    // The copy has to come before WipeProtectedData, because field points at the protected data
    // that the wipe clears.
    c.Add(std::span<const BYTE>(field.pData, field.Lc));
    WipeProtectedData();  // copied into the command's own wiping buffer
    return Transmit(c, nullptr);
  });
}

// If the card is still in life cycle 0x10, PhaseIfCreation first sends PHASE CONTROL. The erase
// then goes under the "4" form with the caller's key pair.
LONG CTavrixM4::cmdERASE_FILE(const BYTE* pbKey1, const BYTE* pbKey2) {
  return Run("CTavrixM4::cmdERASE_FILE", [&]() -> LONG {
    if (!pbKey1 || !pbKey2) return CARD_ERR_ARGUMENT;
    const LONG rc = PhaseIfCreation();
    if (rc != 0) return rc;
    Command c(0x84, 0x06, 0x00, 0x00);
    return SendSM4(c.Apdu(), pbKey1, pbKey2);
  });
}

LONG CTavrixM4::cmdERASE_FILE() {
  return Run("CTavrixM4::cmdERASE_FILE", [&]() -> LONG {
    const vexa::SecureBytes k = BuiltInKeyPair(BuiltInPair::kErase);
    const LONG rc = PhaseIfCreation();
    if (rc != 0) return rc;
    Command c(0x84, 0x06, 0x00, 0x00);
    return SendSM4(c.Apdu(), k.data(), k.data() + 8);
  });
}

// Sends the erase with whatever keys an earlier initializeKeysSM call left installed. A key pair
// must already be in place.
LONG CTavrixM4::EraseFilesM4_2() {
  return Run("CTavrixM4::EraseFilesM4_2", [&]() -> LONG {
    const LONG rc = PhaseIfCreation();
    if (rc != 0) return rc;
    Command c(0x84, 0x06, 0x00, 0x00);
    return SendSM4Installed(c.Apdu());
  });
}

// On a card that IsM4 reports as M4 (result 1), life cycle 0x34 is required; on other cards the
// check is skipped. Success returns 0x9000, not 0, because AsStatusWord maps 0 to 0x9000. Errors
// pass through unchanged.
LONG CTavrixM4::cmdCHANGE_KEY(const BYTE* pbKey1, const BYTE* pbKey2, const BYTE* pbNewA,
                              const BYTE* pbNewB, t_CHANGEKEYID id) {
  return Run("CTavrixM4::cmdCHANGE_KEY", [&]() -> LONG {
    if (!pbKey1 || !pbKey2 || !pbNewA || !pbNewB) return CARD_ERR_ARGUMENT;
    const LONG m4 = IsM4();
    if (m4 != 0 && m4 != 1) return m4;  // the query failed: its error or status word
    if (m4 == 1) {
      const LONG lc = RequireLifeCycle34();
      if (lc != 0) return lc;
    }
    Command c(0x84, 0x24, 0x00, id);
    // The data are 16 bytes: 8 from pbNewA, then 8 from pbNewB. The t_CHANGEKEYID goes in P2.
    c.Add(std::span<const BYTE>(pbNewA, 8)).Add(std::span<const BYTE>(pbNewB, 8));
    const LONG rc = SendSM4(c.Apdu(), pbKey1, pbKey2);
    return AsStatusWord(rc);
  });
}

// Uses the built-in format pair as the current keys and delegates to the keyed overload.
LONG CTavrixM4::cmdCHANGE_KEY(const BYTE* pbNewA, const BYTE* pbNewB, t_CHANGEKEYID id) {
  return vexa::card::Guarded("CTavrixM4::cmdCHANGE_KEY", [&]() -> LONG {
    const vexa::SecureBytes k = BuiltInKeyPair(BuiltInPair::kFormat);
    return cmdCHANGE_KEY(k.data(), k.data() + 8, pbNewA, pbNewB, id);
  });
}

// Sends the caller's raw data in plain form, with no secure messaging and no life-cycle check. A
// null pointer with length 0 sends an empty body. Success again returns 0x9000.
LONG CTavrixM4::cmdCHANGE_KEY(const BYTE* pbData, DWORD dwLen, t_CHANGEKEYID id) {
  return Run("CTavrixM4::cmdCHANGE_KEY", [&]() -> LONG {
    if (!pbData && dwLen) return CARD_ERR_ARGUMENT;
    if (dwLen > vexa::card::kMaxShortData) return CARD_ERR_TOO_LONG;
    Command c(0x84, 0x24, 0x00, id);
    c.Add(std::span<const BYTE>(pbData, dwLen));
    return AsStatusWord(Transmit(c, nullptr));
  });
}

LONG CTavrixM4::cmdEXTERNAL_AUTHENTICATE(BYTE bKeyRef, const BYTE* pbData, DWORD dwLen) {
  return Run("CTavrixM4::cmdEXTERNAL_AUTHENTICATE", [&]() -> LONG {
    if (!pbData && dwLen) return CARD_ERR_ARGUMENT;
    if (dwLen > vexa::card::kMaxShortData) return CARD_ERR_TOO_LONG;
    // The XOR flips the top bit of the key reference: 0x01 goes out as 0x81, and 0x81 as 0x01.
    Command c(0x00, 0x82, 0x00, static_cast<BYTE>(bKeyRef ^ 0x80), 0x90);
    c.Add(std::span<const BYTE>(pbData, dwLen));
    BYTE resp[255];
    BYTE len = sizeof resp;
    // The card's answer lands in a local buffer and is discarded. Only the status is returned.
    return Transmit(c, nullptr, resp, &len);
  });
}

LONG CTavrixM4::cmdINCREASE(DWORD dwValue) {
  return Run("CTavrixM4::cmdINCREASE", [&]() -> LONG {
    Command c(0x80, 0x32, 0x00, 0x00);
    // Least significant byte first: 258 (0x00000102) goes out as 02 01 00 00.
    c.Add({Lo(dwValue), Lo(dwValue >> 8), Lo(dwValue >> 16), Lo(dwValue >> 24)});
    return Transmit(c, nullptr);
  });
}

// Null pointers are passed through to RecordFill when no conditions are given. A non-null pSM must
// ask for both encipherment and MAC, or Evaluate_SM refuses with SM_ERR_FLAGS.
LONG CTavrixM4::Change_AC(const MFAC* pAC, const MFSM* pSMC, const SMFLAGS* pSM) {
  return Run("CTavrixM4::Change_AC", [&]() -> LONG {
    Command c(0x00, 0xDA, 0x01, 0x6F);
    c.RecordFill(0x86, pAC ? pAC->ac : nullptr, 9, 0x00);
    c.RecordFill(0x8B, pSMC ? pSMC->sm : nullptr, 24, 0xFF);
    return Transmit(c, pSM);
  });
}

LONG CTavrixM4::Change_AC(const DFAC* pAC, const DFSM* pSMC, const BYTE* pbName,
                          DWORD dwNameLen, const SMFLAGS* pSM) {
  return Run("CTavrixM4::Change_AC", [&]() -> LONG {
    // The 16-byte limit is checked only when a name is given. Without a name, no 0x84 TLV is
    // added.
    if (pbName && dwNameLen > 16) return CARD_ERR_TOO_LONG;
    Command c(0x00, 0xDA, 0x01, 0x6F);
    c.RecordFill(0x86, pAC ? pAC->ac : nullptr, 9, 0x00);
    c.RecordFill(0x8B, pSMC ? pSMC->sm : nullptr, 24, 0xFF);
    if (pbName) c.Tlv(0x84, std::span<const BYTE>(pbName, dwNameLen));
    return Transmit(c, pSM);
  });
}

// The name must be 1 to 16 bytes and is sent in plain form.
LONG CTavrixM4::Change_DFName(const BYTE* pbName, DWORD dwLen, const SMFLAGS*) {
  return Run("CTavrixM4::Change_DFName", [&]() -> LONG {
    if (!pbName || dwLen == 0) return CARD_ERR_ARGUMENT;
    if (dwLen > 16) return CARD_ERR_TOO_LONG;
    Command c(0x00, 0xDA, 0x01, 0x6F);
    c.Tlv(0x84, std::span<const BYTE>(pbName, dwLen));
    return Transmit(c, nullptr);
  });
}

LONG CTavrixM4::Init_Logical(BYTE bRef, const BYTE* pbValue, DWORD dwLen, const BSAC* pAC,
                             const BSSM*, const SMFLAGS* pSM) {
  return Run("CTavrixM4::Init_Logical", [&]() -> LONG {
    if (!pbValue && dwLen) return CARD_ERR_ARGUMENT;
    if (dwLen > 0xFF) return CARD_ERR_TOO_LONG;
    Command c(0x00, 0xDA, 0x01, 0x6E);
    // bRef goes in the fourth byte of the 0x83 record. An empty value (null pointer, length 0) is
    // accepted and gives an empty 0x8F TLV.
    c.Add({0x83, 0x02, 0x00, bRef, 0x85, 0x08, 0x02, 0x00, 0x7F, 0x00, 0xFF, 0xFF, 0x00, 0x00});
    c.RecordFill(0x86, pAC ? pAC->ac : nullptr, 7, 0x00);
    c.Tlv(0x8F, std::span<const BYTE>(pbValue, dwLen));
    return Transmit(c, pSM);
  });
}

LONG CTavrixM4::Init_PIN(BYTE bRef, const BYTE* pbPin, DWORD dwLen, BYTE bX, BYTE bY,
                         const BSAC* pAC, const BSSM* pSMC, const SMFLAGS* pSM) {
  return Run("CTavrixM4::Init_PIN", [&]() -> LONG {
    if (!pbPin && dwLen) return CARD_ERR_ARGUMENT;
    if (dwLen > 0xFF) return CARD_ERR_TOO_LONG;
    Command c(0x00, 0xDA, 0x01, 0x6E);
    // bX appears twice in the 0x85 record and bY is its last byte. The PIN value follows under
    // 0x8F, at most 255 bytes.
    c.Add({0x83, 0x02, 0x00, bRef, 0x85, 0x08, 0x02, bX, 0x87, bX, 0xFF, 0xFF, 0x00, bY});
    c.RecordFill(0x86, pAC ? pAC->ac : nullptr, 7, 0x00);
    c.RecordFill(0x8B, pSMC ? pSMC->sm : nullptr, 16, 0xFF);
    c.Tlv(0x8F, std::span<const BYTE>(pbPin, dwLen));
    return Transmit(c, pSM);
  });
}

LONG CTavrixM4::cmdPUT_DATA_SECI(BYTE bNr, const SEAC* pAC, const SMFLAGS* pSM) {
  return Run("CTavrixM4::cmdPUT_DATA_SECI", [&]() -> LONG {
    Command c(0x00, 0xDA, 0x01, 0x6D);
    // bNr is the only byte of the 0x83 record. The 0x8F record always carries six zero bytes.
    c.Add({0x83, 0x01, bNr});
    c.RecordFill(0x86, pAC ? pAC->ac : nullptr, 2, 0x00);
    c.Add({0x8F, 0x06}).Fill(0x00, 6);
    return Transmit(c, pSM);
  });
}

LONG CTavrixM4::Create_Kpub(const BYTE* pbFid, DWORD dwKeyLen, const EFAC* pAC) {
  return Run("CTavrixM4::Create_Kpub", [&]() -> LONG {
    // The EF size is twice the key length plus 16: a 128-byte key gives 272. Sizes above 0xFFFF
    // are refused.
    if (2 * dwKeyLen + 16 > 0xFFFF) return CARD_ERR_ARGUMENT;
    return Create_EF(static_cast<WORD>(2 * dwKeyLen + 16), pbFid, FILE_RECORD, pAC, nullptr,
                     nullptr);
  });
}

LONG CTavrixM4::Create_Kpub_TestObj(BYTE bRef, const BYTE* pbMod, DWORD dwModLen,
                                    const BYTE* pbExp, DWORD dwExpLen, const BSAC* pAC,
                                    const BSSM* pSMC, const SMFLAGS* pSM) {
  return Run("CTavrixM4::Create_Kpub_TestObj", [&]() -> LONG {
    if (!pbMod || !pbExp || dwModLen == 0 || dwExpLen == 0) return CARD_ERR_ARGUMENT;
    if (dwModLen > 0xFF || dwExpLen > 0xFF) return CARD_ERR_TOO_LONG;
    // Writes two objects under the same bRef: part 0 holds the modulus, part 1 the exponent. A
    // failure on the exponent returns at once and leaves the modulus object in place.
    for (int part = 0; part < 2; ++part) {
      Command c(0x00, 0xDA, 0x01, 0x6E);
      c.Add({0x83, 0x02, static_cast<BYTE>(part), bRef, 0x85, 0x08,
             static_cast<BYTE>(part == 0 ? 0x21 : 0x01), 0x00, 0x88, 0x0F, 0xFF, 0xFF, 0x00,
             0x00});
      c.RecordFill(0x86, pAC ? pAC->ac : nullptr, 7, 0x00);
      c.RecordFill(0x8B, pSMC ? pSMC->sm : nullptr, 16, 0xFF);
      if (part == 0) {
        c.Tlv(0x8F, std::span<const BYTE>(pbMod, dwModLen));
      } else {
        c.Tlv(0x8F, std::span<const BYTE>(pbExp, dwExpLen));
      }
      const LONG rc = Transmit(c, pSM);
      if (rc != 0) return rc;
    }
    return 0;
  });
}

LONG CTavrixM4::cmdRESET_SECURITY_STATUS(const SMFLAGS* pSM) {
  return Run("CTavrixM4::cmdRESET_SECURITY_STATUS", [&]() -> LONG {
    // If the life cycle is anything other than 0x20, PHASE CONTROL is sent before the reset.
    LONG rc = PhaseIfNotOperational();
    if (rc != 0) return rc;
    Command c(0x00, 0xEA, 0x00, 0x00);
    rc = Transmit(c, pSM);
    // The phase goes back after a status word too, not after a transmission error.
    if (IsTransmitError(rc)) return rc;
    const LONG phase = cmdPHASE_CONTROL();
    // A card status word from the reset takes precedence over the result of PHASE CONTROL.
    return rc != 0 ? rc : phase;
  });
}

LONG CTavrixM4::cmdGETDATA(BYTE bP2, BYTE* pbBuf, DWORD* pdwLen) {
  return Run("CTavrixM4::cmdGETDATA", [&]() -> LONG {
    if (!pbBuf || !pdwLen) return CARD_ERR_ARGUMENT;
    Command c(0x00, 0xCA, 0x01, bP2);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = Transmit(c, nullptr, resp, &len);
    if (rc != 0) return rc;
    // Copies at most *pdwLen bytes but reports the full answer length. For example, a 20-byte
    // answer into a 16-byte buffer copies 16, sets *pdwLen to 20 and returns 0, so the caller can
    // detect truncation.
    std::memcpy(pbBuf, resp, std::min<DWORD>(len, *pdwLen));
    *pdwLen = len;
    return 0;
  });
}

LONG CTavrixM4::Is_AccessGranted(BYTE b) {
  return Run("CTavrixM4::Is_AccessGranted", [&]() -> LONG {
    Command c(0x00, 0xCA, 0x01, 0x84);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = Transmit(c, nullptr, resp, &len);
    if (rc != 0) return rc;
    // Returns 1 if byte b appears anywhere in the GET DATA 0x84 answer and 0 if it does not.
    // Otherwise it returns the transmission error or status word.
    return std::find(resp, resp + len, b) != resp + len ? 1 : 0;
  });
}

LONG CTavrixM4::ReadBinaryEx(BYTE* pbBuf, DWORD* pdwLen, const SMFLAGS* pSM) {
  return Run("CTavrixM4::ReadBinaryEx", [&]() -> LONG {
    if (!pbBuf || !pdwLen) return CARD_ERR_ARGUMENT;
    // Reads 0x70 (112) bytes per command, with the offset split into P1 (high) and P2 (low), and
    // at most 0x10000 bytes in all. For example, asking 300 bytes of a 250-byte file reads 112,
    // 112, then 26, and stops on the short chunk.
    const DWORD want = std::min<DWORD>(*pdwLen, 0x10000);
    DWORD done = 0;
    while (done < want) {
      APDU a;
      a.INS = 0xB0;
      a.P1 = Hi(done);
      a.P2 = Lo(done);
      a.Le = 0x70;
      BYTE resp[255];
      BYTE len = sizeof resp;
      const LONG rc = Transmit(a, pSM, resp, &len);
      // A file whose length is a multiple of 112 ends with 0x6A86 on the next offset. That is
      // treated as the end, but only after something was read.
      if (rc == 0x6A86 && done > 0) break;  // past the end of the file
      if (rc != 0) {
        *pdwLen = done;
        return rc;
      }
      // Takes no more than the caller still wants, even if the card sent more.
      const DWORD got = std::min<DWORD>(len, want - done);
      std::memcpy(pbBuf + done, resp, got);
      done += got;
      if (len < 0x70) break;
    }
    *pdwLen = done;
    return 0;
  });
}

LONG CTavrixM4::WriteBinaryFile(const BYTE* pbData, DWORD dwLen, const SMFLAGS*) {
  return Run("CTavrixM4::WriteBinaryFile", [&]() -> LONG {
    if ((!pbData && dwLen) || dwLen > 0xFFFF) return CARD_ERR_ARGUMENT;
    // Prefixes a big-endian two-byte length: 300 bytes are written as 01 2C followed by the 300
    // data bytes.
    std::vector<BYTE> file = {Hi(dwLen), Lo(dwLen)};
    if (dwLen) file.insert(file.end(), pbData, pbData + dwLen);
    return cmdUPDATE_BINARY(file.data(), static_cast<DWORD>(file.size()));
  });
}

LONG CTavrixM4::ReadBinaryFile(BYTE* pbBuf, DWORD* pdwLen, const SMFLAGS*) {
  return Run("CTavrixM4::ReadBinaryFile", [&]() -> LONG {
    if (!pbBuf || !pdwLen) return CARD_ERR_ARGUMENT;
    BYTE prefix[2];
    DWORD n = 2;
    LONG rc = cmdREAD_BINARY(prefix, &n);
    if (rc != 0) return rc;
    // The prefix is decoded big-endian, and the capacity is checked before the second read. On
    // SCARD_E_INSUFFICIENT_BUFFER, *pdwLen is left as it was.
    const DWORD len = vexa::card::Be16(prefix);
    if (len > *pdwLen) return SCARD_E_INSUFFICIENT_BUFFER;
    std::vector<BYTE> file(len + 2);
    n = len + 2;
    // Reads the prefix again together with the data, so the copy skips its first 2 bytes.
    rc = cmdREAD_BINARY(file.data(), &n);
    if (rc != 0) return rc;
    std::memcpy(pbBuf, file.data() + 2, len);
    *pdwLen = len;
    return 0;
  });
}
