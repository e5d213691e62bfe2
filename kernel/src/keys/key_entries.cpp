/*
 * Converts between the RSA entries of a version-2 card directory and private key objects.
 * KeyFromEntry builds a token key, not yet in the collection, from a loaded entry. EntryFromKey
 * rebuilds an entry from a key, starting from the loaded entry so that fields the key still holds
 * unchanged come back as read. KeysToSave picks the keys a directory save must write. Each
 * function touches a key's members only under that key's m_fields lock. An AID or path the entry
 * leaves out means the RSA list's location, in both directions.
 */
#include "keys/key_entries.h"

#include <algorithm>

#include "directory/attributes.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::keys {

namespace dir = vexa::kernel::directory;

PrivPtr KeyFromEntry(const dir::RsaEntry& e, DWORD hSlot, DWORD serializer, RsaListLocation list) {
  const bool hasPrivate = e.prvId != 0;
  const bool hasPublic = e.pubId.has_value();
  // An entry with neither a private ID nor a public ID names no key part, so no key is made.
  if (!hasPrivate && !hasPublic) return nullptr;
  dir::AttributeList attrs;
  // The attributes are decoded before the object is made, so an unreadable entry allocates
  // nothing.
  if (e.hasAttributes && !e.attributes.empty() && dir::DecodeAttributesV2(e.attributes, attrs) != dir::AttrResult::Ok) {
    Trace(4, "\tRSA entry with unreadable attributes kept as read\n");
    return nullptr;
  }
  auto o = std::make_shared<CPrivateObj>();
  o->m_hS = hSlot;
  o->m_bToken = TRUE;
  Hold<PlainLock> f(o->m_fields);  // the new key's fields
  o->m_dwSerializer = serializer;
  if (e.aid)
    o->m_AID = *e.aid;
  else
    o->m_AID.assign(list.aid.begin(), list.aid.end());
  if (e.path)
    o->m_path = *e.path;
  else
    o->m_path.assign(list.path.begin(), list.path.end());
  o->m_bSE = e.se;
  o->m_bKeyType = e.keyType;
  o->m_bKeyAlgo = e.keyAlgo;
  o->m_bUsage = e.keyUsage;
  o->m_dwModulusBits = e.keySize;
  o->m_bDSI = e.dsi;
  // The card puts the DigestInfo of that index in front of a bare hash itself.
  if (e.dsi != 0) o->m_dsiList[e.dsi] = DsiEntry{o->m_path, e.pubId.value_or(std::array<BYTE, 2>{}), e.dsi};
  if (e.secAuth) {
    o->m_bSecAuth = true;
    o->m_secAuthLabel = *e.secAuth;
  }
  o->m_bPrivateId = e.prvId;
  if (e.pubId) o->m_ID = *e.pubId;
  for (const auto& [k, v] : attrs) o->m_attrs.Append(k, v);
  // Only the case with both parts missing was refused above, so one of these three states always
  // applies.
  o->m_dwState = hasPrivate && hasPublic ? KEY_STATE_PAIR : hasPrivate ? KEY_STATE_PRIVATE : KEY_STATE_PUBLIC;
  return o;
}

namespace {

// The value of a location field in the entry: absent when the key has none,
// or has the list's and the loaded entry did not name it.
std::optional<Bytes> LocationField(const Bytes& own, std::span<const BYTE> list, const std::optional<Bytes>& before) {
  // Example: own equals the list's AID and the loaded entry had no AID, so the field stays out. If
  // the loaded entry named it, it is written again.
  if (own.empty()) return std::nullopt;
  const bool listDefault = std::equal(own.begin(), own.end(), list.begin(), list.end());
  if (listDefault && !before) return std::nullopt;
  return own;
}

}  // namespace

dir::RsaEntry EntryFromKey(const CPrivateObj& o, const std::optional<dir::RsaEntry>& before, RsaListLocation list) {
  // Starting from the loaded entry keeps every field this function does not set, as it was read.
  dir::RsaEntry e = before.value_or(dir::RsaEntry{});
  Hold<PlainLock> f(o.m_fields);  // the key's fields, copied
  e.aid = LocationField(o.m_AID, list.aid, before ? before->aid : std::nullopt);
  e.path = LocationField(o.m_path, list.path, before ? before->path : std::nullopt);
  e.se = o.m_bSE;
  e.keyType = o.m_bKeyType;
  e.keyAlgo = o.m_bKeyAlgo;
  e.keyUsage = o.m_bUsage;
  e.keySize = o.m_dwModulusBits;
  e.dsi = o.m_bDSI;
  if (o.m_bSecAuth && o.m_secAuthLabel)
    e.secAuth = *o.m_secAuthLabel;
  else
    e.secAuth.reset();
  e.prvId = CPrivateObj::HasPrivate(o.m_dwState) ? o.m_bPrivateId : 0;
  // A zero m_ID leaves pubId as the loaded entry had it.
  if (CPrivateObj::HasPublic(o.m_dwState) || o.m_dwState == KEY_STATE_PRIVATE) {
    if (o.m_ID != std::array<BYTE, 2>{}) e.pubId = o.m_ID;
  } else {
    e.pubId.reset();
  }
  // The attributes as read stay in the form they were read in.
  dir::AttributeList now;
  for (const auto& a : o.m_attrs) now.emplace_back(a.key, a.value);
  dir::AttributeList then;
  // The attributes count as the same when both are empty, or when the loaded bytes decode to
  // exactly the current list.
  const bool same = before && ((before->attributes.empty() && now.empty()) ||
                                (!before->attributes.empty() &&
                                 dir::DecodeAttributesV2(before->attributes, then) == dir::AttrResult::Ok && then == now));
  // When they are the same, the loaded bytes from the copy above stay, so a different encoding
  // never causes a rewrite.
  if (!same) {
    e.hasAttributes = !now.empty();
    e.attributes = now.empty() ? Bytes{} : dir::EncodeAttributesV2(now);
  }
  return e;
}

std::vector<std::pair<DWORD, PrivPtr>> KeysToSave(DWORD hSlot, DWORD serializer, bool destroyed) {
  std::vector<std::pair<DWORD, PrivPtr>> out;
  for (auto& [h, o] : PrivObjs().Snapshot()) {
    if (o->m_hS != hSlot || !o->m_bToken) continue;
    Hold<PlainLock> f(o->m_fields);  // the key's directory and state, read
    // A serializer of 0 is accepted: the key is not yet tied to any directory.
    if (o->m_dwSerializer != serializer && o->m_dwSerializer != 0) continue;
    // New keys have nothing on the card yet. Destroyed keys are included only when destroyed is
    // set.
    if (o->m_dwState == KEY_STATE_NEW || (o->m_dwState == KEY_STATE_DESTROYED && !destroyed)) continue;
    out.emplace_back(h, o);
  }
  return out;
}

}  // namespace vexa::kernel::keys
