// CSerialize (exported).
#include "vexa/kernel/serialize.h"

#include "directory/serializer.h"
#include "kernel_guard.h"

CSerialize::CSerialize() noexcept = default;
CSerialize::CSerialize(const CSerialize&) noexcept = default;
CSerialize& CSerialize::operator=(const CSerialize&) noexcept = default;
CSerialize::~CSerialize() = default;

// Goes through the slot's registry entry: 0 when every serializer saved, else the first failing
// code, or ERR_NO_SLOT_FOUND for a slot never registered, all passed through GuardedTraced.
long CSerialize::SaveGDO(long hSlot) noexcept {
  return vexa::kernel::GuardedTraced("CSerialize::SaveGDO", [&]() -> int32_t {
    return vexa::kernel::directory::DirectoryRegistry::Instance().SaveSlot(hSlot);
  });
}
