// The card and directory steps that certificates and data objects share.
// The caller holds the object's mutex; these take its field lock briefly.
#pragma once

#include "objects/iface_util.h"

namespace vexa::kernel::objects {

// The contents: the cached ones, or read from the card and cached.
long ReadContents(ObjectBackend& backend, CObj& o, FileKind kind, Bytes& out);

// Writes the contents of an object that has none on the card (Write of
// certificates and data objects): state 2, contents cached, and the directory
// updated unless in cached mode (certificates: their version-1 entry or the
// modified mark; data objects: their version-1 data entry and the mark).
long WriteContents(ObjectBackend& backend, CObj& o, FileKind kind, std::span<const BYTE> contents,
                   BYTE protection);

// The directory step of a flush, and cached mode cleared.
long FlushEntry(ObjectBackend& backend, CObj& o, FileKind kind);

// "cambia stato in %d": traced with every state change.
void TraceState(DWORD state);

}  // namespace vexa::kernel::objects
