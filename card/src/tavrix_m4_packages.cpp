// CTavrixM4: code packages (listing, checking, loading) and logical channels.
#include <algorithm>
#include <cstring>

#include "command_builder.h"
#include "package_images.h"
#include "response_parsers.h"
#include "vexa/card/tavrix_m4.h"

using vexa::card::Command;
using vexa::card::Hi;
using vexa::card::IsCardStatus;
using vexa::card::IsTransmitError;
using vexa::card::Lo;
using vexa::card::Run;

LONG CTavrixM4::GetPackages(PACKAGE* pPkgs, DWORD* pdwCount) {
  return Run("CTavrixM4::GetPackages", [&]() -> LONG {
    // pdwCount carries the capacity in and the count out, so it is required; pPkgs may be null.
    if (!pdwCount) return CARD_ERR_ARGUMENT;
    Command c(0x00, 0xCA, 0x01, 0x88, 0x80);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = Transmit(c, nullptr, resp, &len);
    if (rc != 0) return rc;
    // A null pPkgs passes capacity 0 to ParsePackages. *pdwCount is then overwritten with its
    // return value, so the caller reads the count from the same variable it used for the capacity.
    const DWORD capacity = pPkgs ? *pdwCount : 0;
    *pdwCount = vexa::card::ParsePackages({resp, len}, pPkgs, capacity);
    return 0;
  });
}

LONG CTavrixM4::IsPackagePresent(PACKAGE pkg) {
  return Run("CTavrixM4::IsPackagePresent", [&]() -> LONG {
    PACKAGE list[64];
    DWORD n = 64;
    // Any failure of the listing is reported as 0, the same answer as "absent", not as an error
    // code.
    if (GetPackages(list, &n) != 0) return 0;
    // The count written back may be larger than the 64 slots, so it is clamped before the scan.
    n = std::min<DWORD>(n, 64);
    // Both id and version must match, so a card listing {7, 8} answers 0 for {7, 2}.
    return std::any_of(list, list + n,
                       [&](const PACKAGE& p) { return p.id == pkg.id && p.version == pkg.version; })
               ? 1
               : 0;
  });
}

LONG CTavrixM4::cmdLOAD_EXECUTABLE(const BYTE* pbData, DWORD dwLen, BYTE bP1, BYTE bP2) {
  return Run("CTavrixM4::cmdLOAD_EXECUTABLE", [&]() -> LONG {
    // A null buffer is accepted only with a zero length.
    if (!pbData && dwLen) return CARD_ERR_ARGUMENT;
    // The version query stops the command at a transmission error; a status
    // word to it means "version not recognised".
    const LONG m4 = IsM4();
    if (IsTransmitError(m4)) return m4;
    BYTE cla = 0;
    if (m4 == 1) {
      cla = 0x80;
    } else {
      // The checks run in this order, and the first one that answers 1 gives class 0x84. A status
      // word from a check falls through to the next one, while a transmission error ends the
      // command.
      for (LONG (CCardSM::*check)() : {&CCardSM::IsM401, &CCardSM::IsM401a, &CCardSM::IsM410,
                                       &CCardSM::IsM420, &CCardSM::IsM42b, &CCardSM::IsM440}) {
        const LONG v = (this->*check)();
        if (IsTransmitError(v)) return v;
        if (v == 1) {
          cla = 0x84;
          break;
        }
      }
      // No check answered 1, so nothing is sent beyond the version queries.
      if (cla == 0) return CARD_ERR_VERSION;
    }
    // This runs after the version queries, so an unrecognised version is reported ahead of an
    // overlong buffer.
    if (dwLen > vexa::card::kMaxShortData) return CARD_ERR_TOO_LONG;
    Command c(cla, 0x20, bP1, bP2);
    c.Add(std::span<const BYTE>(pbData, dwLen));
    return Transmit(c, nullptr);
  });
}

LONG CTavrixM4::CreateAndLoadPackage(std::span<const BYTE> createTemplate,
                                     std::span<const BYTE> image, DWORD partSize,
                                     std::span<const BYTE> params, bool stopOnStatus) {
  // A status word stops the sequence only when stopOnStatus is set; a
  // transmission error (PC/SC error or library code) always does.
  const auto failed = [&](LONG rc) {
    return IsTransmitError(rc) || (stopOnStatus && IsCardStatus(rc));
  };
  Command create(0x00, 0xE0, 0x00, 0x00);
  create.Add(createTemplate);
  LONG rc = Transmit(create, nullptr);
  if (failed(rc)) return rc;
  // The image is split into partSize chunks, each written at its byte offset split into P1/P2. For
  // example, a 4359-byte image in 96-byte parts gives 45 full parts, and the last part starts at
  // 4320 (P1 0x10, P2 0xE0) with 39 bytes.
  for (std::size_t off = 0; off < image.size(); off += partSize) {
    const std::size_t n = std::min<std::size_t>(partSize, image.size() - off);
    Command part(0x00, 0xD6, Hi(static_cast<DWORD>(off)), Lo(static_cast<DWORD>(off)));
    part.Add(image.subspan(off, n));
    rc = Transmit(part, nullptr);
    if (failed(rc)) return rc;
  }
  // The final command is sent even when earlier status words were ignored, and its result is
  // returned as it is, whether a status word or not.
  Command load(0x80, 0x20, 0x00, 0x00);
  load.Add(params);
  return Transmit(load, nullptr);
}

LONG CTavrixM4::LoadGenKey() {
  return Run("CTavrixM4::LoadGenKey", [&]() -> LONG {
    // This 28-byte creation template is the data of the first command in the sequence.
    static constexpr BYTE kCreate[28] = {0x6F, 0x1A, 0x81, 0x02, 0x11, 0x07, 0x82, 0x03, 0x21, 0x00,
                                         0x00, 0x83, 0x02, 0xCF, 0x07, 0x85, 0x03, 0x00, 0x00, 0x00,
                                         0x86, 0x06, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto image = vexa::card::GenKeyPackageImage();
    const auto params = vexa::card::GenKeyPackageParams();
    // The image goes in 96-byte parts, and any status word stops the sequence, unlike in
    // ManageChannelPackage.
    return CreateAndLoadPackage(kCreate, image, 96, params, true);
  });
}

LONG CTavrixM4::ManageChannelPackage() {
  return Run("CTavrixM4::ManageChannelPackage", [&]() -> LONG {
    Command select(0x00, 0xA4, 0x00, 0x00);
    // A status word to the SELECT does not stop the loading; a transmission error does.
    const LONG rc = Transmit(select, nullptr);
    if (IsTransmitError(rc)) return rc;
    // This is a 31-byte template. The image goes in 240-byte parts, status words along the way are
    // ignored, and only transmission errors end the sequence.
    static constexpr BYTE kCreate[31] = {0x6F, 0x1D, 0x81, 0x02, 0x02, 0xD7, 0x82, 0x03,
                                         0x21, 0x00, 0x00, 0x83, 0x02, 0xCF, 0x08, 0x85,
                                         0x03, 0x00, 0x00, 0x00, 0x86, 0x09, 0xFF, 0x00,
                                         0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF};
    const auto image = vexa::card::ChannelPackageImage();
    const auto params = vexa::card::ChannelPackageParams();
    return CreateAndLoadPackage(kCreate, image, 240, params, false);
  });
}

LONG CTavrixM4::OpenChannel(BYTE* pbChannel) {
  return Run("CTavrixM4::OpenChannel", [&]() -> LONG {
    // Channel 0 in P2 lets the card choose; a nonzero value asks for that channel.
    const BYTE asked = pbChannel ? *pbChannel : 0;
    Command c(0x00, 0x70, 0x00, asked);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = Transmit(c, nullptr, resp, &len);
    if (rc != 0) return rc;
    BYTE channel = asked;
    // When a specific channel was asked for, that number is kept whatever the card answers. When 0
    // was asked for and the card returned no data, the channel stays 0.
    if (channel == 0 && len > 0) channel = resp[0];
    if (pbChannel) *pbChannel = channel;
    // The channel is recorded so that later commands on this session carry it in their class byte.
    // The session test shows CLA 00 becoming 02 for channel 2.
    Set_ChannelUsed(channel);
    return 0;
  });
}

LONG CTavrixM4::CloseChannel(BYTE bChannel) {
  return Run("CTavrixM4::CloseChannel", [&]() -> LONG {
    Command c(0x00, 0x70, 0x80, bChannel);
    const LONG rc = Transmit(c, nullptr);
    if (rc != 0) return rc;
    // The session goes back to channel 0 after any successful close, even when bChannel is not the
    // channel OpenChannel recorded.
    Set_ChannelUsed(0);
    return 0;
  });
}
