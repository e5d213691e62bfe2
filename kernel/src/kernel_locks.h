// The engine's locks, and the one place that says in which order they are taken.
//
// Outermost first; a thread that holds one of them takes only locks further
// down this list, never one above it:
//
//   1. an object's own mutex   - the engine object's state (object collections
//                                and their objects, when they call into a slot)
//   2. the load mutex          - LoadSlots, UnloadSlots and every release of the
//                                slot table, and the changes of the load count.
//                                A monitoring thread never waits for it (it only
//                                tries it), and card monitoring is stopped with it
//                                held and none of the locks below, so a callback
//                                that waits for the table or a slot always ends.
//   3. CSlots::m_CS            - the slot table (look-up, insertion, removal,
//                                walks) and its index counter; held briefly,
//                                never around card I/O
//   4. a slot's lock           - that slot's token work (UID, attributes, random
//                                bytes, attach, card commands) and the handling of
//                                a monitoring event for that slot
//   5. the global slot mutex   - opening, closing, attaching, state changes and
//                                state queries of every slot (token pointer, state,
//                                handle and generation of a slot)
//   6. the card transaction    - LockSC / UnlockSC of the card session, innermost;
//                                it also keeps other processes off the card for
//                                the length of a command sequence
//
// Leaf locks, under which nothing else is taken: the slot-event waiters' mutex
// (slot_events.cpp) and the module path's mutex (kernel_start.cpp).
//
// The engine locks 3 to 5 are recursive: a thread that holds one may take it
// again. Every lock site names what it guards in a comment.
//
// The lock types below carry clang's thread-safety annotations, so a clang build
// with -Wthread-safety checks that guarded data is touched only under its lock.
#pragma once

#include <mutex>
#include <new>

#include "vexa/platform/thread_annotations.h"

namespace vexa::kernel {

// A recursive mutex the analysis knows as a capability.
class CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void lock() ACQUIRE() { m_mu.lock(); }
  void unlock() RELEASE() { m_mu.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mu.try_lock(); }
  // In a forked child only: a free lock again, whoever held it in the parent
  // (that thread does not exist in the child).
  void ReinitAfterFork() NO_THREAD_SAFETY_ANALYSIS { new (&m_mu) std::recursive_mutex(); }

 private:
  std::recursive_mutex m_mu;
};

// A plain (non-recursive) mutex the analysis knows as a capability.
class CAPABILITY("mutex") PlainLock {
 public:
  PlainLock() = default;
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;
  void lock() ACQUIRE() { m_mu.lock(); }
  void unlock() RELEASE() { m_mu.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mu.try_lock(); }
  // In a forked child only (see RecursiveLock).
  void ReinitAfterFork() NO_THREAD_SAFETY_ANALYSIS { new (&m_mu) std::mutex(); }

 private:
  std::mutex m_mu;
};

// Holds a lock for its scope.
template <class M>
class SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(M& mu) ACQUIRE(mu) : m_mu(mu) { m_mu.lock(); }
  ~Hold() RELEASE() { m_mu.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  M& m_mu;
};

// 3. CSlots::m_CS: the slot table and its index counter (slot_table.cpp).
extern RecursiveLock g_SlotTableCS;
// 5. The global slot mutex: token, state, handle and generation of every slot.
extern RecursiveLock g_GlobalSlotMutex;

}  // namespace vexa::kernel
