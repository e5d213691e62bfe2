// The card directory (GDO) as the personalisation writes it: a small DER
// writer of its own, the version-2 layout (a SEQUENCE with version, AID, label
// and five object lists), the older version-1 layout (keyed items
// 30 L { 06 01 key, 04 L value } in sections), the attribute blobs and the
// compressed file form 30 L { zlib stream }.
//
// Attribute keys are the four bytes of a PKCS#11 attribute type, least
// significant first (CKA_LABEL = 03 00 00 00).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexa/vcard/card_os.h"

namespace vexa::vcard {

// Limits the engine reads directories with.
constexpr size_t kMaxDirectoryBytes = 10000;            // any directory
constexpr size_t kMaxCompressedDirectoryBytes = 4096;   // uncompressed size of a compressed one
constexpr size_t kMaxAttributeBytes = 1000;              // one object's attribute SET
constexpr size_t kMaxTokenLabel = 32;
constexpr size_t kDirectoryFileSlack = 5;                // the engine keeps 5 bytes of the file free

// A directory or one of its parts does not fit the limits above.
class GdoLimitError : public std::length_error {
 public:
  using std::length_error::length_error;
};

namespace der {
// Definite length, minimal form (short below 128, else 8n and n bytes).
void PutLength(Bytes& out, size_t n);
void Put(Bytes& out, uint8_t tag, std::span<const uint8_t> content);
Bytes Tlv(uint8_t tag, std::span<const uint8_t> content);
Bytes Text(uint8_t tag, const std::string& s);
Bytes Octet(uint8_t tag, uint8_t v);
}  // namespace der

// PKCS#11 attribute types used in the directories.
namespace attr {
constexpr uint32_t kClass = 0x000, kToken = 0x001, kPrivate = 0x002, kLabel = 0x003, kApplication = 0x010,
                   kValue = 0x011, kCertificateType = 0x080, kIssuer = 0x081, kSerialNumber = 0x082,
                   kSubject = 0x101, kId = 0x102, kSensitive = 0x103, kModifiable = 0x170;
}  // namespace attr

struct GdoAttribute {
  Bytes key;    // 4 bytes, little-endian attribute type
  Bytes value;
};
using GdoAttributes = std::vector<GdoAttribute>;
Bytes AttributeKey(uint32_t type);
void AddAttribute(GdoAttributes& a, uint32_t type, std::span<const uint8_t> value);
void AddAttribute(GdoAttributes& a, uint32_t type, const std::string& text);

// The run of attribute elements 30 L { 06 Lk key, 04 Lv value }.
Bytes AttributeElements(const GdoAttributes& a);

struct GdoPinEntry {
  Bytes aid, path;
  bool initialised = true;
  std::string label;       // "PIN", "PUK", ...
  uint8_t id = 0;          // PIN reference
  bool bio = false;
  uint8_t minLength = 4, maxLength = 8;
  bool secureAuth = false;
  std::string protectedBy;  // label of the unblocking PIN
  GdoAttributes attributes;
};

struct GdoKeyEntry {
  Bytes aid, path;                 // path: the key's DF
  std::optional<uint8_t> se;       // absent: none (0x40)
  uint8_t keyType = 4;
  uint8_t algorithm = 0x12;
  uint8_t usage = 3;
  uint32_t bits = 1024;
  uint8_t dsi = 0;
  std::string secureAuthLabel;
  bool secureAuthUnnamed = false;  // the secure-auth field written empty (the token's PIN guards)
  std::optional<uint8_t> privateId;
  std::optional<uint16_t> publicId;
  uint8_t state = 2;               // version 1 only
  bool withAttributes = true;      // false: an entry without attributes (version 2)
  GdoAttributes attributes;
};

// Certificates, data objects and 3DES keys.
struct GdoFileEntry {
  Bytes aid, path;
  uint8_t usage = 3;               // usage, or the access class of a data object
  uint16_t id = 0;                 // file (or 3DES DF) identifier
  uint8_t state = 2;               // version-1 certificates: 1 free, 2 in use
  std::string label;               // version-1 data entries (item 39)
  std::string securityLabel;       // version-1 data entries (item 40)
  GdoAttributes attributes;
};

struct GdoLocation {
  Bytes aid, path;
};

struct GdoSpec {
  Bytes aid;                        // the application the directory describes
  std::string label;                // token label (version 2)
  GdoLocation pinList, keyList, certList, dataList, des3List;
  std::vector<GdoPinEntry> pins;
  std::vector<GdoKeyEntry> keys;
  std::vector<GdoFileEntry> certs, data, des3;
  GdoAttributes tokenAttributes;    // version 1: the token-information store
  // Raw entries appended to a list as they are (entries of kinds the engine
  // keeps without reading), each a complete element.
  std::vector<Bytes> rawPinEntries, rawKeyEntries, rawCertEntries, rawDataEntries, rawDes3Entries;
};

// The version-2 directory encoding. Throws GdoLimitError when it, or an
// object's attributes, exceed the limits; std::invalid_argument for fields that
// cannot be written (empty label, 3DES keys in version 1, ...).
Bytes EncodeGdoV2(const GdoSpec& spec);
Bytes EncodeGdoV1(const GdoSpec& spec);

// Entry encodings, exposed for tests.
Bytes EncodePinEntryV2(const GdoPinEntry& e);
Bytes EncodeKeyEntryV2(const GdoKeyEntry& e);
Bytes EncodeFileEntryV2(const GdoFileEntry& e);
Bytes Item(uint8_t key, std::span<const uint8_t> value);  // 30 L { 06 01 key, 04 L value }

// zlib (RFC 1950) at the default level, wrapped as 30 L { stream }.
Bytes CompressWrapped(std::span<const uint8_t> data);

// What the directory file holds: the encoding, or its compressed form. Checks
// the limits for the form (GdoLimitError).
Bytes DirectoryFileContent(const Bytes& encoding, bool compressed);

}  // namespace vexa::vcard
