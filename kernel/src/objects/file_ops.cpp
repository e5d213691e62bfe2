/*
 * Reads and writes an object's file contents through the backend and keeps the card directory in
 * step with them. ReadContents serves the cached copy when there is one; otherwise it reads the
 * card inside WithCard and caches the result. WriteContents writes the file, sets state 2 and
 * caches the bytes, then updates the directory unless cached mode defers that to FlushEntry.
 * FlushEntry runs the same directory update and then leaves cached mode. The field lock is taken
 * only to copy or set fields, never across a backend call.
 */
#include "objects/file_ops.h"

#include "vexa/platform/trace.h"

namespace vexa::kernel::objects {

void TraceState(DWORD state) { Trace(3, "cambia stato in %d \n", static_cast<int>(state)); }

long ReadContents(ObjectBackend& backend, CObj& o, FileKind kind, Bytes& out) {
  {
    Hold<PlainLock> f(o.m_fields);  // guards the cached contents
    if (o.m_contents) {
      Trace(3, "(bufferizato)\n");
      out = *o.m_contents;
      return 0;
    }
  }
  const ObjectPlace place = PlaceOf(o);
  Bytes read;
  // The field lock is released across the card read, so two callers may both read the card; the
  // later store simply replaces the earlier cached copy.
  const long r = backend.WithCard(place.hSlot, [&] { return backend.ReadFile(kind, place, read); });
  if (r != 0) return r;
  out = read;
  Hold<PlainLock> f(o.m_fields);  // guards the cached contents
  o.m_contents = std::move(read);
  return 0;
}

namespace {

// The directory update after a change of o (inside WithCard).
long UpdateDirectory(ObjectBackend& backend, CObj& o, FileKind kind) {
  DWORD serializer = 0;
  {
    Hold<PlainLock> f(o.m_fields);  // guards the serializer identifier
    serializer = o.m_dwSerializer;
  }
  // Version 1 re-serializes the object's own entry. A certificate entry is then complete, while a
  // data object still gets the modified mark as well. Any other version only sets the mark.
  if (backend.DirectoryVersion(serializer) == 1) {
    const long r = kind == FileKind::Data ? backend.SaveDataObjV1(serializer, o)
                                          : backend.SaveEntryV1(serializer, o);
    if (r != 0) return r;
    if (kind != FileKind::Data) return 0;
  }
  return backend.SetModified(serializer);
}

}  // namespace

long WriteContents(ObjectBackend& backend, CObj& o, FileKind kind, std::span<const BYTE> contents,
                   BYTE protection) {
  const ObjectPlace place = PlaceOf(o);
  if (backend.CheckSlot(place.hSlot) != 0) return CObjDefs::ERR_NO_OBJ_FOUND;
  return backend.WithCard(place.hSlot, [&]() -> long {
    bool created = false;
    if (const long r = backend.WriteFile(kind, place, contents, protection, 0, &created); r != 0) return r;
    bool cached = false;
    {
      Hold<PlainLock> f(o.m_fields);  // guards state, contents and cached mode
      o.m_dwState = STATE_ON_CARD;
      o.m_contents = Bytes(contents.begin(), contents.end());
      cached = o.m_bCached;
    }
    TraceState(STATE_ON_CARD);
    // In cached mode the directory is left for the next FlushEntry, and the write reports 0.
    return cached ? 0 : UpdateDirectory(backend, o, kind);
  });
}

long FlushEntry(ObjectBackend& backend, CObj& o, FileKind kind) {
  const ObjectPlace place = PlaceOf(o);
  if (const long r = backend.CheckSlot(place.hSlot); r != 0) return r;
  const long r = backend.WithCard(place.hSlot, [&] { return UpdateDirectory(backend, o, kind); });
  // Cached mode is cleared only when the directory update succeeded, so a failed flush leaves the
  // object still waiting for one.
  if (r == 0) {
    Hold<PlainLock> f(o.m_fields);  // guards cached mode
    o.m_bCached = false;
  }
  return r;
}

}  // namespace vexa::kernel::objects
