// The private keys' backend over the slots' tokens: key folders in the key's
// application (its own AID and path, else the token's current application),
// generation and key loads through CToken, the public-key file read back, and
// the private key's components overwritten before a destroy.
//
// Locks: WithCard holds the slot's lock (4) and the token's card transaction
// (6) for the work (binding::WithSlotToken); the token of the work is kept in
// a thread-local pointer, valid only inside it.
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>

#include "binding/directory_binding.h"
#include "binding/slot_work.h"
#include "directory/serializer.h"
#include "keys/key_backend.h"
#include "keys/key_material.h"
#include "kernel_locks.h"
#include "slot.h"
#include "slot_table.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/status.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/no_destructor.h"
#include "vexa/platform/trace.h"

namespace vexa::kernel::keys {
namespace {

thread_local CToken* t_token = nullptr;  // the token of the work WithCard runs on this thread

constexpr DWORD kPublicFileMax = 2048;  // the largest public-key file read

class TokenKeys final : public KeyBackend {
 public:
  long CheckSlot(DWORD hSlot) override { return binding::CheckSlotHandle(hSlot); }
  long SlotName(DWORD hSlot, std::string& name) override { return binding::SlotReaderName(hSlot, name); }
  long WithCard(DWORD hSlot, const std::function<long()>& work) override {
    // slot lock: the token for the whole work; card transaction: the work's
    // commands in one piece
    return binding::WithSlotToken(hSlot, [&work](CToken& t) {
      binding::CurrentTokenScope current(t_token, t);
      return work();
    });
  }

  long SaveDirectory(DWORD hSlot) override {
    return directory::DirectoryRegistry::Instance().SaveSlot(static_cast<long>(hSlot));
  }

  long SecAuthPin(DWORD hSlot, BYTE& ref, Bytes& label) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    ref = t->SecAuthRef();
    label.clear();
    if (ref == 0) return 0;
    binding::DirectorySummary d;
    if (binding::SummariseDirectory(hSlot, {}, d)) {
      for (const auto& p : d.pins)
        if (p.id == ref) {
          label = p.label;
          break;
        }
    }
    return 0;
  }
  long VerifySecAuth(DWORD) override {
    CToken* t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    if (!t->HasSecAuthPin()) Trace(4, "\tno sec auth possible\n");
    return t->VerifySecAuth();
  }
  long OpenDirectory(DWORD hSlot, std::span<const BYTE> aid, KeyDirectory& dir) override {
    binding::DirectoryFacts f;
    if (!binding::FindDirectory(hSlot, aid, f) && !binding::FindDirectory(hSlot, {}, f)) return -1;
    dir.serializer = f.serializer;
    dir.version = f.version2 ? 2 : 1;
    dir.listAid = f.rsaAid;
    dir.listPath = f.rsaPath;
    return 0;
  }
  int DirectoryVersion(DWORD serializer) override {
    binding::DirectoryFacts f;
    if (!binding::FindDirectoryById(serializer, f)) return 0;
    return f.version2 ? 2 : 1;
  }
  long SetModified(DWORD serializer) override {
    return binding::MarkModified(serializer) ? 0 : CObjDefs::ERR_NO_OBJ_FOUND;
  }

  long AllocateKeyId(const KeyPlace& place, std::array<BYTE, 2>& id) override {
    CToken* t = nullptr;
    if (const long r = Location(place, false, t)) return r;
    // A key folder takes an identifier no file of the location has: the DF
    // probe does not see an EF of that identifier, so it is asked too.
    BYTE fid[2] = {0, 0};
    const long r = t->CreateAtFreeId(CToken::FreeKind::KeyDF, fid, [t](const BYTE* cand) -> LONG {
      return t->Card().cmdSELECT_FILE(SEL_EF, cand, 2) == 0 ? 0x6A89 : 0;
    });
    if (r == 0) id = {fid[0], fid[1]};
    return r;
  }
  long GenerateKey(const KeyPlace& place, DWORD bits, BYTE usage, std::span<const BYTE> exponent, bool secAuth,
                   BYTE& algo) override {
    CToken* t = nullptr;
    if (const long r = Location(place, false, t)) return r;
    return t->GenerateKeyEx(place.id.data(), bits, usage, exponent, secAuth ? TRUE : FALSE, &algo);
  }
  long ReadPublicKey(const KeyPlace& place, Bytes& modulus, Bytes& exponent) override {
    CToken* t = nullptr;
    if (const long r = Location(place, true, t)) return r;
    CTavrixM410& card = t->Card();
    DWORD size = 0;
    if (const LONG rc = card.cmdGET_FILE_SIZE(SEL_EF, place.id.data(), 2, &size)) return ToKernelStatus(rc);
    std::vector<BYTE> r1(kPublicFileMax), r2(kPublicFileMax);
    DWORD n1 = static_cast<DWORD>(r1.size());
    const LONG rc = card.cmdREAD_RECORD(1, r1.data(), &n1);
    if (rc == 0) {
      DWORD n2 = static_cast<DWORD>(r2.size());
      if (const LONG rc2 = card.cmdREAD_RECORD(2, r2.data(), &n2)) return ToKernelStatus(rc2);
      r1.resize(std::min<std::size_t>(n1, r1.size()));
      r2.resize(std::min<std::size_t>(n2, r2.size()));
      return ParsePublicKeyRecords(r1, r2, modulus, exponent) ? 0 : CObjDefs::ERR_SERIALIZE;
    }
    if (rc != 0x6981) return ToKernelStatus(rc);  // not a record file: the template
    std::vector<BYTE> file(std::min<DWORD>(size ? size : 10, kPublicFileMax));
    DWORD n = static_cast<DWORD>(file.size());
    if (const LONG r = card.cmdREAD_BINARY(file.data(), &n)) return ToKernelStatus(r);
    file.resize(std::min<std::size_t>(n, file.size()));
    return ParsePublicKeyTemplate(file, modulus, exponent) ? 0 : CObjDefs::ERR_SERIALIZE;
  }
  long CreateKeyFolder(const KeyPlace& place, DWORD bits, bool secAuth) override {
    CToken* t = nullptr;
    if (const long r = Location(place, false, t)) return r;
    return t->CreateRSADF(place.id.data(), bits, secAuth ? TRUE : FALSE);
  }
  long WritePrivateKey(const KeyPlace& place, DWORD bits, BYTE usage, bool secAuth, const PrivateParts& parts,
                       BYTE& algo) override {
    CToken* t = nullptr;
    if (const long r = Location(place, true, t)) return r;
    const BOOL sa = secAuth ? TRUE : FALSE;
    // Keys over 1024 bits on M4.10 and later are kept as the five CRT parts
    // only; the others as modulus and private exponent.
    const bool crtCard = bits > 1024 && t->TavrixVersion() >= CToken::V_M410;
    if (crtCard) {
      if (!parts.IsCrt()) return CObjDefs::ERR_NOT_SUPPORTED;
      const std::array<std::span<const BYTE>, 5> comps = {parts.crt[0], parts.crt[1], parts.crt[2], parts.crt[3],
                                                          parts.crt[4]};
      return t->CreateKeyExRsa2(place.id.data(), &algo, CToken::KEY_PRIVATE, bits, usage, sa, comps);
    }
    if (parts.exponent.empty()) return CObjDefs::ERR_INVALID_PARAMETER;
    if (const long r = t->CreateKeyEx(place.id.data(), &algo, CToken::KEY_PRIVATE, bits, usage, sa)) return r;
    return t->UpdateKey(place.id.data(), parts.modulus, parts.exponent, CToken::KEY_PRIVATE);
  }
  long WritePublicKey(const KeyPlace& place, DWORD bits, std::span<const BYTE> modulus,
                      std::span<const BYTE> exponent) override {
    CToken* t = nullptr;
    if (const long r = Location(place, true, t)) return r;
    if (const long r = t->CreateKeyEx(place.id.data(), nullptr, CToken::KEY_PUBLIC, bits, 3, FALSE);
        r != 0 && r != CObjDefs::ERR_FILE_EXISTS)
      return r;
    return t->UpdateKey(place.id.data(), modulus, exponent, CToken::KEY_PUBLIC);
  }
  long UseKey(const KeyPlace& place, BYTE algo, DWORD action, DWORD type, BYTE usage, DWORD keyLen,
              std::span<const BYTE> in, SecureBytes& out) override {
    if (type & CToken::KEY_PUBLIC) {
      // The card computes with private keys only: the public part's
      // operations run in software on the key's public-key file.
      Bytes n, e;
      if (const long r = ReadPublicKey(place, n, e)) return r;
      return PublicKeyOperation(n, e, action, in, out);
    }
    CToken* t = nullptr;
    if (const long r = Location(place, true, t)) return r;
    std::vector<BYTE> result;
    const long r = t->UseKey(algo, action, type, usage, place.privateId, keyLen, in, result);
    if (r == 0) out.assign(result.begin(), result.end());
    if (!result.empty()) OPENSSL_cleanse(result.data(), result.size());
    return r;
  }
  long WipePrivateKey(const KeyPlace& place, DWORD bits) override {
    CToken* t = nullptr;
    if (const long r = Location(place, true, t)) return r;
    // Every component the key can have. Keys over 1024 bits on M4.10 and
    // later are the five CRT values, each half the key's length; the others
    // hold modulus and private exponent (0x20, 0x21) at the key's length, or,
    // generated on the card, the CRT values: those are overwritten too. A CRT
    // class the key never had answers "referenced data not found" on some
    // cards: nothing to overwrite there.
    const DWORD len = bits / 8;
    const bool v410 = t->TavrixVersion() >= CToken::V_M410;
    const bool crtOnly = v410 && bits > 1024;
    for (BYTE cls = 0x20; cls <= 0x24; ++cls) {
      const DWORD n = (cls <= 0x21 && !crtOnly ? len : len / 2) + 2;
      const std::vector<BYTE> ff(n, 0xFF);
      const LONG rc =
          v410 ? t->Card().cmdCHANGE_KEY_DATA(place.privateId, static_cast<t_OBJCLASS>(cls), ff.data(), n, MECH_1,
                                              MECH_80)
               : t->Card().cmdCHANGE_REFERENCE_DATA(place.privateId, static_cast<t_OBJCLASS>(cls), ff.data(), n,
                                                    MECH_1, MECH_80);
      if (rc == 0x6A88 && cls > 0x21) continue;
      if (rc != 0) {
        Trace(4, "\tkey component 0x%02x not overwritten (0x%04x)\n", static_cast<unsigned>(cls),
              static_cast<unsigned>(rc));
        return ToKernelStatus(rc);
      }
    }
    return 0;
  }
  long DeletePublicKey(const KeyPlace& place) override {
    CToken* t = nullptr;
    if (const long r = Location(place, true, t)) return r;
    return t->DeleteFile(place.id.data());
  }
  long DeleteKeyFolder(const KeyPlace& place) override {
    CToken* t = nullptr;
    if (const long r = Location(place, false, t)) return r;
    return t->DeleteDF(place.id.data());
  }

 private:
  // Selects the key's location (into: and its folder); t: the work's token.
  static long Location(const KeyPlace& place, bool into, CToken*& t) {
    t = t_token;
    if (t == nullptr) return CObjDefs::ERR_NO_TOKEN;
    CToken::Location loc;
    loc.objAid = place.aid;
    loc.objPath = place.path;
    // Into the key's folder: one SELECT by path from the MF when the card
    // allows it (the folder the card had current is never assumed).
    return into ? t->SelectKeyFolder(loc, place.id.data()) : t->SelectLocation(loc);
  }
};

// guards: the installed backend
std::mutex& BackendMutex() {
  static vexa::NoDestructor<std::mutex> mu;
  return *mu;
}
std::shared_ptr<KeyBackend>& Installed() {
  static vexa::NoDestructor<std::shared_ptr<KeyBackend>> b;
  return *b;
}

}  // namespace

std::shared_ptr<KeyBackend> TokenKeyBackend() {
  // In the library's own storage, never destroyed: the pointer owns nothing.
  static vexa::NoDestructor<TokenKeys> b;
  return std::shared_ptr<KeyBackend>(std::shared_ptr<void>(), &*b);
}

std::shared_ptr<KeyBackend> GetKeyBackend() {
  {
    std::lock_guard<std::mutex> l(BackendMutex());  // guards the installed backend
    if (Installed()) return Installed();
  }
  return TokenKeyBackend();
}

void SetKeyBackend(std::shared_ptr<KeyBackend> backend) {
  std::lock_guard<std::mutex> l(BackendMutex());  // guards the installed backend
  Installed() = std::move(backend);
}

}  // namespace vexa::kernel::keys
