// The process-wide slot table behind CSlots and the slot events (internal: not
// exported; the other engine parts and the tests reach it from here). The locks
// named here are those of kernel_locks.h.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "kernel_locks.h"
#include "slot.h"
#include "vexa/platform/wintypes.h"

namespace vexa::kernel {

// The table, keyed by slot index; guarded by CSlots::m_CS (g_SlotTableCS).
using SlotMap = std::map<BYTE, std::shared_ptr<CSlot>>;
SlotMap& SlotTable() REQUIRES(g_SlotTableCS);

// The next slot index (1..255), 0 when none is left.
BYTE NextSlotIndex() REQUIRES(g_SlotTableCS);

// ---- table operations for the other engine parts ----
// The slot whose index is the handle's low byte and whose current handle is
// hSlot, or null; the look-up holds CSlots::m_CS (taken again if held). The
// slot stays alive while the pointer is kept, its token only under its lock.
std::shared_ptr<CSlot> FindSlot(DWORD hSlot);
// The slot with that index whatever its generation, or null.
std::shared_ptr<CSlot> FindSlotByIndex(BYTE index);
// Every slot of the table in table order, taken under CSlots::m_CS and handed
// back without it (for walks that do card I/O slot by slot).
std::vector<std::shared_ptr<CSlot>> SnapshotSlots();
// Adds a slot. 0, or ERR_INVALID_PARAMETER when its index is taken.
long AddSlot(std::shared_ptr<CSlot> slot);
// Removes the slot with that handle. 0 or ERR_NO_SLOT_FOUND.
long RemoveSlot(DWORD hSlot);
// Removes every slot (clearing its shared directory block) and restarts the
// index counter. The objects of the slots join with the object collections.
long RemoveAllSlots();

// The monitoring callback: a card event (code 1..4) for a reader.
void SlotEventCallback(const char* szReader, int nEvent);

// The UnloadSlots step run when the last reader of the table went away, from a
// monitoring thread: it cannot stop monitoring there, so it leaves that to the
// next LoadSlots, UnloadSlots or the engine's stop.
void UnloadSlotsFromMonitor();

// The generation a new slot's handle starts with: 0, raised in a forked child
// by CSlots::AbandonAfterFork so that the child's handles never equal the
// parent's (whose objects the child's engine still holds, unused).
DWORD FirstSlotGeneration();

// ---- slot events (slot_events.cpp) ----
// Records index as the latest event and wakes every waiter ("skip to signal
// events" when there is none).
void SignalSlotEvent(BYTE index);
// Wakes every blocking waiter with a failure: the table is being released.
void AbortSlotEventWaiters();
// The wait of CSlots::get_SlotEvent (a non-blocking wait lasts at most pollMs). 0 or -1.
long WaitSlotEvent(long* plIndex, bool bBlocking, DWORD pollMs = 200);
// In a forked child: forgets the parent's waiters (their threads do not exist
// there) and frees the waiters' mutex.
void ResetSlotEventsAfterFork();
// The number of get_SlotEvent calls blocked now (tests wait for a waiter with it).
std::size_t BlockingSlotEventWaiters();
// LoadSlots calls not yet balanced by UnloadSlots.
long SlotsTimesLoaded();

}  // namespace vexa::kernel
