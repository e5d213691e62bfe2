// Card work on a slot's token, written once for the object, key and PIN
// backends: the slot is looked up, its lock (4) is taken for the whole work,
// the token it has open is the work's, and the work's commands run inside the
// token's card transaction (6), innermost, in the order of kernel_locks.h.
#pragma once

#include <functional>
#include <string>

#include "vexa/platform/wintypes.h"

class CToken;

namespace vexa::kernel::binding {

// 0 when hSlot is a slot's handle; ERR_NO_OBJ_FOUND when it names a slot only
// by its index (a stale handle); ERR_NO_SLOT_FOUND otherwise.
long CheckSlotHandle(DWORD hSlot);

// The reader name of the slot's open token (under the slot's lock).
// ERR_NO_SLOT_FOUND or ERR_NO_TOKEN when there is none.
long SlotReaderName(DWORD hSlot, std::string& name);

// Runs work on the slot's open token, holding the slot's lock and the token's
// card transaction for the whole work; work's result is returned. The slot's
// CheckSlotHandle error, ERR_NO_OBJ_FOUND when the slot went away meanwhile, or
// ERR_NO_TOKEN when it has no open token, and work does not run.
long WithSlotToken(DWORD hSlot, const std::function<long(CToken&)>& work);

// Runs work on token inside its card transaction. The caller holds the token's
// slot lock already.
long InCardTransaction(CToken& token, const std::function<long(CToken&)>& work);

// Makes token the thread's current one (the pointer current) for its scope and
// puts the outer one back at its end, also when the work throws.
class CurrentTokenScope {
 public:
  CurrentTokenScope(CToken*& current, CToken& token) noexcept : m_current(current), m_outer(current) {
    m_current = &token;
  }
  ~CurrentTokenScope() { m_current = m_outer; }
  CurrentTokenScope(const CurrentTokenScope&) = delete;
  CurrentTokenScope& operator=(const CurrentTokenScope&) = delete;

 private:
  CToken*& m_current;
  CToken* m_outer;
};

}  // namespace vexa::kernel::binding
