// Version-1 RSA entries and the keys made from them.
#include "directory/tlv.h"
#include "keys/key_entries.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::keys {

namespace dir = vexa::kernel::directory;

namespace {

constexpr BYTE kId = 0x36, kSize = 0x3A, kPath = 0x3B, kAlgo = 0x3C, kState = 0x3D, kType = 0x3E, kUsage = 0x3F,
               kSecAuth = 0x40, kAid = 0x41, kPublic = 0x21, kDsi = 0x22;

Bytes MinimalBigEndian(DWORD v) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!out.empty() || (v >> shift) & 0xFF || shift == 0) out.push_back(static_cast<BYTE>(v >> shift));
  return out;
}

// The element of the item key among the entry's own items (the whole
// 30/31 L { 06 01 key, ... } element), as read.
std::optional<Bytes> ItemElement(std::span<const BYTE> entry, BYTE key) {
  const auto t = dir::ParseTlv(entry, 0);
  if (!t) return std::nullopt;
  const auto content = dir::ContentOf(entry, *t);
  const auto items = dir::SplitElements(content);
  if (!items) return std::nullopt;
  for (const auto& it : *items) {
    const auto el = dir::ElementOf(content, it);
    const auto inner = dir::SplitElements(dir::ContentOf(content, it));
    if (!inner || inner->empty()) continue;
    const auto& first = (*inner)[0];
    const auto c = dir::ContentOf(content, it);
    if (first.tag == 0x06 && first.length == 1 && dir::ContentOf(c, first)[0] == key)
      return Bytes(el.begin(), el.end());
  }
  return std::nullopt;
}

}  // namespace

std::optional<RsaEntryV1> DecodeRsaEntryV1(std::span<const BYTE> entry) {
  if (!dir::EntryElementV1(entry)) return std::nullopt;
  RsaEntryV1 e;
  const auto id = dir::ItemOctet(entry, kId);
  const auto size = dir::ItemValue(entry, kSize);
  const auto algo = dir::ItemOctet(entry, kAlgo), state = dir::ItemOctet(entry, kState),
             type = dir::ItemOctet(entry, kType), usage = dir::ItemOctet(entry, kUsage);
  if (!id || !size || size->empty() || size->size() > 4 || !algo || !state || !type || !usage) return std::nullopt;
  e.privateId = *id;
  e.bits = 0;
  for (BYTE b : *size) e.bits = (e.bits << 8) | b;
  e.path = dir::ItemValue(entry, kPath);
  e.aid = dir::ItemValue(entry, kAid);
  e.secAuth = dir::ItemValue(entry, kSecAuth);
  e.algo = *algo;
  e.state = *state;
  e.keyType = *type;
  e.usage = *usage;
  if (const auto pub = dir::ItemValue(entry, kPublic)) {
    const auto pubId = dir::FindItem(*pub, kId, 2);
    if (!pubId || pubId->size() != 2) return std::nullopt;
    e.pubId = std::array<BYTE, 2>{(*pubId)[0], (*pubId)[1]};
    e.pubPath = dir::ItemValue(*pub, kPath);
    if (dir::DecodeAttributesV1(*pub, e.pubAttributes) != dir::AttrResult::Ok) return std::nullopt;
  }
  e.dsiItem = ItemElement(entry, kDsi);
  if (dir::DecodeAttributesV1(entry, e.attributes) != dir::AttrResult::Ok) return std::nullopt;
  return e;
}

Bytes EncodeRsaEntryV1(const RsaEntryV1& e) {
  Bytes c;
  dir::AppendOctetItem(c, kId, e.privateId);
  dir::AppendItem(c, kSize, 0x04, MinimalBigEndian(e.bits));
  dir::AppendOptionalItem(c, kPath, e.path);
  dir::AppendOptionalItem(c, kAid, e.aid);
  dir::AppendOptionalItem(c, kSecAuth, e.secAuth);
  dir::AppendOctetItem(c, kAlgo, e.algo);
  dir::AppendOctetItem(c, kState, e.state);
  dir::AppendOctetItem(c, kType, e.keyType);
  dir::AppendOctetItem(c, kUsage, e.usage);
  if (e.pubId) {
    Bytes items;
    dir::AppendItem(items, kId, 0x04, *e.pubId);
    dir::AppendOptionalItem(items, kPath, e.pubPath);
    dir::AppendItem(c, kPublic, 0x04, dir::EncodeEntryV1(items, e.pubAttributes));
  }
  if (e.dsiItem) c.insert(c.end(), e.dsiItem->begin(), e.dsiItem->end());
  return dir::EncodeEntryV1(c, e.attributes);
}

namespace {

// What the key says of its entry now (before: the entry's other fields).
RsaEntryV1 EntryNow(const CPrivateObj& o, RsaEntryV1 e) {
  Hold<PlainLock> f(o.m_fields);  // the key's fields, copied
  e.privateId = o.m_bPrivateId;
  e.bits = o.m_dwModulusBits;
  e.path = o.m_path.empty() ? std::nullopt : std::optional<Bytes>(o.m_path);
  e.aid = o.m_AID.empty() ? std::nullopt : std::optional<Bytes>(o.m_AID);
  e.secAuth = o.m_bSecAuth ? o.m_secAuthLabel : std::nullopt;
  e.algo = o.m_bKeyAlgo;
  e.state = static_cast<BYTE>(o.m_dwState);
  e.keyType = o.m_bKeyType;
  e.usage = o.m_bUsage;
  if (o.m_ID != std::array<BYTE, 2>{})
    e.pubId = o.m_ID;
  else
    e.pubId.reset();
  e.pubAttributes.clear();
  for (const auto& a : o.m_pubAttrs) e.pubAttributes.emplace_back(a.key, a.value);
  e.attributes.clear();
  for (const auto& a : o.m_attrs) e.attributes.emplace_back(a.key, a.value);
  return e;
}

}  // namespace

PrivPtr KeyFromEntryV1(std::span<const BYTE> entry, DWORD index, DWORD hSlot, DWORD serializer) {
  if (index == 0 || index > 0xFF) return nullptr;  // a key keeps its position in one octet
  const auto e = DecodeRsaEntryV1(entry);
  if (!e) {
    Trace(4, "\tversion-1 RSA entry %u not loaded\n", static_cast<unsigned>(index));
    return nullptr;
  }
  auto o = std::make_shared<CPrivateObj>();
  o->m_hS = hSlot;
  o->m_bToken = TRUE;
  Hold<PlainLock> f(o->m_fields);  // the new key's fields
  o->m_dwSerializer = serializer;
  o->m_bV1Index = static_cast<BYTE>(index);
  o->m_bPrivateId = e->privateId;
  o->m_dwModulusBits = e->bits;
  if (e->path) o->m_path = *e->path;
  if (e->aid) o->m_AID = *e->aid;
  if (e->secAuth) {
    o->m_bSecAuth = true;
    o->m_secAuthLabel = *e->secAuth;
  }
  o->m_bKeyAlgo = e->algo;
  o->m_dwState = e->state;
  o->m_bKeyType = e->keyType;
  o->m_bUsage = e->usage;
  if (e->pubId) o->m_ID = *e->pubId;
  for (const auto& [k, v] : e->pubAttributes) o->m_pubAttrs.Append(k, v);
  for (const auto& [k, v] : e->attributes) o->m_attrs.Append(k, v);
  return o;
}

Bytes EntryV1FromKey(const CPrivateObj& o, std::span<const BYTE> before) {
  const auto read = DecodeRsaEntryV1(before);
  const RsaEntryV1 now = EntryNow(o, read.value_or(RsaEntryV1{}));
  if (read && *read == now) return Bytes(before.begin(), before.end());
  return EncodeRsaEntryV1(now);
}

}  // namespace vexa::kernel::keys
