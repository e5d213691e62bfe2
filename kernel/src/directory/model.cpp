/*
 * Converts directory entries and whole directories between their byte encodings and plain structs.
 * Version 2 goes through the GDO object classes: decoding reads each field with a size-then-fill
 * getter, and encoding sets fields and then serialises the object the same two-call way. Version 1
 * works on raw TLV: the directory is a SEQUENCE of items keyed by section number, and each section
 * is a SET or SEQUENCE of entry elements. Helpers replace, append, save and delete entries, and
 * read and rebuild the token-info section and its counters. Failures come back as CObjDefs codes,
 * false or an empty optional.
 */
#include "directory/model.h"

#include <algorithm>

#include "directory/tlv.h"
#include "vexa/asn1/gdo.h"
#include "vexa/asn1/gdoentries.h"
#include "vexa/kernel/asn1.h"
#include "vexa/kernel/status.h"

namespace vexa::kernel::directory {

// Any value outside the listed kinds, such as a cast integer, gives "?".
const char* ListName(ListKind k) noexcept {
  switch (k) {
    case ListKind::Security: return "security";
    case ListKind::Rsa: return "RSA keys";
    case ListKind::Data: return "data";
    case ListKind::Cert: return "certificates";
    case ListKind::Des3: return "3DES keys";
  }
  return "?";
}

namespace {

// Reads a (buffer|null, &length) getter.
template <class G>
std::optional<Bytes> GetBytes(G get) {
  // The first call, with a null buffer, asks for the size, and the second fills the buffer. A zero
  // size skips the second call and gives an empty vector. Any non-zero status from either call
  // gives nullopt, which callers treat as a missing field. The final resize keeps only the length
  // the second call reports.
  DWORD n = 0;
  if (get(nullptr, &n) != 0) return std::nullopt;
  Bytes b(n);
  if (n != 0 && get(b.data(), &n) != 0) return std::nullopt;
  b.resize(n);
  return b;
}

#define VEXA_GETB(obj, m) GetBytes([&](BYTE* p, DWORD* n) { return (obj).m(p, n); })

// An absent value counts as success without calling the setter. A present value must be accepted
// with status 0.
bool SetOpt(const std::optional<Bytes>& v, auto set) { return !v || set(v->data(), static_cast<DWORD>(v->size())) == 0; }

// Serialises obj by first asking for the size with a null buffer, then encoding into a buffer of
// that size.
template <class E>
bool ElementOfObj(const E& obj, Bytes& out) {
  DWORD size = 0;
  if (obj.EncodeObjectToData(nullptr, &size) != 0) return false;
  out.resize(size);
  if (obj.EncodeObjectToData(out.data(), &size) != 0) return false;
  out.resize(size);
  return true;
}

}  // namespace

// AID and path are optional, as are protectedBy and the attributes (empty when missing). Label,
// ID, minimum and maximum length are required, and any of them missing rejects the entry.
std::optional<SecEntry> DecodeSecEntry(std::span<const BYTE> element) {
  CSecObject o;
  if (element.empty() || o.CreateByEncodedData(element.data(), static_cast<DWORD>(element.size())) != 0 ||
      !o.IsComplete())
    return std::nullopt;
  SecEntry e;
  e.aid = VEXA_GETB(o, GetAID);
  e.path = VEXA_GETB(o, GetPath);
  int flag = 0;
  // A missing init field counts as initialised. EncodeSec writes init only when it is false, so
  // both directions agree.
  e.init = o.GetInit(&flag) != 0 || flag != 0;
  auto label = VEXA_GETB(o, GetLabel);
  if (!label || o.GetID(&e.id) != 0 || o.GetMinLen(&e.minLen) != 0 || o.GetMaxLen(&e.maxLen) != 0)
    return std::nullopt;
  e.label = std::move(*label);
  // The BioPIN and secAuth flags are true only when their field is present and non-zero.
  e.bioPin = o.GetBioPIN(&flag) == 0 && flag != 0;
  e.secAuth = o.GetSecAuth(&flag) == 0 && flag != 0;
  e.protectedBy = VEXA_GETB(o, GetProtectedBy);
  if (auto a = VEXA_GETB(o, GetPrvAttributes)) e.attributes = std::move(*a);
  return e;
}

// Key type, algorithm and usage are required. The other fields fall back to defaults: SE 0x40, key
// size 1024, DSI 0 and private ID 0. EncodeRsa leaves out exactly those values, so a default
// survives a round trip as an absent field. hasAttributes records whether attributes were present
// at all.
std::optional<RsaEntry> DecodeRsaEntry(std::span<const BYTE> element) {
  CRsaObject o;
  if (element.empty() || o.CreateByEncodedData(element.data(), static_cast<DWORD>(element.size())) != 0 ||
      !o.IsComplete())
    return std::nullopt;
  RsaEntry e;
  e.aid = VEXA_GETB(o, GetAID);
  e.path = VEXA_GETB(o, GetPath);
  if (o.GetSE(&e.se) != 0) e.se = 0x40;
  if (o.GetKeyType(&e.keyType) != 0 || o.GetKeyAlgo(&e.keyAlgo) != 0 || o.GetKeyUsage(&e.keyUsage) != 0)
    return std::nullopt;
  if (o.GetKeySize(&e.keySize) != 0) e.keySize = 1024;
  if (o.GetDSI(&e.dsi) != 0) e.dsi = 0;
  e.secAuth = VEXA_GETB(o, GetSecAuth);
  if (o.GetPrvID(&e.prvId) != 0) e.prvId = 0;
  if (auto a = VEXA_GETB(o, GetPrvAttributes)) {
    e.hasAttributes = true;
    e.attributes = std::move(*a);
  }
  std::array<BYTE, 2> pub{};
  // The public ID is set only when the getter succeeds.
  if (o.GetPubID(pub.data()) == 0) e.pubId = pub;
  return e;
}

namespace {

// Data objects keep their usage under the access field, while the other file kinds use the usage
// field. The ID and attributes are both required here, unlike the optional AID and path.
template <class O>
std::optional<FileEntry> DecodeFile(std::span<const BYTE> element, bool access) {
  O o;
  if (element.empty() || o.CreateByEncodedData(element.data(), static_cast<DWORD>(element.size())) != 0 ||
      !o.IsComplete())
    return std::nullopt;
  FileEntry e;
  e.aid = VEXA_GETB(o, GetAID);
  e.path = VEXA_GETB(o, GetPath);
  DWORD r = 0;
  if constexpr (std::is_same_v<O, CDataObject>) {
    r = o.GetAccess(&e.usage);
  } else {
    r = o.GetUsage(&e.usage);
  }
  (void)access;
  if (r != 0 || o.GetID(e.id.data()) != 0) return std::nullopt;
  auto a = VEXA_GETB(o, GetAttributes);
  if (!a) return std::nullopt;
  e.attributes = std::move(*a);
  return e;
}

// Mirrors DecodeFile: the optional AID and path are set only when present, and usage goes to the
// access field for data objects. Attributes are always written, even when empty.
template <class O>
bool EncodeFile(const FileEntry& e, Bytes& out) {
  O o;
  if (!SetOpt(e.aid, [&](const BYTE* p, DWORD n) { return o.SetAID(p, n); })) return false;
  if (!SetOpt(e.path, [&](const BYTE* p, DWORD n) { return o.SetPath(p, n); })) return false;
  DWORD r = 0;
  if constexpr (std::is_same_v<O, CDataObject>) {
    r = o.SetAccess(e.usage);
  } else {
    r = o.SetUsage(e.usage);
  }
  if (r != 0 || o.SetID(e.id.data()) != 0) return false;
  if (o.SetAttributes(e.attributes.data(), static_cast<DWORD>(e.attributes.size())) != 0) return false;
  return ElementOfObj(o, out);
}

// Fields equal to their decoded default are not written: init only when false, the BioPIN and
// secAuth flags only when true, and attributes only when non-empty.
bool EncodeSec(const SecEntry& e, Bytes& out) {
  CSecObject o;
  if (!SetOpt(e.aid, [&](const BYTE* p, DWORD n) { return o.SetAID(p, n); })) return false;
  if (!SetOpt(e.path, [&](const BYTE* p, DWORD n) { return o.SetPath(p, n); })) return false;
  if (!e.init && o.SetInit(0) != 0) return false;
  if (o.SetLabel(e.label.data(), static_cast<DWORD>(e.label.size())) != 0 || o.SetID(e.id) != 0) return false;
  if (e.bioPin && o.SetBioPIN(1) != 0) return false;
  if (o.SetMinLen(e.minLen) != 0 || o.SetMaxLen(e.maxLen) != 0) return false;
  if (e.secAuth && o.SetSecAuth(1) != 0) return false;
  if (!SetOpt(e.protectedBy, [&](const BYTE* p, DWORD n) { return o.SetProtectedBy(p, n); })) return false;
  if (!e.attributes.empty() &&
      o.SetPrvAttributes(e.attributes.data(), static_cast<DWORD>(e.attributes.size())) != 0)
    return false;
  return ElementOfObj(o, out);
}

bool EncodeRsa(const RsaEntry& e, Bytes& out) {
  CRsaObject o;
  if (!SetOpt(e.aid, [&](const BYTE* p, DWORD n) { return o.SetAID(p, n); })) return false;
  if (!SetOpt(e.path, [&](const BYTE* p, DWORD n) { return o.SetPath(p, n); })) return false;
  if (e.se != 0x40 && o.SetSE(e.se) != 0) return false;
  if (o.SetKeyType(e.keyType) != 0 || o.SetKeyAlgo(e.keyAlgo) != 0 || o.SetKeyUsage(e.keyUsage) != 0)
    return false;
  // A key size of 0 is also left out, so after decoding both 0 and 1024 read as 1024.
  if (e.keySize != 0 && e.keySize != 1024 && o.SetKeySize(e.keySize) != 0) return false;
  if (e.dsi != 0 && o.SetDSI(e.dsi) != 0) return false;
  if (!SetOpt(e.secAuth, [&](const BYTE* p, DWORD n) { return o.SetSecAuth(p, n); })) return false;
  if (e.prvId != 0 && o.SetPrvID(e.prvId) != 0) return false;
  // Unlike EncodeSec, the private attributes are set even when empty.
  if (o.SetPrvAttributes(e.attributes.data(), static_cast<DWORD>(e.attributes.size())) != 0) return false;
  if (e.pubId && o.SetPubID(e.pubId->data()) != 0) return false;
  return ElementOfObj(o, out);
}

}  // namespace

// Security and RSA entries have their own decoders, so those kinds give nullopt here.
std::optional<FileEntry> DecodeFileEntry(ListKind kind, std::span<const BYTE> element) {
  switch (kind) {
    case ListKind::Cert: return DecodeFile<CCertObject>(element, false);
    case ListKind::Data: return DecodeFile<CDataObject>(element, true);
    case ListKind::Des3: return DecodeFile<CDes3Object>(element, false);
    default: return std::nullopt;
  }
}

// The entry's alternative must match kind: a SecEntry is encoded only for Security and an RsaEntry
// only for Rsa. Any other entry is read as a FileEntry, and for a kind without a file encoder the
// result is false.
bool EncodeEntry(const TypedEntry& entry, ListKind kind, Bytes& element) {
  if (const auto* s = std::get_if<SecEntry>(&entry)) return kind == ListKind::Security && EncodeSec(*s, element);
  if (const auto* r = std::get_if<RsaEntry>(&entry)) return kind == ListKind::Rsa && EncodeRsa(*r, element);
  const auto& f = std::get<FileEntry>(entry);
  switch (kind) {
    case ListKind::Cert: return EncodeFile<CCertObject>(f, element);
    case ListKind::Data: return EncodeFile<CDataObject>(f, element);
    case ListKind::Des3: return EncodeFile<CDes3Object>(f, element);
    default: return false;
  }
}

namespace {

// The list's AID and path are optional. Entries are fetched with the count-then-fill pattern, and
// each object is serialised back into its element bytes.
bool DecodeList(const CGDOObjects& l, DirList& out) {
  out.aid = VEXA_GETB(l, GetAID);
  out.path = VEXA_GETB(l, GetPath);
  DWORD count = 0;
  if (l.GetObjectA(nullptr, &count) != 0) return false;
  std::vector<CAsn1Obj> arr(count);
  if (count != 0 && l.GetObjectA(arr.data(), &count) != 0) return false;
  out.entries.clear();
  out.entries.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    ListEntry e;
    if (!ElementOfObj(arr[i], e.element)) return false;
    out.entries.push_back(std::move(e));
  }
  return true;
}

// The lists in the directory's field order.
constexpr ListKind kGdoOrder[kListCount] = {ListKind::Security, ListKind::Rsa, ListKind::Cert, ListKind::Data,
                                            ListKind::Des3};

}  // namespace

// An empty input, or one too long for a DWORD length, is not a directory. Neither is one that
// fails to parse or has no version. Any version other than 2 gives NotVersion2, which is distinct
// from Malformed. out is replaced only when every field and all five lists decode.
DecodeResult DecodeV2(std::span<const BYTE> encoding, DirectoryV2& out) {
  if (encoding.empty() || encoding.size() > 0xFFFFFFFFu) return DecodeResult::NotDirectory;
  CGDO g;
  if (g.CreateByEncodedData(encoding.data(), static_cast<DWORD>(encoding.size())) != 0)
    return DecodeResult::NotDirectory;
  BYTE v = 0;
  if (g.GetVersion(&v) != 0) return DecodeResult::NotDirectory;
  if (v != CGDO::VERSION_2) return DecodeResult::NotVersion2;
  DirectoryV2 d;
  d.version = v;
  auto aid = VEXA_GETB(g, GetAID);
  auto label = VEXA_GETB(g, GetLabel);
  if (!aid || !label) return DecodeResult::Malformed;
  d.aid = std::move(*aid);
  d.label = std::move(*label);
  for (const ListKind k : kGdoOrder) {
    CGDOObjects l;
    DWORD r = 0;
    switch (k) {
      case ListKind::Security: r = g.GetSecurityObject(&l); break;
      case ListKind::Rsa: r = g.GetRSAObject(&l); break;
      case ListKind::Cert: r = g.GetCertificateObject(&l); break;
      case ListKind::Data: r = g.GetDataObject(&l); break;
      case ListKind::Des3: r = g.GetDes3Object(&l); break;
    }
    // Each of the five lists must be present and readable, and any failure makes the whole
    // directory Malformed.
    if (r != 0 || !DecodeList(l, d.List(k))) return DecodeResult::Malformed;
  }
  out = std::move(d);
  return DecodeResult::Ok;
}

bool EncodeV2(const DirectoryV2& dir, Bytes& encoding) {
  CGDO g;
  if (g.SetVersion(dir.version) != 0 || g.SetAID(dir.aid.data(), static_cast<DWORD>(dir.aid.size())) != 0 ||
      g.SetLabel(dir.label.data(), static_cast<DWORD>(dir.label.size())) != 0)
    return false;
  for (const ListKind k : kGdoOrder) {
    const DirList& src = dir.List(k);
    CGDOObjects l;
    // The list setters take an octet-sized length, so an AID or path longer than 255 octets fails
    // instead of being cut short.
    if (src.aid && (src.aid->size() > 255 || l.SetAID(src.aid->data(), static_cast<BYTE>(src.aid->size())) != 0))
      return false;
    if (src.path &&
        (src.path->size() > 255 || l.SetPath(src.path->data(), static_cast<BYTE>(src.path->size())) != 0))
      return false;
    for (const auto& e : src.entries) {
      CAsn1Obj o;
      o.SetTag(0x30);
      // Each stored element is parsed back into an object before being added, so an entry that
      // does not parse fails the whole encoding.
      if (o.CreateByEncodedData(e.element.data(), static_cast<DWORD>(e.element.size())) != 0) return false;
      if (l.SetObject(&o, 0) != 0) return false;
    }
    // This closing call follows the last entry, including for a list with no entries.
    if (l.SetObject(nullptr, 1) != 0) return false;
    DWORD r = 0;
    switch (k) {
      case ListKind::Security: r = g.SetSecurityObject(&l); break;
      case ListKind::Rsa: r = g.SetRSAObject(&l); break;
      case ListKind::Cert: r = g.SetCertificateObject(&l); break;
      case ListKind::Data: r = g.SetDataObject(&l); break;
      case ListKind::Des3: r = g.SetDes3Object(&l); break;
    }
    if (r != 0) return false;
  }
  return ElementOfObj(g, encoding);
}

// ---- Version 1 ----

int32_t DecodeV1(std::span<const BYTE> encoding, DirectoryV1& out) {
  // Only the leading SEQUENCE is used, and bytes after it are ignored. Each key from kSecSecurity
  // through kSecData is looked up, and a missing item leaves that section absent.
  const auto t = ParseTlv(encoding, 0);
  if (!t || t->tag != 0x30) return CObjDefs::ERR_SERIALIZE;
  const auto dirElem = ElementOf(encoding, *t);
  DirectoryV1 d;
  for (BYTE key = kSecSecurity; key <= kSecData; ++key) {
    const auto v = FindItem(dirElem, key);
    if (v) d.Section(key) = Bytes(v->begin(), v->end());
  }
  out = std::move(d);
  return 0;
}

Bytes EncodeV1(const DirectoryV1& dir) {
  CAsn1 inner;
  // Each present section becomes SEQUENCE { OID key, OCTET STRING section }. inner has no pending
  // tag, so the items are joined raw in this key order.
  for (const BYTE key : {kSecTokenInfo, kSecSecurity, kSecRsa, kSecCert, kSecData}) {
    const auto& s = dir.Section(key);
    if (!s) continue;
    CAsn1 item;
    item.InitTag(CAsn1::SEQUENCE);
    const BYTE k[1] = {key};
    const BYTE_STREAM ks(k, 1);
    const BYTE_STREAM vs(*s);
    item.InsertValue(&ks, CAsn1::OCTET_STRING, &vs);
    inner.InsertValue(&item);
  }
  // The special case is needed because wrapping an empty inner would drop out's pending tag and
  // leave no bytes at all. A directory with no sections is therefore written as an empty SEQUENCE.
  if (inner.IsEmpty() != 0) return Bytes{0x30, 0x00};
  CAsn1 out;
  out.InitTag(CAsn1::SEQUENCE);
  out.InsertValue(&inner);
  return out.GetStream().Data;
}

// The section and each of its entries must be a SET or SEQUENCE. Entries are returned whole,
// headers included, and an empty section gives an empty list.
std::optional<std::vector<Bytes>> SectionEntries(std::span<const BYTE> section) {
  const auto t = ParseTlv(section, 0);
  if (!t || (t->tag != 0x31 && t->tag != 0x30)) return std::nullopt;
  const auto content = ContentOf(section, *t);
  const auto elems = SplitElements(content);
  if (!elems) return std::nullopt;
  std::vector<Bytes> out;
  out.reserve(elems->size());
  for (const auto& e : *elems) {
    if (e.tag != 0x31 && e.tag != 0x30) return std::nullopt;
    const auto el = ElementOf(content, e);
    out.emplace_back(el.begin(), el.end());
  }
  return out;
}

namespace {

Bytes BuildSection(BYTE tag, const std::vector<Bytes>& entries) {
  Bytes content;
  for (const auto& e : entries) content.insert(content.end(), e.begin(), e.end());
  Bytes out;
  AppendElement(out, tag, content);
  return out;
}

// The entries of a section to change and the section's own tag; a section not
// there yet has none and becomes a SET. False when the section is unreadable.
bool OpenSection(const std::optional<Bytes>& s, std::vector<Bytes>& entries, BYTE& tag) {
  // An absent section leaves entries empty and tag at the caller's default. Both callers pass
  // 0x31, so a new section becomes a SET.
  if (!s) return true;
  auto e = SectionEntries(*s);
  if (!e) return false;
  entries = std::move(*e);
  // The section keeps its own tag byte when it is rebuilt.
  tag = (*s)[0];
  return true;
}

// The entry must be exactly one SET or SEQUENCE with nothing after it.
bool EntryIsElement(std::span<const BYTE> entry) {
  const auto t = ParseTlv(entry, 0);
  return t && (t->tag == 0x30 || t->tag == 0x31) && t->End() == entry.size();
}

}  // namespace

// index counts from 1: index 1 replaces the first entry, and 0 or anything past the count is
// invalid. The section is rebuilt under its original tag.
int32_t ReplaceSectionEntry(DirectoryV1& dir, BYTE key, DWORD index, std::span<const BYTE> entry) {
  if (key < kSecSecurity || key > kSecData || !EntryIsElement(entry)) return CObjDefs::ERR_INVALID_PARAMETER;
  auto& s = dir.Section(key);
  if (!s) return CObjDefs::ERR_NO_OBJ_FOUND;
  auto entries = SectionEntries(*s);
  if (!entries) return CObjDefs::ERR_SERIALIZE;
  if (index == 0 || index > entries->size()) return CObjDefs::ERR_INVALID_PARAMETER;
  (*entries)[index - 1].assign(entry.begin(), entry.end());
  s = BuildSection((*s)[0], *entries);
  return 0;
}

// The values of the items 0x41, 0x3B and 0x36 (the AID, path and ID item keys below) are joined in
// that order. A missing item adds nothing, so an entry with none of them has an empty key.
Bytes DataEntryKey(std::span<const BYTE> entry) {
  Bytes key;
  for (const BYTE k : {BYTE{0x41}, BYTE{0x3B}, BYTE{0x36}}) {
    if (const auto v = FindItem(entry, k)) key.insert(key.end(), v->begin(), v->end());
  }
  return key;
}

// The first entry with an equal key is replaced, and with no match the entry is appended. A
// section not yet present is created as a SET.
int32_t SaveDataEntry(DirectoryV1& dir, std::span<const BYTE> key, std::span<const BYTE> entry) {
  if (!EntryIsElement(entry)) return CObjDefs::ERR_INVALID_PARAMETER;
  auto& s = dir.Section(kSecData);
  std::vector<Bytes> entries;
  BYTE tag = 0x31;
  if (!OpenSection(s, entries, tag)) return CObjDefs::ERR_SERIALIZE;
  bool replaced = false;
  for (auto& e : entries) {
    const Bytes k = DataEntryKey(e);
    if (std::equal(k.begin(), k.end(), key.begin(), key.end())) {
      e.assign(entry.begin(), entry.end());
      replaced = true;
      break;
    }
  }
  if (!replaced) entries.emplace_back(entry.begin(), entry.end());
  s = BuildSection(tag, entries);
  return 0;
}

// Every entry with an equal key is removed, not just the first. With no match the directory is
// left unchanged and ERR_NO_OBJ_FOUND is returned. Deleting the last entry removes the section
// itself rather than leaving an empty one.
int32_t DeleteDataEntry(DirectoryV1& dir, std::span<const BYTE> key) {
  auto& s = dir.Section(kSecData);
  if (!s) return CObjDefs::ERR_NO_OBJ_FOUND;
  auto entries = SectionEntries(*s);
  if (!entries) return CObjDefs::ERR_SERIALIZE;
  std::vector<Bytes> kept;
  for (auto& e : *entries) {
    const Bytes k = DataEntryKey(e);
    if (std::equal(k.begin(), k.end(), key.begin(), key.end())) continue;
    e[0] = 0x30;  // entries kept across a deletion are re-wrapped as SEQUENCEs
    kept.push_back(std::move(e));
  }
  if (kept.size() == entries->size()) return CObjDefs::ERR_NO_OBJ_FOUND;
  if (kept.empty()) {
    s.reset();
  } else {
    s = BuildSection((*s)[0], kept);
  }
  return 0;
}

int32_t AppendSectionEntry(DirectoryV1& dir, BYTE key, std::span<const BYTE> entry, DWORD& index) {
  if (key < kSecSecurity || key > kSecData || !EntryIsElement(entry)) return CObjDefs::ERR_INVALID_PARAMETER;
  auto& s = dir.Section(key);
  std::vector<Bytes> entries;
  BYTE tag = 0x31;
  if (!OpenSection(s, entries, tag)) return CObjDefs::ERR_SERIALIZE;
  entries.emplace_back(entry.begin(), entry.end());
  s = BuildSection(tag, entries);
  // The returned index is the new entry's 1-based position, the same numbering ReplaceSectionEntry
  // takes.
  index = static_cast<DWORD>(entries.size());
  return 0;
}

namespace {

constexpr BYTE kItemId = 0x36, kItemLabel = 0x39, kItemPath = 0x3B, kItemState = 0x3D, kItemUsage = 0x3F,
               kItemSecLabel = 0x40, kItemAid = 0x41, kItemAccess = 0x44;

// The attribute item among the items of buf (depth: 1 for a run of items, 2
// for an entry element): its SET of attribute elements. No item: Ok.
AttrResult AttributeItem(std::span<const BYTE> buf, int depth, AttributeList& out) {
  // depth tells FindItem how deep the items lie. The item's value must be exactly one SET, whose
  // content is merged into out by DecodeAttributesV2.
  const auto v = FindItem(buf, kAttributeItemKey, depth);
  if (!v) return AttrResult::Ok;
  const auto set = ParseTlv(*v, 0);
  if (!set || set->tag != 0x31 || set->End() != v->size()) return AttrResult::Malformed;
  return DecodeAttributesV2(ContentOf(*v, *set), out);
}

// What both kinds share: the entry must be one SET or SEQUENCE of items, with
// a two-octet ID and attributes that decode.
bool DecodeCommonV1(std::span<const BYTE> entry, FileEntryV1& e) {
  // The ID item must hold exactly two octets. Path and AID are optional, and attributes that fail
  // to decode reject the whole entry.
  if (!EntryElementV1(entry)) return false;
  const auto id = FindItem(entry, kItemId, 2);
  if (!id || id->size() != 2) return false;
  e.id = {(*id)[0], (*id)[1]};
  e.path = ItemValue(entry, kItemPath);
  e.aid = ItemValue(entry, kItemAid);
  return AttributeItem(entry, 2, e.attributes) == AttrResult::Ok;
}

}  // namespace

// State and usage are required for a certificate entry.
std::optional<FileEntryV1> DecodeCertEntryV1(std::span<const BYTE> entry) {
  FileEntryV1 e;
  if (!DecodeCommonV1(entry, e)) return std::nullopt;
  const auto state = ItemOctet(entry, kItemState);
  const auto usage = ItemOctet(entry, kItemUsage);
  if (!state || !usage) return std::nullopt;
  e.state = *state;
  e.usage = *usage;
  return e;
}

// For data entries the access item is required and is stored in usage. Label and security label
// are optional.
std::optional<FileEntryV1> DecodeDataEntryV1(std::span<const BYTE> entry) {
  FileEntryV1 e;
  if (!DecodeCommonV1(entry, e)) return std::nullopt;
  const auto access = ItemOctet(entry, kItemAccess);
  if (!access) return std::nullopt;
  e.usage = *access;
  e.label = ItemValue(entry, kItemLabel);
  e.securityLabel = ItemValue(entry, kItemSecLabel);
  return e;
}

// Items are written in a fixed order: ID, path, state, usage, AID, then the attributes item when
// there are attributes. Absent optional items are left out.
Bytes EncodeCertEntryV1(const FileEntryV1& e) {
  Bytes c;
  AppendItem(c, kItemId, 0x04, e.id);
  AppendOptionalItem(c, kItemPath, e.path);
  AppendOctetItem(c, kItemState, e.state);
  AppendOctetItem(c, kItemUsage, e.usage);
  AppendOptionalItem(c, kItemAid, e.aid);
  return EncodeEntryV1(c, e.attributes);
}

// The data entry order is ID, path, label, access, AID, then security label, followed by any
// attributes item.
Bytes EncodeDataEntryV1(const FileEntryV1& e) {
  Bytes c;
  AppendItem(c, kItemId, 0x04, e.id);
  AppendOptionalItem(c, kItemPath, e.path);
  AppendOptionalItem(c, kItemLabel, e.label);
  AppendOctetItem(c, kItemAccess, e.usage);
  AppendOptionalItem(c, kItemAid, e.aid);
  AppendOptionalItem(c, kItemSecLabel, e.securityLabel);
  return EncodeEntryV1(c, e.attributes);
}

std::optional<BYTE> EntryStateV1(std::span<const BYTE> entry) { return ItemOctet(entry, kItemState); }

namespace {

constexpr BYTE kLocPath = 0x3B, kLocAid = 0x41, kLocCounter = 0x42, kLocCounter2 = 0x46;
struct LocKey {
  BYTE key;
  std::optional<ListLocationV1> TokenInfoV1::*member;
};
// Maps each location item key to its TokenInfoV1 member. The array's order is also the order in
// which BuildTokenInfo writes the items: cert, rsa, data, sec.
constexpr LocKey kLocations[] = {{0x13, &TokenInfoV1::cert},
                                 {0x12, &TokenInfoV1::rsa},
                                 {0x14, &TokenInfoV1::data},
                                 {0x10, &TokenInfoV1::sec}};

}  // namespace

// The first pass keeps, byte for byte, every element that is not a location or attribute item, so
// BuildTokenInfo can write it back. The second pass decodes each location item's SET, whose path,
// AID and counters are each optional. The attributes must decode if their item is present. out is
// replaced only when all of this succeeds.
bool ReadTokenInfo(std::span<const BYTE> section, TokenInfoV1& out) {
  const auto t = ParseTlv(section, 0);
  if (!t || (t->tag != 0x30 && t->tag != 0x31)) return false;
  const auto items = ContentOf(section, *t);
  const auto elems = SplitElements(items);
  if (!elems) return false;
  TokenInfoV1 info;
  for (const auto& e : *elems) {
    // Items of keys this engine does not read stay as they are.
    bool known = false;
    if (e.tag == 0x30 || e.tag == 0x31) {
      const auto c = ContentOf(items, e);
      const auto k = ParseTlv(c, 0);
      // An item is recognised only when its first child is a one-octet OID whose value is a known
      // key.
      if (k && k->tag == 0x06 && k->length == 1) {
        const BYTE key = c[k->content];
        known = key == kAttributeItemKey;
        for (const auto& lk : kLocations) known = known || key == lk.key;
      }
    }
    if (!known) {
      const auto el = ElementOf(items, e);
      info.other.emplace_back(el.begin(), el.end());
    }
  }
  for (const auto& lk : kLocations) {
    const auto v = FindItem(items, lk.key, 1);
    if (!v) continue;
    const auto set = ParseTlv(*v, 0);
    if (!set || set->tag != 0x31) return false;
    const auto c = ContentOf(*v, *set);
    ListLocationV1 loc;
    loc.path = ItemValue(c, kLocPath);
    loc.aid = ItemValue(c, kLocAid);
    loc.counter = ItemValue(c, kLocCounter);
    loc.counter2 = ItemValue(c, kLocCounter2);
    info.*lk.member = std::move(loc);
  }
  if (FindItem(items, kAttributeItemKey, 1)) {
    AttributeList attrs;
    if (AttributeItem(items, 1, attrs) != AttrResult::Ok) return false;
    info.attributes = std::move(attrs);
  }
  out = std::move(info);
  return true;
}

// Rebuilds the section in this order: locations in kLocations order, then the preserved unknown
// items, then the attributes item. Items read in another order come out reordered. The result is
// always a SEQUENCE, even when the section read was a SET.
Bytes BuildTokenInfo(const TokenInfoV1& info) {
  Bytes items;
  for (const auto& lk : kLocations) {
    const auto& loc = info.*lk.member;
    if (!loc) continue;
    Bytes c;
    if (loc->path) AppendItem(c, kLocPath, 0x04, *loc->path);
    if (loc->aid) AppendItem(c, kLocAid, 0x04, *loc->aid);
    if (loc->counter) AppendItem(c, kLocCounter, 0x04, *loc->counter);
    if (loc->counter2) AppendItem(c, kLocCounter2, 0x04, *loc->counter2);
    Bytes set;
    AppendElement(set, 0x31, c);
    AppendItem(items, lk.key, 0x04, set);
  }
  for (const auto& o : info.other) items.insert(items.end(), o.begin(), o.end());
  if (info.attributes) {
    const Bytes a = EncodeAttributesV1(*info.attributes);
    items.insert(items.end(), a.begin(), a.end());
  }
  Bytes out;
  AppendElement(out, 0x30, items);
  return out;
}

// Reads the counter as a big-endian number, using only the last eight octets of a longer one. For
// example, {0x01, 0x02} gives 258, and an empty counter gives 0.
uint64_t CounterValue(std::span<const BYTE> counter) noexcept {
  uint64_t v = 0;
  for (const BYTE b : counter.size() > 8 ? counter.last(8) : counter) v = (v << 8) | b;
  return v;
}

// Writes the shortest big-endian form, never fewer than one octet: 0 gives {0x00} and 258 gives
// {0x01, 0x02}.
Bytes CounterBytes(uint64_t value) {
  Bytes out;
  do {
    out.insert(out.begin(), static_cast<BYTE>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  return out;
}

}  // namespace vexa::kernel::directory

namespace vexa::kernel::directory {

// A zero move returns the octets unchanged, leading zeros included. Any other move re-encodes in
// the shortest form and stops at 0 or UINT64_MAX. For example, {0x00, 0x05} moved by -7 gives
// {0x00}, and {0xFF} moved by +1 gives {0x01, 0x00}.
Bytes MovedCounter(std::span<const BYTE> counter, int64_t delta) {
  if (delta == 0) return Bytes(counter.begin(), counter.end());
  const uint64_t v = CounterValue(counter);
  if (delta < 0) {
    // For delta -3 this computes -(-2) + 1 = 3.
    const uint64_t down = static_cast<uint64_t>(-(delta + 1)) + 1;  // no overflow at INT64_MIN
    return CounterBytes(v > down ? v - down : 0);
  }
  const uint64_t up = static_cast<uint64_t>(delta);
  return CounterBytes(v > UINT64_MAX - up ? UINT64_MAX : v + up);
}

}  // namespace vexa::kernel::directory
