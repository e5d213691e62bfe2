// The card directory in memory.
//
// Version 2 (decoded through the ASN.1 library's CGDO): the header (version,
// AID, label) and five lists, each with its AID and path and its entries in card
// order. Every entry keeps the octets it was read with; an entry turned into an
// engine object is bound to that object's key, the others stay as read and are
// written back unchanged in their place.
//
// Version 1 (the engine's own encoder): the five sections 0x10 security,
// 0x11 token information, 0x12 RSA keys, 0x13 certificates, 0x14 data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "directory/attributes.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel::directory {

using Bytes = std::vector<BYTE>;

// The lists in the order their locations are read: security, RSA keys, data,
// certificates, 3DES keys.
enum class ListKind : int { Security = 0, Rsa = 1, Data = 2, Cert = 3, Des3 = 4 };
inline constexpr int kListCount = 5;
const char* ListName(ListKind k) noexcept;

// A PIN entry.
struct SecEntry {
  std::optional<Bytes> aid, path;
  bool init = true;  // absent on the card means initialised
  Bytes label;
  BYTE id = 0;
  bool bioPin = false;
  BYTE minLen = 0, maxLen = 0;
  bool secAuth = false;
  std::optional<Bytes> protectedBy;
  Bytes attributes;  // the blob (attributes SET content); empty: none
  bool operator==(const SecEntry&) const = default;
};

// An RSA key pair entry.
struct RsaEntry {
  std::optional<Bytes> aid, path;
  BYTE se = 0x40;  // 0x40: none (not written)
  BYTE keyType = 0, keyAlgo = 0, keyUsage = 0;
  DWORD keySize = 1024;  // 1024: not written
  BYTE dsi = 0;          // 0: not written
  std::optional<Bytes> secAuth;
  BYTE prvId = 0;        // 0: not written
  bool hasAttributes = false;
  Bytes attributes;
  std::optional<std::array<BYTE, 2>> pubId;
  bool operator==(const RsaEntry&) const = default;
};

// A certificate, data object or 3DES key entry (usage is the access class of a
// data object).
struct FileEntry {
  std::optional<Bytes> aid, path;
  BYTE usage = 0;
  std::array<BYTE, 2> id{};
  Bytes attributes;
  bool operator==(const FileEntry&) const = default;
};

using TypedEntry = std::variant<SecEntry, RsaEntry, FileEntry>;

// Entry codecs (whole entry elements, tag 0x30). Decoding fails (nothing) when
// the library cannot parse the entry or a required field is missing.
std::optional<SecEntry> DecodeSecEntry(std::span<const BYTE> element);
std::optional<RsaEntry> DecodeRsaEntry(std::span<const BYTE> element);
std::optional<FileEntry> DecodeFileEntry(ListKind kind, std::span<const BYTE> element);
// Encodings; false when the library refuses a field (e.g. a label too long).
bool EncodeEntry(const TypedEntry& entry, ListKind kind, Bytes& element);

// One entry of a version-2 list: its octets and, when it was turned into an
// engine object, that object's key (0: kept as read).
struct ListEntry {
  Bytes element;
  uint32_t objectKey = 0;
  // The entry as loaded: a save that gets the same entry back for the object
  // writes element unchanged.
  std::optional<TypedEntry> loaded;
};

struct DirList {
  std::optional<Bytes> aid, path;
  std::vector<ListEntry> entries;
};

struct DirectoryV2 {
  BYTE version = 2;
  Bytes aid;
  Bytes label;
  std::array<DirList, kListCount> lists;  // indexed by ListKind
  DirList& List(ListKind k) { return lists[static_cast<int>(k)]; }
  const DirList& List(ListKind k) const { return lists[static_cast<int>(k)]; }
};

enum class DecodeResult { Ok, NotDirectory, NotVersion2, Malformed };

// Parses a version-2 directory. NotDirectory: no CGDO; NotVersion2: a CGDO of
// another version; Malformed: a list's entries cannot be walked.
DecodeResult DecodeV2(std::span<const BYTE> encoding, DirectoryV2& out);
// Encodes the directory; false when the library refuses it.
bool EncodeV2(const DirectoryV2& dir, Bytes& encoding);

// ---- Version 1 ----

inline constexpr BYTE kSecSecurity = 0x10, kSecTokenInfo = 0x11, kSecRsa = 0x12, kSecCert = 0x13,
                      kSecData = 0x14;

struct DirectoryV1 {
  // Each section's element (31 L { entries }) as kept; nothing when absent.
  // Indexed by key - 0x10.
  std::array<std::optional<Bytes>, 5> sections;
  std::optional<Bytes>& Section(BYTE key) { return sections[key - 0x10]; }
  const std::optional<Bytes>& Section(BYTE key) const { return sections[key - 0x10]; }
};

// The bytes must be a SEQUENCE (else ERR_SERIALIZE); sections are looked up by
// key. Returns 0 or a kernel code.
int32_t DecodeV1(std::span<const BYTE> encoding, DirectoryV1& out);
// 30 L { item 0x11, 0x10, 0x12, 0x13, 0x14 for each section present }.
Bytes EncodeV1(const DirectoryV1& dir);

// The entries (whole elements) of a section element; nothing when malformed.
std::optional<std::vector<Bytes>> SectionEntries(std::span<const BYTE> section);
// Replaces the entry at 1-based index; ERR_INVALID_PARAMETER past the end or
// for index 0, ERR_NO_OBJ_FOUND when the section is absent.
int32_t ReplaceSectionEntry(DirectoryV1& dir, BYTE key, DWORD index, std::span<const BYTE> entry);
// The identification of a data entry: values of items 0x41, 0x3B and 0x36.
Bytes DataEntryKey(std::span<const BYTE> entry);
// Replaces the data entry so identified, or appends it (creating the section).
int32_t SaveDataEntry(DirectoryV1& dir, std::span<const BYTE> key, std::span<const BYTE> entry);
// Removes the data entries so identified; the others are re-wrapped with 0x30;
// the section goes when empty. ERR_NO_OBJ_FOUND when none matched.
int32_t DeleteDataEntry(DirectoryV1& dir, std::span<const BYTE> key);

// Appends the entry at the end of the section (made when absent); index gets
// its 1-based position. ERR_INVALID_PARAMETER for an entry that is not one
// element, ERR_SERIALIZE for a section that cannot be walked.
int32_t AppendSectionEntry(DirectoryV1& dir, BYTE key, std::span<const BYTE> entry, DWORD& index);

// A certificate or data entry of a version-1 section, decoded. Items of an
// entry are looked up by key wherever they stand; written back in the order
// certificate 36 3B 3D 3F 41 20, data 36 3B 39 44 41 40 20.
struct FileEntryV1 {
  std::array<BYTE, 2> id{};             // 0x36
  std::optional<Bytes> path;            // 0x3B
  BYTE state = 0;                       // 0x3D (certificates)
  BYTE usage = 0;                       // 0x3F usage (certificates), 0x44 access class (data)
  std::optional<Bytes> aid;             // 0x41
  std::optional<Bytes> label;           // 0x39 (data)
  std::optional<Bytes> securityLabel;   // 0x40 (data)
  AttributeList attributes;             // 0x20; empty: not written
  bool operator==(const FileEntryV1&) const = default;
};
// Nothing when a required item is missing or malformed (the ID must be two
// octets, state, usage and access class one) or the attributes do not decode.
std::optional<FileEntryV1> DecodeCertEntryV1(std::span<const BYTE> entry);
std::optional<FileEntryV1> DecodeDataEntryV1(std::span<const BYTE> entry);
// The entry element 31 L { items }.
Bytes EncodeCertEntryV1(const FileEntryV1& e);
Bytes EncodeDataEntryV1(const FileEntryV1& e);
// The state item (0x3D) of an entry; nothing when absent or not one octet.
std::optional<BYTE> EntryStateV1(std::span<const BYTE> entry);

// The token-information section (its items, in its element 30 L { items }).
struct ListLocationV1 {
  std::optional<Bytes> path, aid, counter, counter2;  // counters as read
  bool operator==(const ListLocationV1&) const = default;
};
struct TokenInfoV1 {
  std::optional<ListLocationV1> cert, rsa, data, sec;
  std::optional<AttributeList> attributes;
  // Items of other keys, kept as read and written after the locations.
  std::vector<Bytes> other;
  bool operator==(const TokenInfoV1&) const = default;
};
// Reads the section's value; false when malformed.
bool ReadTokenInfo(std::span<const BYTE> section, TokenInfoV1& out);
// Locations in the order 0x13, 0x12, 0x14, 0x10 (each a SET of 0x3B path, 0x41
// AID, 0x42 and 0x46 counters), the other items, then the attribute item 0x20.
Bytes BuildTokenInfo(const TokenInfoV1& info);
// A counter's value (minimal big-endian bytes, at most 8).
uint64_t CounterValue(std::span<const BYTE> counter) noexcept;
Bytes CounterBytes(uint64_t value);
// The counter moved by delta (which may be negative): it stops at 0 and never
// wraps; unchanged (delta 0) it keeps its bytes as read.
Bytes MovedCounter(std::span<const BYTE> counter, int64_t delta);

}  // namespace vexa::kernel::directory
