// The object store: every object record of the process by its handle, the
// search results of each session, the access rule, and the hooks through
// which sessions and logins tell the object side what changed.
//
// Everything here runs under the module's global lock (Module::Lock): the
// store has no lock of its own.
#pragma once

#include <p11-kit/pkcs11.h>

#include <deque>
#include <map>
#include <memory>

#include "../module_state.h"
#include "records.h"

namespace vexa::p11::obj {

struct Store {
  // The records by object handle.
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CCardObject>> objects;
  // Handles run 1, 2, 3 … and are never used again.
  CK_OBJECT_HANDLE lastHandle = 0;
  // The handles still to hand out of each session's active search.
  std::map<CK_SESSION_HANDLE, std::deque<CK_OBJECT_HANDLE>> results;
};
Store& TheStore();

// The record of a handle, or null.
CCardObject* FindObject(CK_OBJECT_HANDLE h);
// Gives rec the next handle, keeps it and lists it in its slot. The handle.
CK_OBJECT_HANDLE AddObject(std::unique_ptr<CCardObject> rec, SlotRecord& slot);
// Drops a record from the store and its slot's list.
void RemoveObject(CK_OBJECT_HANDLE h, SlotRecord& slot);

// Whether the session may create, change or delete the object:
//   nobody logged in and a private object, or the security officer and a
//   private object: CKR_USER_NOT_LOGGED_IN; a token object from a read-only
//   session: CKR_SESSION_READ_ONLY.
CK_RV AccessRule(const SlotRecord& slot, const SessionRecord& session, const CCardObject& rec);

// Fills the session hooks (sessions.h) with the object side's steps. Called at
// library load.
void InstallHooks();

}  // namespace vexa::p11::obj
