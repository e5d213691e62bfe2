// The object store and the session hooks.
#include "store.h"

#include <algorithm>
#include <vector>

#include "../sessions.h"
#include "kernel_io.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::p11::obj {

Store& TheStore() {
  // Never destroyed, as the module state: the unload hook may still drop sessions.
  static NoDestructor<Store> store;
  return *store;
}

// Returns null for a handle that was never added or has been removed.
CCardObject* FindObject(CK_OBJECT_HANDLE h) {
  auto& objects = TheStore().objects;
  const auto it = objects.find(h);
  return it == objects.end() ? nullptr : it->second.get();
}

CK_OBJECT_HANDLE AddObject(std::unique_ptr<CCardObject> rec, SlotRecord& slot) {
  Store& s = TheStore();
  // Pre-increment, so the first handle is 1 and 0 is never handed out.
  const CK_OBJECT_HANDLE h = ++s.lastHandle;
  rec->handle = h;
  rec->slotIndex = slot.index;
  s.objects.emplace(h, std::move(rec));
  slot.objects.push_back(h);
  return h;
}

// Erasing a handle that is absent from the map or the lists does nothing; it is also taken out of
// every session's pending search results, so a search never hands out a dropped handle.
void RemoveObject(CK_OBJECT_HANDLE h, SlotRecord& slot) {
  TheStore().objects.erase(h);
  std::erase(slot.objects, h);
  for (auto& [session, list] : TheStore().results) std::erase(list, h);
}

// The private check comes first: a private token object in a read-only session with no user login
// gives CKR_USER_NOT_LOGGED_IN; a security officer login counts as not logged in.
CK_RV AccessRule(const SlotRecord& slot, const SessionRecord& session, const CCardObject& rec) {
  const bool user = slot.login == LoginState::kUser;
  if (rec.IsPrivate() && !user) return CKR_USER_NOT_LOGGED_IN;
  if (rec.IsToken() && !session.readWrite) return CKR_SESSION_READ_ONLY;
  return CKR_OK;
}

namespace {

// Drops the records of slot that pred selects.
template <class Pred>
void DropWhere(SlotRecord& slot, Pred pred) {
  // Handles are collected first because RemoveObject erases from slot.objects, which would break
  // the loop over it.
  std::vector<CK_OBJECT_HANDLE> gone;
  for (const CK_OBJECT_HANDLE h : slot.objects) {
    const CCardObject* rec = FindObject(h);
    // A listed handle without a record is dropped as well.
    if (rec == nullptr || pred(*rec)) gone.push_back(h);
  }
  for (const CK_OBJECT_HANDLE h : gone) RemoveObject(h, slot);
}

void SessionClosed(Module& m, SessionRecord& session) {
  TheStore().results.erase(session.handle);
  // A session whose slot index is out of range has no slot list to clean.
  if (session.slotIndex >= m.slots.size()) return;
  // Only this session's own session objects go; token objects stay.
  DropWhere(m.slots[session.slotIndex],
            [&](const CCardObject& r) { return !r.IsToken() && r.owner == session.handle; });
}

void SlotDropped(Module&, SlotRecord& slot) {
  DropWhere(slot, [](const CCardObject&) { return true; });
}

void LoggedOut(Module&, SlotRecord& slot) {
  DropWhere(slot, [](const CCardObject& r) { return r.IsPrivate(); });
}

CK_RV Reload(Call& call, SlotRecord& slot) { return SyncSlot(call, slot); }

}  // namespace

// eraseAll is not set here and stays as it was.
void InstallHooks() {
  ObjectHooks& hooks = Objects();
  hooks.sessionClosed = SessionClosed;
  hooks.slotDropped = SlotDropped;
  hooks.loggedOut = LoggedOut;
  hooks.reload = Reload;
}

namespace {
// The hooks are in place before any framed call can run.
[[maybe_unused]] const bool kInstalled = (InstallHooks(), true);
}  // namespace

}  // namespace vexa::p11::obj
