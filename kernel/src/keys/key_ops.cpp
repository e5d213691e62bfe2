#include "keys/key_ops.h"

#include <openssl/crypto.h>

#include "kernel_config.h"
#include "keys/key_material.h"
#include "objects/iface_util.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::keys {
namespace {

using objects::OnFailure;

// What an operation needs of the key, copied under its field lock.
struct KeyFacts {
  KeyPlace place;
  DWORD state = 0, bits = 0;
  BYTE usage = 0, algo = 0;
  bool secAuth = false, cached = false;
};

KeyFacts FactsOf(const CPrivateObj& o) {
  KeyFacts k;
  Hold<PlainLock> f(o.m_fields);  // guards the fields copied
  k.place = KeyPlace{o.m_hS, o.m_dwSerializer, o.m_AID, o.m_path, o.m_ID, o.m_bPrivateId};
  k.state = o.m_dwState;
  k.bits = o.m_dwModulusBits;
  k.usage = o.m_bUsage;
  k.algo = o.m_bKeyAlgo;
  k.secAuth = o.m_bSecAuth;
  k.cached = o.m_bCached;
  return k;
}

void TraceState(DWORD state) { Trace(3, "cambia stato in %d \n", static_cast<int>(state)); }

// The secure-authentication VERIFY a guarded key needs before it is used or
// changed (inside WithCard). 0 when the key is not guarded or the token has no
// such PIN.
long SecAuthFirst(KeyBackend& b, const KeyFacts& k) {
  if (!k.secAuth) return 0;
  BYTE ref = 0;
  Bytes label;
  if (const long r = b.SecAuthPin(k.place.hSlot, ref, label)) return r;
  if (ref == 0) return 0;
  const long r = b.VerifySecAuth(k.place.hSlot);
  if (r != 0) Trace(4, "\terror verfiy sec auth %d\n", static_cast<int>(r));
  return r;
}

Bytes Copy(std::span<const BYTE> v) { return Bytes(v.begin(), v.end()); }

// The size a generation makes (inside WithCard): software generation for a
// version-1 directory always makes 1024-bit keys, whatever was asked.
DWORD GenerationBits(KeyBackend& b, const KeyFacts& k) {
  return SoftKeyGen() && b.DirectoryVersion(k.place.serializer) == 1 ? 1024 : k.bits;
}

// The directory mark after a change (not in cached mode).
long MarkDirectory(KeyBackend& b, const KeyFacts& k) {
  if (k.cached) return 0;
  return b.SetModified(k.place.serializer) == 0 ? 0 : CObjDefs::ERR_SERIALIZE;
}

}  // namespace

long NewKey(KeyBackend& b, DWORD hSlot, BYTE usage, DWORD bits, bool secAuth, PrivPtr& out) {
  auto o = std::make_shared<CPrivateObj>();
  o->m_hS = hSlot;
  o->m_bToken = TRUE;
  const long r = b.WithCard(hSlot, [&]() -> long {
    KeyDirectory dir;
    if (const long rd = b.OpenDirectory(hSlot, objects::ConfiguredAid(), dir)) return rd;
    BYTE ref = 0;
    Bytes label;
    if (secAuth) {
      if (const long rs = b.SecAuthPin(hSlot, ref, label)) return rs;
      if (ref == 0) return CObjDefs::ERR_INVALID_PARAMETER;
    }
    Hold<PlainLock> f(o->m_fields);  // the new key's fields
    o->m_dwSerializer = dir.serializer;
    o->m_AID = dir.listAid.empty() ? objects::ConfiguredAid() : dir.listAid;
    o->m_path = dir.listPath;
    o->m_bUsage = usage;
    o->m_dwModulusBits = bits;
    o->m_dwState = KEY_STATE_NEW;
    o->m_bSecAuth = secAuth;
    if (secAuth) o->m_secAuthLabel = label;
    return 0;
  });
  if (r != 0) return r;
  out = std::move(o);
  return 0;
}

long GenerateKeyPair(KeyBackend& b, CPrivateObj& o, std::span<const BYTE> exponent) {
  KeyFacts k = FactsOf(o);
  if (k.state != KEY_STATE_NEW) return CObjDefs::ERR_STATE;
  if (k.bits < 512 || k.bits > 4096 || k.bits % 8 != 0) return CObjDefs::ERR_INVALID_PARAMETER;
  return b.WithCard(k.place.hSlot, [&]() -> long {
    std::array<BYTE, 2> id{};
    if (const long r = b.AllocateKeyId(k.place, id)) return r;
    k.place.id = id;
    k.place.privateId = id[1];
    // A failure from here on removes the folder with what it holds.
    OnFailure undo([&] { (void)b.DeleteKeyFolder(k.place); });
    undo.Arm();
    BYTE algo = 0;
    k.bits = GenerationBits(b, k);
    if (const long r = b.GenerateKey(k.place, k.bits, k.usage, exponent, k.secAuth, algo)) return r;
    // The public values as the card holds them (its own default exponent when
    // none was asked for).
    Bytes n, e;
    if (const long r = b.ReadPublicKey(k.place, n, e)) return r;
    if (WithoutLeadingZeros(n).empty() || WithoutLeadingZeros(e).empty()) return CObjDefs::ERR_GENERATE;
    if (const long r = MarkDirectory(b, k)) return r;
    {
      Hold<PlainLock> f(o.m_fields);  // the key's fields, written
      o.m_ID = id;
      o.m_bPrivateId = id[1];
      o.m_dwModulusBits = k.bits;
      o.m_bKeyType = TYPE_RSA_PVK;
      o.m_bKeyAlgo = algo;
      if (algo == 0x88) {
        o.m_bDSI = 1;
        o.m_dsiList[1] = DsiEntry{o.m_path, id, 1};
      }
      o.m_dwState = KEY_STATE_PAIR;
      o.m_pubModulus = n;
      o.m_pvkModulus = n;
      o.m_pubExponent = e;
    }
    TraceState(KEY_STATE_PAIR);
    undo.Dismiss();
    return 0;
  });
}

long RegenerateKeyPair(KeyBackend& b, CPrivateObj& o, BYTE usage, std::span<const BYTE> exponent) {
  KeyFacts k = FactsOf(o);
  if (k.state == KEY_STATE_PAIR) return CObjDefs::ERR_STATE;  // a destroyed key's entry takes a new pair
  if ((usage & k.usage) == 0) return CObjDefs::ERR_KEY_USAGE;
  if (k.place.id == std::array<BYTE, 2>{}) return GenerateKeyPair(b, o, exponent);
  return b.WithCard(k.place.hSlot, [&]() -> long {
    // The entry's folder is made again, then generated into.
    if (const long r = b.DeleteKeyFolder(k.place)) return r;
    k.place.privateId = k.place.id[1];
    BYTE algo = 0;
    k.bits = GenerationBits(b, k);
    if (const long r = b.GenerateKey(k.place, k.bits, usage, exponent, k.secAuth, algo)) return r;
    Bytes n, e;
    if (const long r = b.ReadPublicKey(k.place, n, e)) return r;
    if (const long r = MarkDirectory(b, k)) return r;
    Hold<PlainLock> f(o.m_fields);  // the key's fields, written
    o.m_bPrivateId = k.place.privateId;
    o.m_dwModulusBits = k.bits;
    o.m_bUsage = usage;
    o.m_bKeyType = TYPE_RSA_PVK;
    o.m_bKeyAlgo = algo;
    o.m_dwState = KEY_STATE_PAIR;
    o.m_pubModulus = n;
    o.m_pvkModulus = n;
    o.m_pubExponent = e;
    return 0;
  });
}

long ImportPrivateKey(KeyBackend& b, CPrivateObj& o, const ImportParts& in) {
  const std::span<const BYTE> n = WithoutLeadingZeros(in.modulus);
  const std::span<const BYTE> e = WithoutLeadingZeros(in.publicExponent);
  if (n.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
  KeyFacts k = FactsOf(o);
  if (k.state != KEY_STATE_NEW && k.state != KEY_STATE_PUBLIC) return CObjDefs::ERR_STATE;
  const bool hadPublic = k.state == KEY_STATE_PUBLIC;
  if (!hadPublic && e.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
  const DWORD bits = static_cast<DWORD>(n.size() * 8);
  PrivateParts parts;
  parts.modulus.assign(n.begin(), n.end());
  const bool crt = !in.crt[0].empty();
  if (crt) {
    // CRT values padded to half the key's length; the private exponent for
    // cards that keep modulus and exponent.
    const std::size_t half = (n.size() + 1) / 2;
    for (std::size_t i = 0; i < 5; ++i) {
      const auto v = WithoutLeadingZeros(in.crt[i]);
      if (v.empty() || v.size() > half) return CObjDefs::ERR_INVALID_PARAMETER;
      parts.crt[i].assign(half - v.size(), 0);
      parts.crt[i].insert(parts.crt[i].end(), v.begin(), v.end());
    }
    if (e.empty() || !PrivateExponent(e, parts.crt[0], parts.crt[1], n.size(), parts.exponent))
      return CObjDefs::ERR_INVALID_PARAMETER;
  } else {
    const auto d = WithoutLeadingZeros(in.privateExponent);
    if (d.empty() || d.size() > n.size()) return CObjDefs::ERR_INVALID_PARAMETER;
    parts.exponent.assign(d.begin(), d.end());
    // Keys over 1024 bits: cards that keep them as CRT values only (M4.10
    // and later) get the values derived from n, e and d.
    if (n.size() > 128) {
      Bytes ownE;  // the key's own public exponent (cached, else read from its file)
      if (e.empty()) {
        if (const long r = PublicValue(b, o, 2, ownE)) return r;
      }
      const std::span<const BYTE> pubE = e.empty() ? std::span<const BYTE>(ownE) : e;
      if (!CrtFromExponents(n, WithoutLeadingZeros(pubE), d, (n.size() + 1) / 2, parts.crt))
        return CObjDefs::ERR_INVALID_PARAMETER;
    }
  }
  return b.WithCard(k.place.hSlot, [&]() -> long {
    OnFailure undo([&] { (void)b.DeleteKeyFolder(k.place); });
    if (!hadPublic) {
      std::array<BYTE, 2> id{};
      if (const long r = b.AllocateKeyId(k.place, id)) return r;
      k.place.id = id;
      k.place.privateId = id[1];
      undo.Arm();  // the folder is this import's
      if (const long r = b.CreateKeyFolder(k.place, bits, k.secAuth)) return r;
    } else if (b.DirectoryVersion(k.place.serializer) != 1) {
      k.place.privateId = k.place.id[1];
    }
    BYTE algo = 0;
    if (const long r = b.WritePrivateKey(k.place, bits, k.usage, k.secAuth, parts, algo)) return r;
    if (!hadPublic) {
      if (const long r = b.WritePublicKey(k.place, bits, n, e)) return r;
    }
    if (const long r = MarkDirectory(b, k)) return r;
    const DWORD state = hadPublic ? KEY_STATE_PAIR : KEY_STATE_PRIVATE;
    {
      Hold<PlainLock> f(o.m_fields);  // the key's fields, written
      o.m_ID = k.place.id;
      o.m_bPrivateId = k.place.privateId;
      o.m_bKeyType = TYPE_RSA_PVK;
      o.m_bKeyAlgo = algo;
      o.m_dwModulusBits = bits;
      o.m_dwState = state;
      o.m_pvkModulus = Copy(n);
      if (!hadPublic) {
        o.m_pubModulus = Copy(n);
        o.m_pubExponent = Copy(e);
      }
    }
    TraceState(state);
    undo.Dismiss();
    return 0;
  });
}

long ImportPublicKey(KeyBackend& b, CPrivateObj& o, std::span<const BYTE> modulus, std::span<const BYTE> exponent,
                     bool newKey) {
  const std::span<const BYTE> n = WithoutLeadingZeros(modulus);
  const std::span<const BYTE> e = WithoutLeadingZeros(exponent);
  if (n.empty() || e.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
  KeyFacts k = FactsOf(o);
  if (k.state != KEY_STATE_NEW && k.state != KEY_STATE_PRIVATE) return CObjDefs::ERR_STATE;
  const bool hadPrivate = k.state == KEY_STATE_PRIVATE;
  const DWORD bits = static_cast<DWORD>(n.size() * 8);
  return b.WithCard(k.place.hSlot, [&]() -> long {
    OnFailure undo([&] { (void)b.DeleteKeyFolder(k.place); });
    if (hadPrivate) {
      // The key's folder holds its private part already.
      if (k.place.id == std::array<BYTE, 2>{}) k.place.id = {0x00, k.place.privateId};
    } else {
      std::array<BYTE, 2> id{};
      if (const long r = b.AllocateKeyId(k.place, id)) return r;
      k.place.id = id;
      if (!newKey) k.place.privateId = id[1];
      undo.Arm();
      if (const long r = b.CreateKeyFolder(k.place, bits, false)) return r;
    }
    if (const long r = b.WritePublicKey(k.place, bits, n, e)) return r;
    if (b.SetModified(k.place.serializer) != 0) return CObjDefs::ERR_SERIALIZE;
    const DWORD state = hadPrivate ? KEY_STATE_PAIR : KEY_STATE_PUBLIC;
    {
      Hold<PlainLock> f(o.m_fields);  // the key's fields, written
      o.m_ID = k.place.id;
      if (newKey) {
        o.m_bPrivateId = 0;
        o.m_bUsage = 3;
        o.m_dwModulusBits = bits;
      } else if (!hadPrivate) {
        o.m_bPrivateId = k.place.privateId;
      }
      if (!hadPrivate) o.m_bKeyType = TYPE_RSA_PBK;
      o.m_dwState = state;
      o.m_pubModulus = Copy(n);
      o.m_pubExponent = Copy(e);
    }
    TraceState(state);
    undo.Dismiss();
    return 0;
  });
}

long UseKey(KeyBackend& b, CPrivateObj& o, DWORD flags, std::span<const BYTE> in, SecureBytes& out) {
  const KeyFacts k = FactsOf(o);
  const bool privateOp = (flags & 0x03) != 0;
  const bool publicOp = (flags & 0x0C) != 0;
  if (!privateOp && !publicOp) return CObjDefs::ERR_INVALID_PARAMETER;
  if (privateOp ? !CPrivateObj::HasPrivate(k.state) : !CPrivateObj::HasPublic(k.state)) return CObjDefs::ERR_STATE;
  KeyPlace place = k.place;
  if (place.id == std::array<BYTE, 2>{}) place.id = {0x00, place.privateId};
  const BYTE algo = k.algo == 0x08 ? 4 : k.algo == 0x88 ? 2 : 6;
  const DWORD type = privateOp ? CToken::KEY_PRIVATE : CToken::KEY_PUBLIC;
  return b.WithCard(place.hSlot, [&]() -> long {
    // A guarded key: its PIN first, and no key operation when it fails.
    if (const long r = SecAuthFirst(b, k)) return r;
    return b.UseKey(place, algo, flags, type, k.usage, k.bits / 8, in, out);
  });
}

long PublicValue(KeyBackend& b, CPrivateObj& o, int which, Bytes& out) {
  const KeyFacts k = FactsOf(o);
  if (which == 0 ? !CPrivateObj::HasPrivate(k.state) : !CPrivateObj::HasPublic(k.state)) return CObjDefs::ERR_STATE;
  {
    Hold<PlainLock> f(o.m_fields);  // guards the cached values
    const std::optional<Bytes>& v = which == 0 ? o.m_pvkModulus : which == 1 ? o.m_pubModulus : o.m_pubExponent;
    if (v) {
      out = *v;
      return 0;
    }
  }
  Bytes n, e;
  const long r = b.WithCard(k.place.hSlot, [&] { return b.ReadPublicKey(k.place, n, e); });
  if (r != 0) return r;
  Hold<PlainLock> f(o.m_fields);  // guards the cached values
  o.m_pvkModulus = n;
  o.m_pubModulus = n;
  o.m_pubExponent = e;
  out = which == 2 ? e : n;
  return 0;
}

long DestroyKey(KeyBackend& b, CPrivateObj& o, DWORD destroyType, bool& removed) {
  removed = false;
  const KeyFacts k = FactsOf(o);
  const bool wantPrivate = (destroyType & CToken::KEY_PRIVATE) != 0;
  const bool wantPublic = (destroyType & CToken::KEY_PUBLIC) != 0;
  if (!wantPrivate && !wantPublic) return CObjDefs::ERR_INVALID_PARAMETER;
  const bool hasPrivate = CPrivateObj::HasPrivate(k.state), hasPublic = CPrivateObj::HasPublic(k.state);
  if ((wantPrivate && !hasPrivate) || (wantPublic && !hasPublic)) return CObjDefs::ERR_STATE;
  const bool privateLeft = hasPrivate && !wantPrivate;
  const bool publicLeft = hasPublic && !wantPublic;
  KeyPlace place = k.place;
  if (place.id == std::array<BYTE, 2>{}) place.id = {0x00, place.privateId};
  int version = 2;
  const long r = b.WithCard(place.hSlot, [&]() -> long {
    version = b.DirectoryVersion(place.serializer);
    long wipe = 0;
    if (wantPrivate) {
      if (const long rs = SecAuthFirst(b, k)) return rs;
      wipe = b.WipePrivateKey(place, k.bits);
    }
    if (!privateLeft && !publicLeft) {
      if (wantPrivate && !wantPublic) Trace(4, "IN -> Destroy - Rimuovo anche la chiave pubblica.\r\n");
      // Nothing of the key stays: its folder goes with every component in it
      // (what the overwrite could not reach included).
      if (wipe != 0) Trace(4, "\tkey components not overwritten (%d): the folder is deleted\n", static_cast<int>(wipe));
      const long rd = b.DeleteKeyFolder(place);
      return rd == -0x6A88 ? 0 : rd;
    }
    if (wipe != 0) return wipe;  // the public part stays: the overwrite must have reached everything
    if (wantPublic) {
      const long rd = b.DeletePublicKey(place);
      if (rd != 0 && rd != -0x6A88) return rd;
    }
    return 0;
  });
  if (r != 0) return r;
  const DWORD state = privateLeft ? KEY_STATE_PRIVATE : publicLeft ? KEY_STATE_PUBLIC : KEY_STATE_DESTROYED;
  {
    Hold<PlainLock> f(o.m_fields);  // the key's fields, written
    o.m_dwState = state;
    if (wantPrivate) {
      // The directory entry keeps one attribute store for the key; when the
      // public part stays it describes that part (its own store when it has
      // one, else the key's as they were). An entry left without attributes
      // is refused by the directory, and with it every later save of the card.
      if (publicLeft) {
        if (!o.m_pubAttrs.empty()) o.m_attrs = o.m_pubAttrs;
      } else {
        o.m_attrs.Clear();
      }
      o.m_pvkModulus.reset();
    }
    if (wantPublic || !publicLeft) {
      o.m_pubAttrs.Clear();
      o.m_pubModulus.reset();
      o.m_pubExponent.reset();
    }
    if (state == KEY_STATE_DESTROYED)
      o.m_bUsage = o.m_bKeyAlgo == 0x88 ? 1 : o.m_bKeyAlgo == 0x08 ? 2 : 3;  // the usage the algorithm gives
  }
  TraceState(state);
  if (state == KEY_STATE_DESTROYED && version != 1) {
    DWORD handle = o.Handle();
    (void)RemovePrivObj(handle);
    removed = true;
  }
  (void)b.WithCard(place.hSlot, [&] { return b.SetModified(place.serializer); });
  return 0;
}

long FlushKey(KeyBackend& b, CPrivateObj& o) {
  const KeyFacts k = FactsOf(o);
  const long r = b.WithCard(k.place.hSlot, [&] { return b.SetModified(k.place.serializer); });
  if (r != 0) return CObjDefs::ERR_SERIALIZE;
  {
    Hold<PlainLock> f(o.m_fields);  // guards cached mode
    o.m_bCached = false;
  }
  return b.SaveDirectory(k.place.hSlot) == 0 ? 0 : CObjDefs::ERR_SERIALIZE;
}

}  // namespace vexa::kernel::keys
