#include "objects/objs_store.h"

#include <vector>

#include "objects/object_backend.h"
#include "vexa/kernel/status.h"
#include "vexa/platform/no_destructor.h"

namespace vexa::kernel::objects {

Collection<CObj>& Objs() {
  // Never destroyed (monitoring threads may still drop objects at process
  // stop), and kept in the library's own storage so an unload frees it.
  static vexa::NoDestructor<Collection<CObj>> s_objs;
  return *s_objs;
}

long AddObj(ObjPtr obj, DWORD handle) {
  return AddUnderHandle(Objs(), std::move(obj), handle) ? 0 : CObjDefs::ERR_INVALID_PARAMETER;
}

ObjPtr RemoveObj(DWORD handle) { return Objs().Remove(handle); }
ObjPtr FindObj(DWORD handle) { return Objs().Get(handle); }

std::size_t RemoveAllObjs(DWORD hSlot) { return RemoveSlotObjects(Objs(), hSlot); }

std::size_t CertsCount() {
  return Objs().Count([](const CObj& o) { return o.Type() == TYPE_CERTIFICATE; });
}
std::size_t DataCount() {
  return Objs().Count([](const CObj& o) { return o.Type() == TYPE_DATA; });
}

void BackupAllObjs(BackupMap& map, DWORD hSlot) { BackupSlotObjects(Objs(), map, hSlot); }

namespace {

// Whether the freshly loaded obj is the backed-up one of key b. Takes only the
// objects' field locks (leaves), one at a time, so it may run with the token's
// slot lock held.
bool Pairs(CObj& obj, const PairKey& n, const PairKey& b) {
  if (!CObj::SamePair(n, b)) return false;
  if (!b.contents) return true;
  // The backup had read the contents: the new object must find the same ones.
  auto backend = GetObjectBackend();
  if (!backend) return false;
  const FileKind kind = obj.Type() == TYPE_DATA ? FileKind::Data : FileKind::Certificate;
  ObjectPlace place;
  {
    Hold<PlainLock> f(obj.m_fields);  // guards the location copied
    place = ObjectPlace{obj.m_hS, obj.m_dwSerializer, obj.m_AID, obj.m_path, obj.m_ID};
  }
  Bytes now;
  const long r = backend->WithCard(obj.m_hS, [&] { return backend->ReadFile(kind, place, now); });
  if (r != 0 || now != *b.contents) return false;
  Hold<PlainLock> f(obj.m_fields);  // guards the cached contents
  obj.m_contents = std::move(now);
  return true;
}

}  // namespace

std::size_t RestoreObjs(BackupMap& map, DWORD hSlot, bool sameCard) {
  return RestoreSlotHandles(
      Objs(), map, hSlot, sameCard, [](const CObj& o) { return o.Key(); }, Pairs, [](CObj&, const CObj&) {});
}

}  // namespace vexa::kernel::objects
