/*
 * Builds the card directory from a GdoSpec in two layouts. Each entry is encoded by its own
 * function. Entries are then grouped into lists (version 2), or into sections headed by a
 * token-information item that records where each list lives (version 1), and the whole is wrapped
 * in one SEQUENCE. Every length field comes from the small DER writer in der, which all encoders
 * append through. Size limits are checked when each attribute SET is built and again on the
 * complete encoding; DirectoryFileContent checks once more and can turn the encoding into the
 * compressed file form.
 */
#include "perso_gdo.h"

#include <zlib.h>

namespace vexa::vcard {

namespace der {

// Below 128 the short form is one byte, so 127 gives 7F. Longer lengths use the long form: the
// bytes of n are collected least significant first into tmp, then 0x80|k is written and tmp is
// emitted in reverse, which gives big-endian. For n = 300 (0x012C), tmp = {2C, 01}, k = 2 and the
// output is 82 01 2C.
void PutLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  // Each loop step drops one byte of n, so k can never exceed the width of size_t.
  uint8_t tmp[sizeof(size_t)];
  size_t k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

// Appends tag, length and content in place. Nested lengths come out right only when the inner
// content is complete before it is passed in, which is why callers build the inner bytes first.
void Put(Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes Tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out;
  Put(out, tag, content);
  return out;
}

Bytes Text(uint8_t tag, const std::string& s) {
  // The string's chars are viewed as bytes, so an empty string gives the tag followed by length
  // 00.
  return Tlv(tag, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// One-byte content with the length fixed at 01: Octet(0x02, 8) gives 02 01 08. The version-2
// entries use it for small integers, references and flags.
Bytes Octet(uint8_t tag, uint8_t v) { return Bytes{tag, 0x01, v}; }

}  // namespace der

namespace {

// Universal DER tags shared by both layouts. SEQUENCE and SET carry the constructed bit 0x20.
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                  kNumericString = 0x12, kPrintableString = 0x13, kSequence = 0x30, kSet = 0x31;
// Version-2 entries write a BOOLEAN only when its value differs from the default, for example
// FALSE only for a PIN that is not initialised.
constexpr uint8_t kTrue = 0xFF, kFalse = 0x00;

void Cat(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Two bytes, big-endian: 0x3F01 gives {3F, 01}. Used for file identifiers and public references in
// both layouts.
Bytes Two(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// what names the field in the exception message.
void RequireText(const std::string& s, const char* what) {
  if (s.empty()) throw std::invalid_argument(std::string(what) + " must not be empty");
}

// Big-endian, as few bytes as the value needs, at least one.
Bytes MinimalBigEndian(uint32_t v) {
  Bytes out;
  // The do/while loop still yields one byte {00} for zero. Each step prepends the low byte, so
  // 1024 becomes {04, 00} and 300 becomes {01, 2C}.
  do {
    out.insert(out.begin(), static_cast<uint8_t>(v));
    v >>= 8;
  } while (v);
  return out;
}

// Wraps the attribute elements in a SET and checks the whole TLV, header included, against
// kMaxAttributeBytes. An empty list yields 31 00. Version 1 also goes through this function, so
// the limit applies to both layouts.
Bytes AttributeSetV2(const GdoAttributes& a, const char* what) {
  Bytes set = der::Tlv(kSet, AttributeElements(a));
  if (set.size() > kMaxAttributeBytes)
    throw GdoLimitError(std::string("attributes of ") + what + " take " + std::to_string(set.size()) +
                        " bytes, more than the " + std::to_string(kMaxAttributeBytes) + " an object may have");
  return set;
}

// Version 1: 30 L { 06 01 20, 03 L { 31 L { attribute elements } } }.
Bytes AttributeItemV1(const GdoAttributes& a, const char* what) {
  Bytes set = AttributeSetV2(a, what);
  // The finished SET becomes the whole content of the BIT STRING, placed after the one-byte OID
  // 20.
  Bytes inner{kOid, 0x01, 0x20};
  der::Put(inner, kBitString, set);
  return der::Tlv(kSequence, inner);
}

// Each list is 30 L { [13 AID] [04 path] 31 L { entries } }. The entries are already complete
// elements and are simply concatenated, so the SET is present even when it is empty (31 00). AID
// and path are each limited to 100 bytes.
Bytes ListV2(const GdoLocation& loc, const std::vector<Bytes>& entries) {
  if (loc.aid.size() > 100 || loc.path.size() > 100) throw GdoLimitError("a list's AID or path is longer than 100 bytes");
  Bytes content;
  if (!loc.aid.empty()) der::Put(content, kPrintableString, loc.aid);
  if (!loc.path.empty()) der::Put(content, kOctetString, loc.path);
  Bytes set;
  for (const auto& e : entries) Cat(set, e);
  der::Put(content, kSet, set);
  return der::Tlv(kSequence, content);
}

// Uses the same order as ListV2: AID first, then path, each written only when it is non-empty.
void PutAidPath(Bytes& c, const Bytes& aid, const Bytes& path) {
  if (!aid.empty()) der::Put(c, kPrintableString, aid);
  if (!path.empty()) der::Put(c, kOctetString, path);
}

// Version 1 items.
void PutItem(Bytes& c, uint8_t key, std::span<const uint8_t> value) { Cat(c, Item(key, value)); }
// The span points at the by-value parameter, which stays alive until Item has copied it into the
// result.
void PutItem(Bytes& c, uint8_t key, uint8_t value) { PutItem(c, key, std::span(&value, 1)); }
// The text is written as its raw bytes, with no terminator.
void PutItem(Bytes& c, uint8_t key, const std::string& value) { PutItem(c, key, TextBytes(value)); }

// Each entry's run of items is wrapped in its own SET, and all of those together in an outer SET.
// Entries A and B give 31 L { 31 La A, 31 Lb B }.
Bytes Section(const std::vector<Bytes>& entries) {
  Bytes c;
  for (const auto& e : entries) der::Put(c, kSet, e);
  return der::Tlv(kSet, c);
}

// Records where a version-1 list lives and how many entries it has. The count is minimal
// big-endian, so 3 entries give item 42 with value 03 and 300 entries give 01 2C.
Bytes Location(const GdoLocation& loc, size_t count) {
  Bytes c;
  if (!loc.path.empty()) PutItem(c, 0x3B, loc.path);
  if (!loc.aid.empty()) PutItem(c, 0x41, loc.aid);
  PutItem(c, 0x42, MinimalBigEndian(static_cast<uint32_t>(count)));
  return der::Tlv(kSet, c);
}

// Returns the bare run of items; Section adds the SET around it. Optional items are left out
// entirely rather than written empty.
Bytes PinEntryV1(const GdoPinEntry& e) {
  RequireText(e.label, "a PIN label");
  Bytes c;
  PutItem(c, 0x36, e.id);
  PutItem(c, 0x37, e.minLength);
  PutItem(c, 0x38, e.maxLength);
  PutItem(c, 0x39, e.label);
  if (!e.path.empty()) PutItem(c, 0x3B, e.path);
  if (!e.aid.empty()) PutItem(c, 0x41, e.aid);
  if (!e.protectedBy.empty()) PutItem(c, 0x45, e.protectedBy);
  if (!e.attributes.empty()) Cat(c, AttributeItemV1(e.attributes, "a PIN"));
  return c;
}

Bytes KeyEntryV1(const GdoKeyEntry& e) {
  // The private reference is the first item written, so a version-1 key cannot be encoded without
  // one.
  if (!e.privateId) throw std::invalid_argument("a version-1 key entry needs a private key reference");
  Bytes c;
  PutItem(c, 0x36, *e.privateId);
  // The key size is written in minimal big-endian form: 2048 gives 08 00.
  PutItem(c, 0x3A, MinimalBigEndian(e.bits));
  if (!e.path.empty()) PutItem(c, 0x3B, e.path);
  if (!e.aid.empty()) PutItem(c, 0x41, e.aid);
  // With secureAuthUnnamed set, item 40 is written with an empty value. Otherwise the item is
  // omitted whenever the label is empty.
  if (!e.secureAuthLabel.empty() || e.secureAuthUnnamed) PutItem(c, 0x40, e.secureAuthLabel);
  PutItem(c, 0x3C, e.algorithm);
  PutItem(c, 0x3D, e.state);
  PutItem(c, 0x3E, e.keyType);
  PutItem(c, 0x3F, e.usage);
  if (e.publicId) {
    // Public part: 30 L { 06 01 21, 04 L { 31 L { item 36 public ID } } }; its
    // file lies in the key's folder.
    Bytes pub;
    PutItem(pub, 0x36, Two(*e.publicId));
    PutItem(c, 0x21, der::Tlv(kSet, pub));
  }
  if (e.dsi != 0) {
    // 31 L { 06 01 22, 03 L { 31 L { item 43 DSI } } }
    Bytes entry;
    PutItem(entry, 0x43, e.dsi);
    Bytes inner{kOid, 0x01, 0x22};
    der::Put(inner, kBitString, der::Tlv(kSet, entry));
    der::Put(c, kSet, inner);
  }
  // Both conditions must hold: withAttributes false drops the item even when attributes are
  // present.
  if (e.withAttributes && !e.attributes.empty()) Cat(c, AttributeItemV1(e.attributes, "a key"));
  return c;
}

// The state item carries 1 for a free certificate entry or 2 for one in use. Usage goes under item
// 3F, as it does for keys.
Bytes CertEntryV1(const GdoFileEntry& e) {
  Bytes c;
  PutItem(c, 0x36, Two(e.id));
  if (!e.path.empty()) PutItem(c, 0x3B, e.path);
  PutItem(c, 0x3D, e.state);
  PutItem(c, 0x3F, e.usage);
  if (!e.aid.empty()) PutItem(c, 0x41, e.aid);
  if (!e.attributes.empty()) Cat(c, AttributeItemV1(e.attributes, "a certificate"));
  return c;
}

// Unlike certificates, usage goes under item 44, there is no state item, and the entry can carry a
// label (39) and a security label (40).
Bytes DataEntryV1(const GdoFileEntry& e) {
  Bytes c;
  PutItem(c, 0x36, Two(e.id));
  if (!e.path.empty()) PutItem(c, 0x3B, e.path);
  if (!e.label.empty()) PutItem(c, 0x39, e.label);
  PutItem(c, 0x44, e.usage);
  if (!e.aid.empty()) PutItem(c, 0x41, e.aid);
  if (!e.securityLabel.empty()) PutItem(c, 0x40, e.securityLabel);
  if (!e.attributes.empty()) Cat(c, AttributeItemV1(e.attributes, "a data object"));
  return c;
}

// Runs on the complete wrapped encoding, so the outer SEQUENCE header counts toward
// kMaxDirectoryBytes.
void CheckTotal(const Bytes& encoding) {
  if (encoding.size() > kMaxDirectoryBytes)
    throw GdoLimitError("the directory takes " + std::to_string(encoding.size()) + " bytes, more than the " +
                        std::to_string(kMaxDirectoryBytes) + " the engine reads");
}

}  // namespace

// Least significant byte first: kLabel (3) gives {03, 00, 00, 00}. These four bytes become the OID
// content of an attribute element.
Bytes AttributeKey(uint32_t type) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type >> 16),
          static_cast<uint8_t>(type >> 24)};
}

// The value is copied into the list. Attributes are written in the order of the calls.
void AddAttribute(GdoAttributes& a, uint32_t type, std::span<const uint8_t> value) {
  a.push_back({AttributeKey(type), Bytes(value.begin(), value.end())});
}

void AddAttribute(GdoAttributes& a, uint32_t type, const std::string& text) { AddAttribute(a, type, TextBytes(text)); }

// An empty key or value throws, so no element is ever written with a zero-length part. A key made
// by AttributeKey has four bytes, so such an element begins 30 L 06 04.
Bytes AttributeElements(const GdoAttributes& a) {
  Bytes run;
  for (const auto& at : a) {
    if (at.key.empty() || at.value.empty()) throw std::invalid_argument("an attribute needs a key and a value");
    Bytes el;
    der::Put(el, kOid, at.key);
    der::Put(el, kOctetString, at.value);
    der::Put(run, kSequence, el);
  }
  return run;
}

Bytes Item(uint8_t key, std::span<const uint8_t> value) {
  // The key goes in as a one-byte OID content, so key 39 with value "PIN" gives 30 0A 06 01 39 04
  // 03 50 49 4E.
  Bytes c{kOid, 0x01, key};
  der::Put(c, kOctetString, value);
  return der::Tlv(kSequence, c);
}

// Field order is fixed. Optional fields appear only when they differ from the defaults
// (initialised true, bio false, secureAuth false), so a plain PIN entry holds AID/path, label,
// reference and both lengths. The label must not be empty in either layout.
Bytes EncodePinEntryV2(const GdoPinEntry& e) {
  RequireText(e.label, "a PIN label");
  Bytes c;
  PutAidPath(c, e.aid, e.path);
  if (!e.initialised) Cat(c, der::Octet(kBoolean, kFalse));
  der::Put(c, kNumericString, TextBytes(e.label));
  Cat(c, der::Octet(kOctetString, e.id));
  if (e.bio) Cat(c, der::Octet(kBoolean, kTrue));
  Cat(c, der::Octet(kInteger, e.minLength));
  Cat(c, der::Octet(kInteger, e.maxLength));
  if (e.secureAuth) Cat(c, der::Octet(kBoolean, kTrue));
  if (!e.protectedBy.empty()) der::Put(c, kNumericString, TextBytes(e.protectedBy));
  if (!e.attributes.empty()) Cat(c, AttributeSetV2(e.attributes, "a PIN"));
  return der::Tlv(kSequence, c);
}

Bytes EncodeKeyEntryV2(const GdoKeyEntry& e) {
  Bytes c;
  PutAidPath(c, e.aid, e.path);
  // An SE of 0x40 is treated the same as an absent one and is never written.
  if (e.se && *e.se != 0x40) Cat(c, der::Octet(kOctetString, *e.se));
  Cat(c, der::Octet(kInteger, e.keyType));
  Cat(c, der::Octet(kOctetString, e.algorithm));
  Cat(c, der::Octet(kInteger, e.usage));
  // Sizes of 1024 and 0 are both left out. Other sizes go as a four-byte INTEGER content, least
  // significant byte first, so 2048 gives 02 04 00 08 00 00.
  if (e.bits != 1024 && e.bits != 0) {
    const uint8_t le[4] = {static_cast<uint8_t>(e.bits), static_cast<uint8_t>(e.bits >> 8),
                           static_cast<uint8_t>(e.bits >> 16), static_cast<uint8_t>(e.bits >> 24)};
    der::Put(c, kInteger, le);
  }
  if (e.dsi != 0) Cat(c, der::Octet(kOid, e.dsi));
  if (!e.secureAuthLabel.empty() || e.secureAuthUnnamed)
    der::Put(c, kPrintableString, TextBytes(e.secureAuthLabel));
  // A private reference of 0 is omitted, just like an absent one.
  if (e.privateId && *e.privateId != 0) Cat(c, der::Octet(kOctetString, *e.privateId));
  // Unlike version 1, withAttributes writes the SET even when the list is empty (31 00).
  if (e.withAttributes) Cat(c, AttributeSetV2(e.attributes, "a key"));
  if (e.publicId) der::Put(c, kOctetString, Two(*e.publicId));
  return der::Tlv(kSequence, c);
}

// Shared by certificates, data objects and 3DES keys. The attribute SET is written in every case,
// empty or not.
Bytes EncodeFileEntryV2(const GdoFileEntry& e) {
  Bytes c;
  PutAidPath(c, e.aid, e.path);
  Cat(c, der::Octet(kInteger, e.usage));
  der::Put(c, kOctetString, Two(e.id));
  Cat(c, AttributeSetV2(e.attributes, "an object"));
  return der::Tlv(kSequence, c);
}

// In each list the typed entries come first, followed by that list's raw entries, copied unchanged
// in the order given. All five lists are written in the fixed order PINs, keys, certificates,
// data, 3DES, including any list that is empty.
Bytes EncodeGdoV2(const GdoSpec& s) {
  if (s.aid.empty()) throw std::invalid_argument("the directory needs the application's AID");
  RequireText(s.label, "the token label");
  if (s.label.size() > kMaxTokenLabel) throw GdoLimitError("the token label is longer than 32 bytes");
  std::vector<Bytes> pins, keys, certs, data, des3;
  for (const auto& e : s.pins) pins.push_back(EncodePinEntryV2(e));
  for (const auto& e : s.rawPinEntries) pins.push_back(e);
  for (const auto& e : s.keys) keys.push_back(EncodeKeyEntryV2(e));
  for (const auto& e : s.rawKeyEntries) keys.push_back(e);
  for (const auto& e : s.certs) certs.push_back(EncodeFileEntryV2(e));
  for (const auto& e : s.rawCertEntries) certs.push_back(e);
  for (const auto& e : s.data) data.push_back(EncodeFileEntryV2(e));
  for (const auto& e : s.rawDataEntries) data.push_back(e);
  for (const auto& e : s.des3) des3.push_back(EncodeFileEntryV2(e));
  for (const auto& e : s.rawDes3Entries) des3.push_back(e);
  // The content opens with the version INTEGER 2 (02 01 02), followed by the AID and label under
  // the PrintableString tag.
  Bytes c = der::Octet(kInteger, 2);
  der::Put(c, kPrintableString, s.aid);
  der::Put(c, kPrintableString, TextBytes(s.label));
  Cat(c, ListV2(s.pinList, pins));
  Cat(c, ListV2(s.keyList, keys));
  Cat(c, ListV2(s.certList, certs));
  Cat(c, ListV2(s.dataList, data));
  Cat(c, ListV2(s.des3List, des3));
  Bytes out = der::Tlv(kSequence, c);
  CheckTotal(out);
  return out;
}

// Everything version 1 cannot hold is rejected before any encoding starts. A kind with no entries
// gets neither a location item nor a section.
Bytes EncodeGdoV1(const GdoSpec& s) {
  if (!s.des3.empty()) throw std::invalid_argument("a version-1 directory has no list of 3DES keys");
  if (!s.rawPinEntries.empty() || !s.rawKeyEntries.empty() || !s.rawCertEntries.empty() ||
      !s.rawDataEntries.empty() || !s.rawDes3Entries.empty())
    throw std::invalid_argument("raw entries are written only into version-2 directories");
  std::vector<Bytes> pins, keys, certs, data;
  for (const auto& e : s.pins) pins.push_back(PinEntryV1(e));
  for (const auto& e : s.keys) keys.push_back(KeyEntryV1(e));
  for (const auto& e : s.certs) certs.push_back(CertEntryV1(e));
  for (const auto& e : s.data) data.push_back(DataEntryV1(e));

  // Token information: the locations of the certificate, key, data and PIN
  // lists, then the token's attributes.
  Bytes info;
  // Locations appear in the order certificates, keys, data, PINs, while the sections below follow
  // PINs, keys, certificates, data. Each location carries its own list's entry count.
  if (!certs.empty()) PutItem(info, 0x13, Location(s.certList, certs.size()));
  if (!keys.empty()) PutItem(info, 0x12, Location(s.keyList, keys.size()));
  if (!data.empty()) PutItem(info, 0x14, Location(s.dataList, data.size()));
  if (!pins.empty()) PutItem(info, 0x10, Location(s.pinList, pins.size()));
  if (!s.tokenAttributes.empty()) Cat(info, AttributeItemV1(s.tokenAttributes, "the token"));

  Bytes c;
  // The token information comes first, as item 11 wrapping its own SEQUENCE.
  PutItem(c, 0x11, der::Tlv(kSequence, info));
  if (!pins.empty()) PutItem(c, 0x10, Section(pins));
  if (!keys.empty()) PutItem(c, 0x12, Section(keys));
  if (!certs.empty()) PutItem(c, 0x13, Section(certs));
  if (!data.empty()) PutItem(c, 0x14, Section(data));
  Bytes out = der::Tlv(kSequence, c);
  CheckTotal(out);
  return out;
}

Bytes CompressWrapped(std::span<const uint8_t> data) {
  // compressBound gives the worst-case output size. compress then lowers n to the actual length,
  // and the buffer is shrunk to that length.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  Bytes z(n);
  if (compress(z.data(), &n, data.data(), static_cast<uLong>(data.size())) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  z.resize(n);
  return der::Tlv(kSequence, z);
}

// The total limit is checked on the uncompressed encoding in both forms. For the compressed form,
// that same uncompressed size must also stay within the tighter kMaxCompressedDirectoryBytes.
Bytes DirectoryFileContent(const Bytes& encoding, bool compressed) {
  CheckTotal(encoding);
  if (!compressed) return encoding;
  if (encoding.size() > kMaxCompressedDirectoryBytes)
    throw GdoLimitError("the directory takes " + std::to_string(encoding.size()) +
                        " bytes; a compressed directory inflates into at most " +
                        std::to_string(kMaxCompressedDirectoryBytes));
  return CompressWrapped(encoding);
}

}  // namespace vexa::vcard
