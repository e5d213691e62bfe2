// The process-wide collection of certificates, data objects and 3DES keys
// (CObjs's map), the operations the token and the directory loader call on it,
// and the backup and restore of a slot's objects around a directory reload.
#pragma once

#include <map>
#include <memory>

#include "objects/collection.h"
#include "objects/object.h"

namespace vexa::kernel::objects {

using ObjPtr = std::shared_ptr<CObj>;

// The collection (its lock: see collection.h).
Collection<CObj>& Objs();

// Inserts obj under handle (its own handle when handle is 0). 0, or
// ERR_INVALID_PARAMETER when the handle is taken or obj is null.
long AddObj(ObjPtr obj, DWORD handle = 0);
// Takes the object out; null when absent.
ObjPtr RemoveObj(DWORD handle);
ObjPtr FindObj(DWORD handle);
// The object of handle when it is of type T (null otherwise).
template <class T>
std::shared_ptr<T> FindObjAs(DWORD handle) {
  return std::dynamic_pointer_cast<T>(FindObj(handle));
}
// Takes out every object of the slot (0: every object); their count.
std::size_t RemoveAllObjs(DWORD hSlot);
std::size_t CertsCount();
std::size_t DataCount();

// Objects of a slot kept across a reload, by handle.
using BackupMap = std::map<DWORD, ObjPtr>;
// Puts every object of the slot into map under its handle (they stay in the
// collection; the reload removes them with RemoveAllObjs).
void BackupAllObjs(BackupMap& map, DWORD hSlot);
// After the reload: each object now in the collection for the slot that is
// the same as a backed-up one takes the backed-up handle (certificates and
// data objects whose backup held contents also read theirs from the card and
// must match). With sameCard, every backed-up object left unpaired (session
// objects, objects the directory does not hold) goes back under its handle.
// The map keeps what was not restored. The number of handles kept.
std::size_t RestoreObjs(BackupMap& map, DWORD hSlot, bool sameCard);

}  // namespace vexa::kernel::objects
