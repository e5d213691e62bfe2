// Security entries to PIN objects and back.
#include "security/security_entries.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "directory/attributes.h"
#include "directory/tlv.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::security {
namespace {

namespace dir = vexa::kernel::directory;

// A PIN made from an entry: the entry as read, so that an unchanged PIN gives
// it back unchanged.
struct EntryRecord {
  // The weak reference means a record does not keep a removed PIN alive. Remember purges expired
  // records, and the lookups skip them.
  std::weak_ptr<CSecurityObj> object;
  // This is the directory the entry came from. SnapshotSecurity and ForgetSecurityEntries select
  // records by it.
  uint32_t serializer = 0;
  // Exactly one of v2 and v1 is set per record. CurrentEntryV1 and RememberEntryV1 skip records
  // without v1, and SnapshotSecurity skips those without v2.
  std::optional<dir::SecEntry> v2;   // version 2: as read
  Bytes v1Element;                   // version 1: as read or last written
  // This is the decoded form of v1Element. CurrentEntryV1 compares it with the object's fields to
  // decide whether the stored bytes can be written back unchanged.
  std::optional<SecEntryV1> v1;
};

struct Table {
  // guards the records and the key counter (a leaf)
  std::mutex mu;
  std::map<uint32_t, EntryRecord> records;
  // Keys start at 1 because 0 is the load functions' answer for an entry that was not loaded.
  uint32_t nextKey = 1;
};

Table& T() {
  static vexa::NoDestructor<Table> t;  // library storage: an unload frees it
  return *t;
}

uint32_t Remember(EntryRecord rec) {
  std::lock_guard<std::mutex> l(T().mu);  // the records: a new one
  // Purging on each insertion keeps the table to the records of PINs still alive plus the new one.
  std::erase_if(T().records, [](const auto& e) { return e.second.object.expired(); });  // PINs gone
  const uint32_t key = T().nextKey++;
  // For example, after key 0xFFFFFFFF is handed out, the counter becomes 0 and is set to 1. A key
  // reused later overwrites the record stored under it.
  if (T().nextKey == 0) T().nextKey = 1;  // 0 means "kept as read"
  T().records[key] = std::move(rec);
  return key;
}

// Whether the slot already has a secure-authentication PIN.
bool HasSecAuth(DWORD hSlot) {
  for (const auto& [h, o] : SecObjs().Snapshot()) {
    // Only PINs of the same slot count, so each slot may hold its own secure-authentication PIN.
    if (o->m_hS != hSlot) continue;
    Hold<PlainLock> f(o->m_fields);  // the flag, read
    if (o->m_bSecAuth) return true;
  }
  return false;
}

// Puts a new PIN object into the collection and tells the token about a
// secure-authentication PIN. False when it cannot be added.
bool Enter(const SecPtr& o, const SecurityLoadContext& ctx, bool secAuth, BYTE id) {
  if (AddSecurityObj(o) != 0) return false;
  // The token learns the reference only after the object is in the collection. With a null token
  // the PIN still loads.
  if (secAuth && ctx.token != nullptr) ctx.token->SetSecAuthRef(id);
  return true;
}

// These item tags are shared by DecodeSecEntryV1 and EncodeSecEntryV1, so a decoded entry
// re-encodes with the same items.
constexpr BYTE kItemId = 0x36, kItemMin = 0x37, kItemMax = 0x38, kItemLabel = 0x39, kItemPath = 0x3B,
               kItemAid = 0x41, kItemProtectedBy = 0x45;

std::string Text(const Bytes& b) {
  // A label is text up to its first zero.
  std::string s(b.begin(), b.end());
  // For example, bytes 'A','B',0,'C' give "AB", and bytes with no zero give the whole text.
  if (const auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

// A field as read stays in its form when the object's value is the same.
void Keep(std::optional<Bytes>& field, const std::optional<Bytes>& now) {
  // Equal values, absent or present, leave the field alone. Any difference, including absent
  // versus present-but-empty, replaces it.
  if (field == now) return;
  field = now;
}

}  // namespace

uint32_t LoadSecurityEntry(const dir::SecEntry& e, const SecurityLoadContext& ctx) {
  // Slot 0 loads nothing and answers 0.
  if (ctx.hSlot == 0) return 0;
  dir::AttributeList attrs;
  // Empty attribute bytes are not decoded and give a PIN without attributes.
  if (!e.attributes.empty() && dir::DecodeAttributesV2(e.attributes, attrs) != dir::AttrResult::Ok) {
    Trace(4, "\tsecurity entry with unreadable attributes kept as read\n");
    return 0;
  }
  // Only the first secure-authentication PIN of a slot is loaded. A later one answers 0, like an
  // unreadable entry.
  if (e.secAuth && HasSecAuth(ctx.hSlot)) {
    Trace(3, "\ta second secure-authentication PIN is not loaded\n");
    return 0;
  }
  auto o = std::make_shared<CSecurityObj>();
  o->m_hS = ctx.hSlot;
  {
    Hold<PlainLock> f(o->m_fields);  // the new PIN's fields
    o->m_dwSerializer = ctx.serializerId;
    o->m_bVersion2 = true;
    // These are the security list's AID and path, which TargetOf selects for version 2 instead of
    // the PIN's own.
    o->m_listAid = ctx.listAid;
    o->m_listPath = ctx.listPath;
    o->m_bInit = e.init;
    o->m_bID = e.id;
    o->m_bBio = e.bioPin;
    o->m_bMaxLen = e.maxLen;
    o->m_bMinLen = e.minLen;
    o->m_szLabel = Text(e.label);
    o->m_path = e.path;
    o->m_AID = e.aid;
    if (e.protectedBy) o->m_protectedBy = Text(*e.protectedBy);
    o->m_bSecAuth = e.secAuth;
    for (const auto& [k, v] : attrs) o->m_attrs.Append(k, v);
  }
  // If the collection refuses the object, no record is kept and the answer is 0.
  if (!Enter(o, ctx, e.secAuth, e.id)) return 0;
  EntryRecord rec;
  rec.object = o;
  rec.serializer = ctx.serializerId;
  // The whole entry is kept so that SnapshotSecurity starts from the form read and changes only
  // the fields that differ.
  rec.v2 = e;
  return Remember(std::move(rec));
}

std::optional<SecEntryV1> DecodeSecEntryV1(std::span<const BYTE> entry) {
  const auto t = dir::EntryElementV1(entry);
  if (!t) return std::nullopt;
  SecEntryV1 e;
  const auto id = dir::ItemOctet(entry, kItemId);
  const auto mn = dir::ItemOctet(entry, kItemMin);
  const auto mx = dir::ItemOctet(entry, kItemMax);
  auto label = dir::ItemValue(entry, kItemLabel);
  // The id, both lengths and the label are required. Path, AID and protectedBy stay absent when
  // their items are missing.
  if (!id || !mn || !mx || !label) return std::nullopt;
  e.id = *id;
  e.minLen = *mn;
  e.maxLen = *mx;
  e.label = std::move(*label);
  e.path = dir::ItemValue(entry, kItemPath);
  e.aid = dir::ItemValue(entry, kItemAid);
  e.protectedBy = dir::ItemValue(entry, kItemProtectedBy);
  // Attributes that do not decode make the whole entry unreadable.
  if (dir::DecodeAttributesV1(dir::ContentOf(entry, *t), e.attributes) != dir::AttrResult::Ok) return std::nullopt;
  return e;
}

Bytes EncodeSecEntryV1(const SecEntryV1& e) {
  Bytes c;
  dir::AppendOctetItem(c, kItemId, e.id);
  dir::AppendOctetItem(c, kItemMin, e.minLen);
  dir::AppendOctetItem(c, kItemMax, e.maxLen);
  dir::AppendItem(c, kItemLabel, 0x04, e.label);
  dir::AppendOptionalItem(c, kItemPath, e.path);
  dir::AppendOptionalItem(c, kItemAid, e.aid);
  dir::AppendOptionalItem(c, kItemProtectedBy, e.protectedBy);
  return dir::EncodeEntryV1(c, e.attributes);
}

uint32_t LoadSecurityEntryV1(DWORD index, std::span<const BYTE> entry, const SecurityLoadContext& ctx) {
  // For example, index 256 would not fit m_bV1Index and is refused, and index 0 also answers 0.
  if (ctx.hSlot == 0 || index == 0 || index > 0xFF) return 0;  // a PIN keeps its position in one octet
  const auto e = DecodeSecEntryV1(entry);
  if (!e) {
    Trace(4, "\tversion-1 security entry %u not loaded\n", static_cast<unsigned>(index));
    return 0;
  }
  auto o = std::make_shared<CSecurityObj>();
  o->m_hS = ctx.hSlot;
  {
    Hold<PlainLock> f(o->m_fields);  // the new PIN's fields
    o->m_dwSerializer = ctx.serializerId;
    // With version 2 false, TargetOf selects the PIN's own AID and path.
    o->m_bVersion2 = false;
    o->m_bV1Index = static_cast<BYTE>(index);
    o->m_bID = e->id;
    o->m_bMinLen = e->minLen;
    o->m_bMaxLen = e->maxLen;
    o->m_szLabel = Text(e->label);
    o->m_path = e->path;
    o->m_AID = e->aid;
    if (e->protectedBy) o->m_protectedBy = Text(*e->protectedBy);
    for (const auto& [k, v] : e->attributes) o->m_attrs.Append(k, v);
  }
  // Secure authentication is never read from a version-1 entry, so the token is not told of one
  // here.
  if (!Enter(o, ctx, false, e->id)) return 0;
  EntryRecord rec;
  rec.object = o;
  rec.serializer = ctx.serializerId;
  // The raw bytes are kept so that CurrentEntryV1 can give them back exactly when nothing changed.
  rec.v1Element.assign(entry.begin(), entry.end());
  rec.v1 = *e;
  return Remember(std::move(rec));
}

void SnapshotSecurity(uint32_t serializerId, DWORD hSlot, std::vector<dir::SavedObject>& out) {
  // This maps each live PIN of this serializer with a version-2 record to its key and its entry as
  // read.
  std::map<const CSecurityObj*, std::pair<uint32_t, dir::SecEntry>> known;
  {
    // The table lock is released before any field lock is taken below, so the mutex stays a leaf.
    std::lock_guard<std::mutex> l(T().mu);  // the records: this directory's PINs
    for (const auto& [key, r] : T().records)
      if (r.serializer == serializerId && r.v2)
        if (auto p = r.object.lock()) known[p.get()] = {key, *r.v2};
  }
  for (const auto& [h, o] : SecObjs().Snapshot()) {
    if (o->m_hS != hSlot) continue;
    auto it = known.find(o.get());
    if (it == known.end()) continue;  // not from this directory
    dir::SecEntry e = it->second.second;
    {
      Hold<PlainLock> f(o->m_fields);  // the PIN's fields, copied
      e.init = o->m_bInit;
      e.id = o->m_bID;
      e.bioPin = o->m_bBio;
      e.minLen = o->m_bMinLen;
      e.maxLen = o->m_bMaxLen;
      e.secAuth = o->m_bSecAuth;
      // The label is replaced only when its text differs, so trailing zeros in the read form
      // survive an unchanged save.
      if (Text(e.label) != o->m_szLabel) e.label.assign(o->m_szLabel.begin(), o->m_szLabel.end());
      Keep(e.aid, o->m_AID);
      Keep(e.path, o->m_path);
      const std::optional<Bytes> by =
          o->m_protectedBy ? std::optional<Bytes>(Bytes(o->m_protectedBy->begin(), o->m_protectedBy->end()))
                           : std::nullopt;
      // protectedBy keeps its read bytes only when both sides are present and equal as text.
      // Otherwise it takes the object's value, which may be absent.
      if (!e.protectedBy || !o->m_protectedBy || Text(*e.protectedBy) != *o->m_protectedBy) e.protectedBy = by;
      dir::AttributeList now;
      for (const auto& a : o->m_attrs) now.emplace_back(a.key, a.value);
      // Attributes as read stay in the form they were read in.
      dir::AttributeList before;
      // The attributes are re-encoded only when they changed: emptiness differs, the read bytes no
      // longer decode, or the decoded list differs. Unchanged attributes keep their original
      // encoding.
      if (e.attributes.empty() != now.empty() ||
          (!e.attributes.empty() &&
           (dir::DecodeAttributesV2(e.attributes, before) != dir::AttrResult::Ok || before != now)))
        e.attributes = now.empty() ? Bytes{} : dir::EncodeAttributesV2(now);
    }
    dir::SavedObject s;
    s.key = it->second.first;
    s.entry = std::move(e);
    out.push_back(std::move(s));
  }
}

bool CurrentEntryV1(const CSecurityObj& o, DWORD& index, Bytes& element) {
  std::optional<SecEntryV1> before;
  Bytes beforeElement;
  {
    std::lock_guard<std::mutex> l(T().mu);  // the records: this PIN's
    for (const auto& [key, r] : T().records) {
      if (!r.v1) continue;
      // A record matches by object address through its still-live weak pointer, so an expired
      // record never matches.
      if (auto p = r.object.lock(); p.get() == &o) {
        before = r.v1;
        beforeElement = r.v1Element;
        break;
      }
    }
  }
  // A PIN with no version-1 record, for example a version-2 PIN or one whose records were
  // forgotten, answers false.
  if (!before) return false;
  SecEntryV1 e = *before;
  {
    Hold<PlainLock> f(o.m_fields);  // the PIN's fields, copied
    index = o.m_bV1Index;
    e.id = o.m_bID;
    e.minLen = o.m_bMinLen;
    e.maxLen = o.m_bMaxLen;
    if (Text(e.label) != o.m_szLabel) e.label.assign(o.m_szLabel.begin(), o.m_szLabel.end());
    Keep(e.path, o.m_path);
    Keep(e.aid, o.m_AID);
    if (!e.protectedBy || !o.m_protectedBy || Text(*e.protectedBy) != *o.m_protectedBy)
      e.protectedBy = o.m_protectedBy ? std::optional<Bytes>(Bytes(o.m_protectedBy->begin(), o.m_protectedBy->end()))
                                      : std::nullopt;
    // The attributes are replaced whole by the object's, in the object's order.
    e.attributes.clear();
    for (const auto& a : o.m_attrs) e.attributes.emplace_back(a.key, a.value);
  }
  // An entry equal to the recorded one gives back the recorded bytes. Any difference re-encodes
  // the whole element.
  element = e == *before ? beforeElement : EncodeSecEntryV1(e);
  return true;
}

void RememberEntryV1(const CSecurityObj& o, std::span<const BYTE> element) {
  // An element that does not decode leaves the record as it was.
  const auto e = DecodeSecEntryV1(element);
  if (!e) return;
  std::lock_guard<std::mutex> l(T().mu);  // the records: this PIN's
  for (auto& [key, r] : T().records) {
    if (!r.v1) continue;
    if (auto p = r.object.lock(); p.get() == &o) {
      r.v1Element.assign(element.begin(), element.end());
      r.v1 = *e;
      return;
    }
  }
}

void ForgetSecurityEntries(uint32_t serializerId) {
  std::lock_guard<std::mutex> l(T().mu);  // the records of the serializer
  // This removes the records of every PIN from this directory, alive or not. Those PINs then drop
  // out of SnapshotSecurity, and CurrentEntryV1 answers false for them.
  std::erase_if(T().records, [&](const auto& e) { return e.second.serializer == serializerId; });
}

}  // namespace vexa::kernel::security
