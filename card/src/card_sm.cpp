// Secure messaging: keys, cipher steps, the protected command forms and the
// checks of protected responses.
#include "vexa/card/card_sm.h"

#include <algorithm>
#include <cstring>

#include "card_boundary.h"

using vexa::card::Guarded;

namespace {


// A short command's data, or an empty span when it carries none.
std::span<const BYTE> DataOf(const APDU& a) {
  // Yields an empty span both for a command without data and for one whose data pointer is null,
  // so callers never read through a null pointer.
  if (a.Lc == 0 || a.pData == nullptr) return {};
  return {a.pData, a.Lc};
}

// Extended commands are refused outright, as is a nonzero Lc with no data behind it; every
// protected form checks this first.
bool BadInput(const APDU& a) {
  return a.bExtended != 0 || (a.Lc != 0 && a.pData == nullptr);
}

}  // namespace

CCardSM::CCardSM() = default;

// The base copy does not own the session's context. Key material and the eight caller buffer
// pointers are copied, so both objects then point at the same caller buffers; m_pbSMData and
// m_sm4Data start empty in the copy.
CCardSM::CCardSM(const CCardSM& other)
    : CCardSession(other),
      m_3des(other.m_3des),
      m_EncKey(other.m_EncKey),
      m_EncIV(other.m_EncIV),
      m_MacKey(other.m_MacKey),
      m_MacIV(other.m_MacIV),
      m_pbCmdIn(other.m_pbCmdIn),
      m_dwCmdIn(other.m_dwCmdIn),
      m_pbCmdOut(other.m_pbCmdOut),
      m_dwCmdOut(other.m_dwCmdOut),
      m_pbRespIn(other.m_pbRespIn),
      m_dwRespIn(other.m_dwRespIn),
      m_pbRespOut(other.m_pbRespOut),
      m_dwRespOut(other.m_dwRespOut),
      m_version(other.m_version),
      m_hVersionCard(other.m_hVersionCard) {}

// The base is assigned first, so a context this object owned is released before anything else
// changes.
CCardSM& CCardSM::operator=(const CCardSM& other) {
  if (this == &other) return *this;
  CCardSession::operator=(other);
  m_3des = other.m_3des;
  // Wiping containers: a block given up on reallocation is wiped.
  m_EncKey = other.m_EncKey;
  m_EncIV = other.m_EncIV;
  m_MacKey = other.m_MacKey;
  m_MacIV = other.m_MacIV;
  // This object's protected data fields are wiped and emptied rather than taken from the other
  // object, so any APDU built earlier by this object no longer has valid data behind its pointer.
  WipeProtectedData();
  m_pbCmdIn = other.m_pbCmdIn;
  m_dwCmdIn = other.m_dwCmdIn;
  m_pbCmdOut = other.m_pbCmdOut;
  m_dwCmdOut = other.m_dwCmdOut;
  m_pbRespIn = other.m_pbRespIn;
  m_dwRespIn = other.m_dwRespIn;
  m_pbRespOut = other.m_pbRespOut;
  m_dwRespOut = other.m_dwRespOut;
  m_version = other.m_version;
  m_hVersionCard = other.m_hVersionCard;
  return *this;
}

CCardSM::~CCardSM() = default;  // the wiping containers wipe themselves

// Each buffer is wiped, then emptied; clear keeps the allocation, so later assigns can reuse it.
void CCardSM::WipeProtectedData() noexcept {
  vexa::SecureWipe(m_pbSMData.data(), m_pbSMData.size());
  m_pbSMData.clear();
  vexa::SecureWipe(m_sm4Data.data(), m_sm4Data.size());
  m_sm4Data.clear();
}

// ---------------------------------------------------------------- keys

long CCardSM::initializeKeysSM(const BYTE* k1, const BYTE* k2, const BYTE* k3) {
  // The single-triple form uses the same 24 bytes for both the encryption key and the MAC key.
  return initializeKeysSM(k1, k2, k3, k1, k2, k3);
}

// Each pointer must reach 8 readable bytes. The keys are built in temporaries and swapped in only
// after every copy, so a null argument leaves the current keys untouched. The old keys end in the
// temporaries and go out with them.
long CCardSM::initializeKeysSM(const BYTE* k1, const BYTE* k2, const BYTE* k3, const BYTE* m1,
                               const BYTE* m2, const BYTE* m3) {
  return Guarded("CCardSM::initializeKeysSM", [&]() -> long {
    if (!k1 || !k2 || !k3 || !m1 || !m2 || !m3) return CARD_ERR_ARGUMENT;
    vexa::SecureBytes enc(24), mac(24);
    std::memcpy(enc.data(), k1, 8);
    std::memcpy(enc.data() + 8, k2, 8);
    std::memcpy(enc.data() + 16, k3, 8);
    std::memcpy(mac.data(), m1, 8);
    std::memcpy(mac.data() + 8, m2, 8);
    std::memcpy(mac.data() + 16, m3, 8);
    m_EncKey.swap(enc);
    m_MacKey.swap(mac);
    return 0;
  });
}

// ---------------------------------------------------------------- cipher steps

long CCardSM::Cipher(const vexa::SecureBytes& key, bool encrypt, const BYTE* in, BYTE* out,
                     DWORD n) {
  // m_3des is shared by every cipher step and is fully set up again on each call: keys loaded from
  // a local copy, IV reset to zero. No state of an earlier call carries over. A key that is not
  // exactly 24 bytes, including none set yet, gives DES_ERR_NO_KEYS.
  if (key.size() != 24) return DES_ERR_NO_KEYS;
  vexa::SecureBytes k(key);
  m_3des.initializeKeys(k.data(), k.data() + 8, k.data() + 16);
  BYTE iv[8] = {};
  m_3des.setIV(iv);
  m_3des.setIn(const_cast<BYTE*>(in), static_cast<long>(n));
  return encrypt ? m_3des.cifra(out) : m_3des.decifra(out);
}

long CCardSM::mkDESEnc(const BYTE* data, BYTE* out, DWORD n) {
  return Guarded("CCardSM::mkDESEnc", [&]() -> long {
    // Null pointers are accepted only when n is zero.
    if ((!data || !out) && n) return CARD_ERR_ARGUMENT;
    return Cipher(m_EncKey, true, data, out, n);
  });
}

long CCardSM::mkDESDec(const BYTE* data, BYTE* out, DWORD n) {
  return Guarded("CCardSM::mkDESDec", [&]() -> long {
    if ((!data || !out) && n) return CARD_ERR_ARGUMENT;
    return Cipher(m_EncKey, false, data, out, n);
  });
}

long CCardSM::mkMAC3(const BYTE* data, BYTE* out, DWORD n) {
  return Guarded("CCardSM::mkMAC3", [&]() -> long {
    // The caller must pad: n has to be a positive multiple of 8, e.g. 16 passes, 12 or 0 give
    // CARD_ERR_ARGUMENT.
    if (!data || !out || n < 8 || n % 8) return CARD_ERR_ARGUMENT;
    if (m_MacKey.size() != 24) return DES_ERR_NO_KEYS;
    vexa::SecureBytes k(m_MacKey);
    m_3des.initializeKeys(k.data(), k.data() + 8, k.data() + 16);
    BYTE iv[8] = {};
    m_3des.setIV(iv);
    m_3des.setIn(const_cast<BYTE*>(data), static_cast<long>(n));
    return m_3des.mac(out);
  });
}

// *pdwCap is the output capacity on entry and the padded length on success. It is left unchanged
// when the capacity is short (-1) or the cipher fails. Padding is done in a wiping buffer, so the
// plain data is not left behind.
long CCardSM::mkEnc(const BYTE* data, DWORD n, BYTE* out, DWORD* pdwCap) {
  return Guarded("CCardSM::mkEnc", [&]() -> long {
    if (!out || !pdwCap || (n && !data)) return CARD_ERR_ARGUMENT;
    const DWORD padded = LenPadISO(n);
    if (*pdwCap < padded) return -1;
    vexa::SecureBytes buf(padded);
    MKPadISO({data, n}, buf);
    const long rc = Cipher(m_EncKey, true, buf.data(), out, padded);
    if (rc == 0) *pdwCap = padded;
    return rc;
  });
}

// Decrypts into a wiping buffer first and strips the padding there. A negative RMPadISO result
// (bad padding) or a result longer than *pdwOut both give -1, with out untouched. On success
// *pdwOut becomes the unpadded length.
long CCardSM::mkDec(const BYTE* data, DWORD n, BYTE* out, DWORD* pdwOut) {
  return Guarded("CCardSM::mkDec", [&]() -> long {
    if (!data || !out || !pdwOut || n == 0 || n % 8) return CARD_ERR_ARGUMENT;
    vexa::SecureBytes buf(n);
    const long rc = Cipher(m_EncKey, false, data, buf.data(), n);
    if (rc != 0) return rc;
    const long len = RMPadISO(buf);
    if (len < 0 || static_cast<DWORD>(len) > *pdwOut) return -1;
    std::memcpy(out, buf.data(), static_cast<std::size_t>(len));
    *pdwOut = static_cast<DWORD>(len);
    return 0;
  });
}

// Zero-fills to the LenPadANSI length but never below one block: with n = 0 the MAC is taken over
// 8 zero bytes.
long CCardSM::mkMAC(const BYTE* data, DWORD n, BYTE* out) {
  return Guarded("CCardSM::mkMAC", [&]() -> long {
    if (!out || (n && !data)) return CARD_ERR_ARGUMENT;
    vexa::SecureBytes buf(std::max<DWORD>(LenPadANSI(n), 8), 0);
    if (n) std::memcpy(buf.data(), data, n);
    return mkMAC3(buf.data(), out, static_cast<DWORD>(buf.size()));
  });
}

// ---------------------------------------------------------------- blocks and objects

long CCardSM::SM_MK_Header_Block(const APDU& in, std::span<const BYTE> challenge,
                                 vexa::SecureBytes& out) {
  // Appends the challenge and then one 8-byte block: the class byte with 0x0C set, INS, P1, P2 and
  // four zeros. For CLA 0x00 the block starts 0C. An empty challenge, or one not a multiple of 8,
  // gives -1 with out unchanged.
  if (challenge.empty() || challenge.size() % 8) return -1;
  out.insert(out.end(), challenge.begin(), challenge.end());
  const BYTE hdr[8] = {static_cast<BYTE>(in.CLA | 0x0C), in.INS, in.P1, in.P2, 0, 0, 0, 0};
  out.insert(out.end(), hdr, hdr + 8);
  return 0;
}

// Emits 87, a length counting the 01 byte plus the cryptogram, 01, then the cryptogram. Since the
// length is one byte, c + 1 above 0xFF is refused before anything is encrypted or appended.
long CCardSM::SM_MK_Cipher_Text_Block(const APDU& in, vexa::SecureBytes& out) {
  const auto data = DataOf(in);
  const DWORD c = LenPadISO(static_cast<DWORD>(data.size()));
  if (c + 1 > 0xFF) return CARD_ERR_TOO_LONG;
  vexa::SecureBytes padded(c);
  MKPadISO(data, padded);
  vexa::SecureBytes crypt(c);
  const long rc = mkDESEnc(padded.data(), crypt.data(), c);
  if (rc != 0) return rc;
  out.push_back(0x87);
  out.push_back(static_cast<BYTE>(c + 1));
  out.push_back(0x01);
  out.insert(out.end(), crypt.begin(), crypt.end());
  return 0;
}

// Emits 81, the data length, then the data unencrypted; always returns 0.
long CCardSM::SM_MK_Plain_Text_Block(const APDU& in, vexa::SecureBytes& out) {
  const auto data = DataOf(in);
  out.push_back(0x81);
  out.push_back(static_cast<BYTE>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return 0;
}

// Takes the MAC over header followed by objects, zero-padded to the LenPadANSI length, and appends
// it as 8E 08 plus 8 bytes. The same routine rebuilds the MAC when a response is checked.
long CCardSM::SM_MK_MAC_Object(std::span<const BYTE> header, std::span<const BYTE> objects,
                               vexa::SecureBytes& out) {
  vexa::SecureBytes input(header.begin(), header.end());
  input.insert(input.end(), objects.begin(), objects.end());
  input.resize(LenPadANSI(static_cast<DWORD>(input.size())), 0);
  BYTE mac[8];
  const long rc = mkMAC3(input.data(), mac, static_cast<DWORD>(input.size()));
  if (rc != 0) return rc;
  out.push_back(0x8E);
  out.push_back(0x08);
  out.insert(out.end(), mac, mac + 8);
  return 0;
}

long CCardSM::SM_MK_Net_LE_Object(BYTE le, vexa::SecureBytes& out) {
  out.push_back(0x96);
  out.push_back(0x01);
  out.push_back(le);
  return 0;
}

// One complete 8-byte block: 97 01 Le and five zeros.
long CCardSM::SM_MK_Net_LE_MAC_Block(BYTE le, vexa::SecureBytes& out) {
  const BYTE block[8] = {0x97, 0x01, le, 0, 0, 0, 0, 0};
  out.insert(out.end(), block, block + 8);
  return 0;
}

// The returned APDU points into m_pbSMData. It stays valid only until the next protected form, or
// WipeProtectedData, rewrites that buffer. Only CLA (with 0x0C set), INS, P1, P2, Lc and data are
// set; the rest keeps APDU defaults.
long CCardSM::SetProtectedOut(const APDU& in, std::span<const BYTE> data, APDU& out) {
  // The protected data field lives in the member buffer (a wiping container);
  // a short command carries at most 255 bytes of it.
  if (data.size() > 0xFF) return CARD_ERR_TOO_LONG;
  vexa::SecureWipe(m_pbSMData.data(), m_pbSMData.size());
  m_pbSMData.assign(data.begin(), data.end());
  out = APDU{};
  out.CLA = static_cast<BYTE>(in.CLA | 0x0C);
  out.INS = in.INS;
  out.P1 = in.P1;
  out.P2 = in.P2;
  out.Lc = static_cast<BYTE>(data.size());
  out.pData = data.empty() ? nullptr : m_pbSMData.data();
  return 0;
}

// Asks the card for an 8-byte challenge first, so this sends a command. A failed exchange returns
// before anything is built. The data field becomes the objects followed by the MAC object over
// header block and objects.
long CCardSM::SetMacProtectedOut(const APDU& in, std::span<const BYTE> objects, APDU& out) {
  BYTE challenge[8];
  long rc = GetChallenge(challenge, sizeof challenge);
  if (rc != 0) return rc;
  vexa::SecureBytes header;
  rc = SM_MK_Header_Block(in, challenge, header);
  if (rc != 0) return rc;
  vexa::SecureBytes data(objects.begin(), objects.end());
  rc = SM_MK_MAC_Object(header, objects, data);
  if (rc != 0) return rc;
  return SetProtectedOut(in, data, out);
}

// ---------------------------------------------------------------- protected forms

long CCardSM::SM_ENC_SIG_C(const APDU& in, APDU& out) {
  // Lc is capped at kMaxProtectedData before encryption; the cryptogram object is then MACed with
  // a fresh challenge.
  return Guarded("CCardSM::SM_ENC_SIG_C", [&]() -> long {
    if (BadInput(in)) return CARD_ERR_ARGUMENT;
    if (in.Lc > kMaxProtectedData) return CARD_ERR_TOO_LONG;
    vexa::SecureBytes objects;
    const long rc = SM_MK_Cipher_Text_Block(in, objects);
    if (rc != 0) return rc;
    return SetMacProtectedOut(in, objects, out);
  });
}

// Builds the plain object, adds a 96 object only when Le is nonzero, then MACs both; the builders
// called here always return 0.
long CCardSM::SM_SIG_C(const APDU& in, APDU& out) {
  return Guarded("CCardSM::SM_SIG_C", [&]() -> long {
    if (BadInput(in)) return CARD_ERR_ARGUMENT;
    vexa::SecureBytes objects;
    SM_MK_Plain_Text_Block(in, objects);
    if (in.Le) SM_MK_Net_LE_Object(in.Le, objects);
    return SetMacProtectedOut(in, objects, out);
  });
}

// Encryption only: no challenge and no MAC, so no card exchange takes place.
long CCardSM::SM_ENC_C(const APDU& in, APDU& out) {
  return Guarded("CCardSM::SM_ENC_C", [&]() -> long {
    if (BadInput(in)) return CARD_ERR_ARGUMENT;
    vexa::SecureBytes data;
    const long rc = SM_MK_Cipher_Text_Block(in, data);
    if (rc != 0) return rc;
    if (in.Le) SM_MK_Net_LE_Object(in.Le, data);
    return SetProtectedOut(in, data, out);
  });
}

// The MAC is appended to the data, so Lc + 8 must fit one byte. For example, Lc = 10 gives a
// 14-byte MAC input before padding and out.Lc = 18. The result lives in m_sm4Data, and Le passes
// through unchanged.
long CCardSM::SM_SIG_4(const APDU& in, APDU& out) {
  return Guarded("CCardSM::SM_SIG_4", [&]() -> long {
    if (BadInput(in)) return CARD_ERR_ARGUMENT;
    if (in.Lc + 8u > 0xFF) return CARD_ERR_TOO_LONG;
    const auto data = DataOf(in);
    // MAC over INS P1 P2 (Lc + 8) data, zero-padded; the class byte stays out.
    vexa::SecureBytes input = {in.INS, in.P1, in.P2, static_cast<BYTE>(in.Lc + 8)};
    input.insert(input.end(), data.begin(), data.end());
    input.resize(LenPadANSI(static_cast<DWORD>(input.size())), 0);
    BYTE mac[8];
    const long rc = mkMAC3(input.data(), mac, static_cast<DWORD>(input.size()));
    if (rc != 0) return rc;
    vexa::SecureBytes result(data.begin(), data.end());
    result.insert(result.end(), mac, mac + 8);
    m_sm4Data.swap(result);
    out = APDU{};
    out.CLA = static_cast<BYTE>(in.CLA | 0x04);
    out.INS = in.INS;
    out.P1 = in.P1;
    out.P2 = in.P2;
    out.Lc = static_cast<BYTE>(m_sm4Data.size());
    out.pData = m_sm4Data.data();
    out.Le = in.Le;
    return 0;
  });
}

// The padded length must fit one byte. The encrypted data replaces m_sm4Data, and out.Lc is the
// padded length, not the original Lc.
long CCardSM::SM_ENC_4(const APDU& in, APDU& out) {
  return Guarded("CCardSM::SM_ENC_4", [&]() -> long {
    if (BadInput(in)) return CARD_ERR_ARGUMENT;
    const DWORD c = LenPadISO(in.Lc);
    if (c > 0xFF) return CARD_ERR_TOO_LONG;
    vexa::SecureBytes padded(c);
    MKPadISO(DataOf(in), padded);
    vexa::SecureBytes crypt(c);
    const long rc = mkDESEnc(padded.data(), crypt.data(), c);
    if (rc != 0) return rc;
    const APDU plain = in;  // in may point into m_sm4Data
    m_sm4Data.swap(crypt);
    out = APDU{};
    out.CLA = static_cast<BYTE>(plain.CLA | 0x04);
    out.INS = plain.INS;
    out.P1 = plain.P1;
    out.P2 = plain.P2;
    out.Lc = static_cast<BYTE>(c);
    out.pData = m_sm4Data.data();
    out.Le = plain.Le;
    return 0;
  });
}

long CCardSM::SM_ENC_SIG_4(const APDU& in, APDU& out) {
  return Guarded("CCardSM::SM_ENC_SIG_4", [&]() -> long {
    if (BadInput(in)) return CARD_ERR_ARGUMENT;
    // SM_SIG_4 adds 8 bytes of MAC before SM_ENC_4 pads, so the limit is checked on Lc + 8 up
    // front.
    if (LenPadISO(in.Lc + 8u) > 0xFF) return CARD_ERR_TOO_LONG;
    APDU sig;
    const long rc = SM_SIG_4(in, sig);
    if (rc != 0) return rc;
    // The intermediate (data and MAC) is copied out before SM_ENC_4 replaces it.
    vexa::SecureBytes signedData(sig.pData, sig.pData + sig.Lc);
    // sig now points at the local copy, which stays valid while SM_ENC_4 swaps m_sm4Data.
    sig.pData = signedData.data();
    sig.CLA = in.CLA;
    return SM_ENC_4(sig, out);
  });
}

// ---------------------------------------------------------------- response checks

long CCardSM::Response_SM_ENC(std::span<const BYTE> resp, BYTE* out, DWORD* pdwOut) {
  // Expects 87 L 01 and a cryptogram. L counts the 01 byte, so the cryptogram is L - 1 bytes, a
  // nonzero multiple of 8, and L must be at least 9. For example, 87 09 01 plus 8 bytes is 11
  // bytes and decrypts 8. Bytes past 2 + L are ignored. *pdwOut is the capacity in, the length
  // out, and is unchanged on failure.
  return Guarded("CCardSM::Response_SM_ENC", [&]() -> long {
    if (!out || !pdwOut) return -1;
    if (resp.size() < 3 || resp[0] != 0x87 || resp[2] != 0x01) return -1;
    const std::size_t len = resp[1];
    if (len < 9 || (len - 1) % 8 || 2 + len > resp.size()) return -1;
    DWORD cap = *pdwOut;
    if (mkDec(resp.data() + 3, static_cast<DWORD>(len - 1), out, &cap) != 0) return -1;
    *pdwOut = cap;
    return 0;
  });
}

// The last 10 bytes must be 8E 08 and a MAC. Everything before them is MACed again with header
// prefixed, and only the 8 MAC bytes are compared. The smallest accepted response is 12 bytes.
long CCardSM::Response_SM_SIG(std::span<const BYTE> resp, std::span<const BYTE> header) {
  return Guarded("CCardSM::Response_SM_SIG", [&]() -> long {
    if (resp.size() < 12 || resp[0] != 0x81) return -1;
    const std::size_t macAt = resp.size() - 10;
    if (resp[macAt] != 0x8E || resp[macAt + 1] != 0x08) return -1;
    vexa::SecureBytes computed;
    if (SM_MK_MAC_Object(header, resp.first(macAt), computed) != 0) return -1;
    return std::equal(computed.begin() + 2, computed.end(), resp.begin() + macAt + 2) ? 0 : -1;
  });
}

// The MAC is verified before any decryption; only then is the part before the MAC object decoded
// as an 87 object.
long CCardSM::Response_SM_ENC_SIG(std::span<const BYTE> resp, std::span<const BYTE> header,
                                  BYTE* out, DWORD* pdwOut) {
  return Guarded("CCardSM::Response_SM_ENC_SIG", [&]() -> long {
    // 87 L 01 cryptogram, then 8E 08 MAC over the header block and the 87 object.
    if (resp.size() < 13 || resp[0] != 0x87) return -1;
    const std::size_t macAt = resp.size() - 10;
    if (resp[macAt] != 0x8E || resp[macAt + 1] != 0x08) return -1;
    vexa::SecureBytes computed;
    if (SM_MK_MAC_Object(header, resp.first(macAt), computed) != 0) return -1;
    if (!std::equal(computed.begin() + 2, computed.end(), resp.begin() + macAt + 2)) return -1;
    return Response_SM_ENC(resp.first(macAt), out, pdwOut);
  });
}

// L must account for every byte after the two-byte prefix exactly, and the caller's capacity must
// hold L. For example, 81 03 a b c copies 3 bytes.
long CCardSM::Response_SM_Suppressed(std::span<const BYTE> resp, BYTE* out, DWORD* pdwOut) {
  return Guarded("CCardSM::Response_SM_Suppressed", [&]() -> long {
    if (!out || !pdwOut) return -1;
    if (resp.size() < 2 || resp[0] != 0x81 || resp[1] + 2u != resp.size()) return -1;
    if (*pdwOut < resp[1]) return -1;
    std::copy(resp.begin() + 2, resp.end(), out);
    *pdwOut = resp[1];
    return 0;
  });
}

// Only the pointers and sizes are stored; nothing is copied, so the buffers must stay valid for as
// long as they are used.
void CCardSM::InitSM(BYTE* pbCmdIn, DWORD dwCmdIn, BYTE* pbCmdOut, DWORD dwCmdOut,
                     BYTE* pbRespIn, DWORD dwRespIn, BYTE* pbRespOut, DWORD dwRespOut) {
  m_pbCmdIn = pbCmdIn;
  m_dwCmdIn = dwCmdIn;
  m_pbCmdOut = pbCmdOut;
  m_dwCmdOut = dwCmdOut;
  m_pbRespIn = pbRespIn;
  m_dwRespIn = dwRespIn;
  m_pbRespOut = pbRespOut;
  m_dwRespOut = dwRespOut;
}

// Clears all eight buffer pointers and sizes to null and zero.
void CCardSM::RemoveSM() { InitSM(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }

// ---------------------------------------------------------------- challenge and random

LONG CCardSM::GetChallenge(BYTE* buf, DWORD n) {
  // Asks for n bytes with INS 0x84 and Le = n. The response goes into a 255-byte local buffer and
  // must be exactly n bytes long, otherwise CARD_ERR_RESPONSE, with buf unchanged.
  return Guarded("CCardSM::GetChallenge", [&]() -> LONG {
    if (!buf || n == 0 || n > 0xFF) return CARD_ERR_ARGUMENT;
    APDU a;
    a.INS = 0x84;
    a.Le = static_cast<BYTE>(n);
    BYTE resp[255];
    BYTE len = sizeof resp;
    const LONG rc = Send(a, resp, &len);
    if (rc != 0) return rc;
    if (len != n) return CARD_ERR_RESPONSE;
    std::memcpy(buf, resp, n);
    return 0;
  });
}

// Sends the caller's bytes as the data of a class 0xA0, INS 0x86 command; no response data is
// kept.
LONG CCardSM::GiveRandom(const BYTE* buf, DWORD n) {
  return Guarded("CCardSM::GiveRandom", [&]() -> LONG {
    if (!buf || n == 0 || n > 0xFF) return CARD_ERR_ARGUMENT;
    APDU a;
    a.CLA = 0xA0;
    a.INS = 0x86;
    a.Lc = static_cast<BYTE>(n);
    a.pData = buf;
    return Send(a, nullptr, nullptr);
  });
}
