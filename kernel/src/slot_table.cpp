// The process-wide slot table: loading, releasing, look-ups, and the card
// monitoring callback through which insertions and removals reach it.
//
// Locks: the load mutex, CSlots::m_CS, a slot's lock and the global slot mutex,
// in the order of kernel_locks.h, which also says what each guards.
#include <PCSC/pcsclite.h>

#include <atomic>
#include <exception>
#include <string>

#include "kernel_guard.h"
#include "kernel_hooks.h"
#include "slot_table.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/module.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel {

// 3 and 5 of kernel_locks.h. Constant-initialised, with nothing to tear down, so
// the stop hook can still take them after the library's other globals are gone.
RecursiveLock g_SlotTableCS;
RecursiveLock g_GlobalSlotMutex;

namespace {

using TableHold = Hold<RecursiveLock>;

struct TableState {
  // The load mutex (2 in kernel_locks.h): LoadSlots, UnloadSlots, the releases
  // of the table and the changes of the load count.
  PlainLock loadMu;
  SlotMap table GUARDED_BY(g_SlotTableCS);      // the slot table
  BYTE nextIndex GUARDED_BY(g_SlotTableCS) = 0;  // last index given; 0 after a release
  std::atomic<long> timesLoaded{0};       // LoadSlots calls not yet balanced (changed under loadMu)
  std::atomic<bool> monitorStopPending{false};  // the table went from a monitoring thread
};

TableState& State() {
  static vexa::NoDestructor<TableState> s;
  return *s;
}

// Takes every slot out of the table (clearing each token's shared directory
// block under the slot's lock) and restarts the index counter. The slots are
// destroyed, closing their tokens, when the caller drops the map.
SlotMap TakeAllSlots() {
  SlotMap old;
  {
    TableHold g(g_SlotTableCS);  // m_CS: taking the table out
    old.swap(State().table);
    State().nextIndex = 0;
  }
  for (auto& [index, slot] : old) {
    (void)index;
    Hold<RecursiveLock> s(slot->Lock());  // slot lock: the token's shared block
    try {
      if (CToken* t = slot->AnyToken()) t->SharedData().Reset();
    } catch (...) {
      Trace(4, "Error reset globaldata\n");
    }
  }
  return old;
}

// Closes the token of a slot taken out of the table (its directories are
// written back, its objects leave the collections) before the slot is dropped.
// A loaded directory holds its slot while it is loaded, so the slot's
// destructor cannot be what closes them.
void CloseReleasedSlot(CSlot& slot) {
  try {
    Hold<RecursiveLock> s(slot.Lock());  // slot lock: the token, closed
    slot.CloseToken();
  } catch (...) {
    Trace(4, "\texception while closing a released slot's token\n");
  }
}
void CloseTakenSlots(SlotMap& old) {
  for (auto& [index, slot] : old) {
    (void)index;
    CloseReleasedSlot(*slot);
  }
}

// The release of the table from a client thread (load mutex held).
void ReleaseTable() {
  SlotMap old = TakeAllSlots();
  AbortSlotEventWaiters();
  CCardSession::StopCardMonitoring();
  State().monitorStopPending = false;
  CloseTakenSlots(old);
  old.clear();
}

bool AllReadersGone() {
  for (const auto& slot : SnapshotSlots())
    if (slot->TokenState() != CSlot::TOKEN_NO_READER) return false;
  return true;
}

}  // namespace

namespace {
std::atomic<DWORD> g_firstGeneration{0};  // see FirstSlotGeneration
}  // namespace

DWORD FirstSlotGeneration() { return g_firstGeneration.load(); }

SlotMap& SlotTable() { return State().table; }
long SlotsTimesLoaded() { return State().timesLoaded; }

BYTE NextSlotIndex() {
  if (State().nextIndex == 0xFF) return 0;
  return ++State().nextIndex;
}

void UnloadSlotsFromMonitor() {
  // The load mutex is never waited for on a monitoring thread.
  if (!State().loadMu.try_lock()) {  // load mutex: the load count and the release
    Trace(4, "\tslot list busy: not released after the reader went away\n");
    return;
  }
  SlotMap old;
  try {
    if (State().timesLoaded == 1) {
      old = TakeAllSlots();
      AbortSlotEventWaiters();
      State().monitorStopPending = true;
    }
    if (State().timesLoaded > 0) --State().timesLoaded;
  } catch (...) {
    State().loadMu.unlock();
    throw;
  }
  State().loadMu.unlock();
  CloseTakenSlots(old);
  old.clear();
}

void SlotEventCallback(const char* szReader, int nEvent) {
  try {
    if (szReader == nullptr) return;
    DWORD newState = 0;
    switch (nEvent) {
      case CARD_EVENT_INSERTED: newState = CSlot::TOKEN_INSERTED; break;
      case CARD_EVENT_REMOVED: newState = CSlot::TOKEN_REMOVED; break;
      case CARD_EVENT_READER_GONE: newState = CSlot::TOKEN_NO_READER; break;
      default: return;  // a card present at the start of monitoring: already opened
    }
    std::shared_ptr<CSlot> slot;
    {
      TableHold g(g_SlotTableCS);  // m_CS: the look-up by reader name
      for (const auto& [index, s] : State().table) {
        (void)index;
        if (s->SlotName() == szReader) {
          slot = s;
          break;
        }
      }
    }
    if (!slot) {
      Trace(4, "\tUnhandled smartcard reader %s\n", szReader);
      return;
    }
    bool gone = false;
    {
      Hold<RecursiveLock> s(slot->Lock());  // slot lock: event handling for this slot
      gone = slot->StateChange(newState);
    }
    // The table is released only when its last reader went (and nobody else
    // holds it); every lock is free again here.
    if (gone && AllReadersGone()) UnloadSlotsFromMonitor();
  } catch (const std::exception& e) {
    Trace(1, "\tslot event callback - exception: %s\n", e.what());
  } catch (...) {
    Trace(1, "\tslot event callback - unknown exception\n");
  }
}

// The stop hook's UnloadSlots step: the engine is going away, so whatever the
// load count, the table is released and monitoring stopped (a monitoring thread
// must not call into an unloaded engine).
void UnloadSlotsAtStop() {
  try {
    Hold<PlainLock> lk(State().loadMu);  // load mutex: the release at stop
    if (State().timesLoaded > 0 || State().monitorStopPending) ReleaseTable();
    State().timesLoaded = 0;
  } catch (...) {
    Trace(1, "\tUnloadSlots at stop - exception\n");
  }
}

std::shared_ptr<CSlot> FindSlot(DWORD hSlot) {
  TableHold g(g_SlotTableCS);  // m_CS: the look-up
  const auto it = State().table.find(CSlot::IndexOf(hSlot));
  if (it == State().table.end() || it->second->SlotHandle() != hSlot) return nullptr;
  return it->second;
}

std::shared_ptr<CSlot> FindSlotByIndex(BYTE index) {
  TableHold g(g_SlotTableCS);  // m_CS: the look-up
  const auto it = State().table.find(index);
  return it == State().table.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CSlot>> SnapshotSlots() {
  TableHold g(g_SlotTableCS);  // m_CS: the walk (a copy; no card I/O under it)
  std::vector<std::shared_ptr<CSlot>> out;
  out.reserve(State().table.size());
  for (const auto& [index, slot] : State().table) {
    (void)index;
    out.push_back(slot);
  }
  return out;
}

long AddSlot(std::shared_ptr<CSlot> slot) {
  if (!slot || slot->Index() == 0) return CSlotsDefs::ERR_INVALID_PARAMETER;
  TableHold g(g_SlotTableCS);  // m_CS: insertion
  if (!State().table.emplace(slot->Index(), slot).second) return CSlotsDefs::ERR_INVALID_PARAMETER;
  if (slot->Index() > State().nextIndex) State().nextIndex = slot->Index();
  return 0;
}

long RemoveSlot(DWORD hSlot) {
  std::shared_ptr<CSlot> slot;  // closed after m_CS is released
  {
    TableHold g(g_SlotTableCS);  // m_CS: removal
    const auto it = State().table.find(CSlot::IndexOf(hSlot));
    if (it == State().table.end() || it->second->SlotHandle() != hSlot) return CSlotsDefs::ERR_NO_SLOT_FOUND;
    slot = it->second;
    State().table.erase(it);
  }
  CloseReleasedSlot(*slot);
  return 0;
}

long RemoveAllSlots() {
  SlotMap old = TakeAllSlots();
  CloseTakenSlots(old);
  return 0;
}

}  // namespace vexa::kernel

using vexa::kernel::State;
using vexa::kernel::g_SlotTableCS;

long CSlots::LoadSlots(int bWinLogon) {
  return vexa::kernel::GuardedTraced("CSlots::LoadSlots", [&]() -> long {
    Trace(4, "bWinLogon: %s\r\n", bWinLogon ? "True" : "False");
    vexa::kernel::Hold<vexa::kernel::PlainLock> lk(State().loadMu);  // load mutex: load count and table build
    if (State().timesLoaded != 0) {
      ++State().timesLoaded;
      Trace(4, "TIMES LOADED %ld\n", State().timesLoaded.load());
      return 0;
    }
    if (State().monitorStopPending) {
      CCardSession::StopCardMonitoring();
      State().monitorStopPending = false;
    }
    State().timesLoaded = 1;
    try {
      CCardSession session;
      std::vector<std::string> readers;
      LONG rc = SCARD_E_NO_SERVICE;
      if (session.InitRM()) rc = session.GetReaderList(FALSE, readers);
      Trace(4, "\treader list: %zu readers (0x%08x)\n", readers.size(), static_cast<unsigned>(rc));
      for (const std::string& name : readers) {
        std::shared_ptr<CSlot> slot;
        {
          vexa::kernel::Hold<vexa::kernel::RecursiveLock> g(g_SlotTableCS);  // m_CS: insertion into the table
          const BYTE index = vexa::kernel::NextSlotIndex();
          if (index == 0) {
            Trace(4, "\tno slot index left for %s\n", name.c_str());
            break;
          }
          slot = std::make_shared<CSlot>(index, name);
          State().table[index] = slot;
        }
        vexa::kernel::Hold<vexa::kernel::RecursiveLock> s(slot->Lock());  // slot lock: opening this slot's token
        slot->OpenToken();  // a reader whose card cannot be opened keeps its slot
      }
    } catch (...) {
      Trace(4, "OUT -> LoadSlots EXCEPTION\n");
    }
    return 0;
  });
}

long CSlots::UnloadSlots() {
  return vexa::kernel::GuardedTraced("CSlots::UnloadSlots", [&]() -> long {
    vexa::kernel::Hold<vexa::kernel::PlainLock> lk(State().loadMu);  // load mutex: load count and release
    if (State().timesLoaded == 1) vexa::kernel::ReleaseTable();
    if (State().timesLoaded > 0) --State().timesLoaded;
    return 0;
  });
}

long CSlots::AbandonAfterFork() {
  return vexa::kernel::GuardedTraced("CSlots::AbandonAfterFork", []() -> long {
    // Only the forking thread exists in the child: a lock some other thread of
    // the parent held at the fork would never be freed, so each is made anew.
    State().loadMu.ReinitAfterFork();
    g_SlotTableCS.ReinitAfterFork();
    vexa::kernel::g_GlobalSlotMutex.ReinitAfterFork();
    vexa::kernel::ResetSlotEventsAfterFork();
    // The parent's monitoring threads do not exist here and their contexts are
    // the parent's: forgotten, not stopped.
    CCardSession::AbandonMonitoringAfterFork();
    vexa::kernel::Hold<vexa::kernel::PlainLock> lk(State().loadMu);  // load mutex: the load count
    {
      vexa::kernel::Hold<vexa::kernel::RecursiveLock> g(g_SlotTableCS);  // m_CS: the table, set aside
      // Destroying the slots would close the parent's card handles and contexts
      // through the PC/SC connection the child shares with it: they are kept,
      // unused, for the child's lifetime.
      static vexa::NoDestructor<std::vector<vexa::kernel::SlotMap>> abandoned;
      abandoned->push_back(std::move(State().table));
      State().table.clear();
      State().nextIndex = 0;
    }
    State().timesLoaded = 0;
    State().monitorStopPending = false;
    // The parent's objects stay in the engine's collections under the parent's
    // slot handles: the child's slots take handles of a later generation.
    vexa::kernel::g_firstGeneration.fetch_add(0x1000);
    Trace(1, "\tslot table of the parent process abandoned after fork\n");
    return 0;
  });
}

BOOL CSlots::AlreadyLoaded() {
  return vexa::kernel::GuardedAs<BOOL>("CSlots::AlreadyLoaded", FALSE, FALSE,
                                       [] { return State().timesLoaded >= 1 ? TRUE : FALSE; });
}

