#include "objects/object.h"

namespace vexa::kernel::objects {

DWORD NextObjectHandle() noexcept {
  // Process-wide, from 1; shared by certificates, data objects, 3DES keys and
  // private keys. Atomic: objects are made on client and monitoring threads.
  static std::atomic<DWORD> s_next{1};
  return s_next.fetch_add(1, std::memory_order_relaxed);
}

PairKey CObj::Key() const {
  PairKey k;
  Hold<PlainLock> f(m_fields);  // guards the fields copied
  k.type = m_type;
  k.bToken = m_bToken;
  k.hSlot = m_hS;
  k.state = m_dwState;
  k.usage = m_bUsage;
  k.attrs = m_attrs;
  k.id = m_ID;
  k.contents = m_contents;
  AddToKey(k);
  return k;
}

bool CObj::SamePair(const PairKey& n, const PairKey& b) noexcept {
  if (n.type != b.type || n.bToken != b.bToken || n.hSlot != b.hSlot) return false;
  switch (n.type) {
    case TYPE_CERTIFICATE:
      return n.state == b.state && n.usage == b.usage && n.attrs == b.attrs && n.id == b.id;
    case TYPE_DATA:
      return n.tipologia == b.tipologia && n.attrs == b.attrs && n.id == b.id;
    case TYPE_DES3:
      return n.state == b.state && n.usage == b.usage && n.attrs == b.attrs;
    default:
      return n.state == b.state && n.usage == b.usage && n.attrs == b.attrs && n.id == b.id;
  }
}

}  // namespace vexa::kernel::objects
