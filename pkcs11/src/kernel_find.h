// The handles an engine interface's Find gives for a slot and criteria, in the
// engine's order (collected first, so that the caller may delete them after).
#pragma once

#include <vector>

#include "vexa/platform/wintypes.h"

namespace vexa::p11 {

template <class Iface>
std::vector<DWORD> KernelHandles(Iface& i, DWORD hSlot, DWORD criteria) {
  i.put_SlotHandle(hSlot);
  i.put_FindCriteria(criteria);
  std::vector<DWORD> out;
  long index = 0;
  DWORD obj = 0;
  while (i.Find(&index, &obj) == 0 && obj != 0) out.push_back(obj);
  return out;
}

}  // namespace vexa::p11
