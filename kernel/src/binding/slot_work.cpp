#include "binding/slot_work.h"

#include "kernel_locks.h"
#include "slot.h"
#include "slot_table.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"

namespace vexa::kernel::binding {

long CheckSlotHandle(DWORD hSlot) {
  if (FindSlot(hSlot)) return 0;
  return FindSlotByIndex(static_cast<BYTE>(hSlot)) ? CObjDefs::ERR_NO_OBJ_FOUND : CObjDefs::ERR_NO_SLOT_FOUND;
}

long SlotReaderName(DWORD hSlot, std::string& name) {
  auto slot = FindSlot(hSlot);
  if (!slot) return CObjDefs::ERR_NO_SLOT_FOUND;
  Hold<RecursiveLock> l(slot->Lock());  // slot lock: its token
  CToken* t = slot->OpenedToken();
  if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
  name = t->ReaderName();
  return 0;
}

long WithSlotToken(DWORD hSlot, const std::function<long(CToken&)>& work) {
  if (const long r = CheckSlotHandle(hSlot)) return r;
  auto slot = FindSlot(hSlot);  // kept alive for the work
  if (!slot) return CObjDefs::ERR_NO_OBJ_FOUND;
  Hold<RecursiveLock> l(slot->Lock());  // slot lock: the token for the whole work
  CToken* t = slot->OpenedToken();
  if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
  return InCardTransaction(*t, work);
}

long InCardTransaction(CToken& token, const std::function<long(CToken&)>& work) {
  CCardSession::Transaction tx(token.Card());  // card transaction: the work's commands in one piece
  return work(token);
}

}  // namespace vexa::kernel::binding
