/*
 * Implements RSA and 3DES key objects and the commands that use them. Creation templates and
 * component loads fill a key's class-indexed component map, where each entry has a loaded flag.
 * GENERATE KEY PAIR writes the public key to an EF and installs the private key in the CRT form.
 * MANAGE SECURITY ENVIRONMENT stores a key reference and its DF path in the session, and PERFORM
 * SECURITY OPERATION and the card signature command later look the key up again through that path.
 * MSE must therefore come first. Every change to card state sets ctx.dirty.
 */
#include "keys.h"

#include <algorithm>

#include "crypto_prims.h"
#include "filesystem.h"
#include "security.h"
#include "tlv.h"

namespace vexa::vcard {
namespace {

// Refuse never returns, so functions such as Des3Key, SessionKey and CmdPso can end with it
// without a return statement.
[[noreturn]] void Refuse(uint16_t s) { throw CardStatus{s}; }

// Access-record positions of a key object.
constexpr size_t kAcUse = 0, kAcChange = 1;
// The limit applies to a value as sent, header included; creation and loading both reject longer
// values with wrong length.
constexpr size_t kMaxComponent = 1024;

// An empty span counts as all FF, so an empty value is treated as a placeholder.
bool AllFf(std::span<const uint8_t> v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xFF; });
}

// A component as sent: with the (length + 1, 00) header it is stripped.
SecureBytes ComponentValue(std::span<const uint8_t> v) {
  // For example, 81 00 followed by 128 bytes has size 130 and v[0] = 129, so the stored value is
  // the 128 bytes. A value longer than 256 bytes can never match a one-byte length and is kept
  // whole.
  if (v.size() >= 3 && v[0] == v.size() - 1 && v[1] == 0x00) v = v.subspan(2);
  return SecureBytes(v.begin(), v.end());
}

bool Loaded(const KeyObject& k, uint8_t cls) {
  auto it = k.comps.find(cls);
  // Placeholders from creation templates exist in the map but have loaded false, so they never
  // count here.
  return it != k.comps.end() && it->second.loaded && !it->second.value.empty();
}

// Loaded classes 22 to 24 make classes 20 and 21 read as p and q instead of modulus and private
// exponent.
bool IsCrt(const KeyObject& k) { return Loaded(k, 0x22) && Loaded(k, 0x23) && Loaded(k, 0x24); }

// The key length in bytes: the modulus length, or twice the prime length.
size_t ModulusLength(const KeyObject& k) {
  if (IsCrt(k)) {
    // The CRT form stores no modulus, so it is rebuilt as p*q on every call and its byte count is
    // taken as the key length.
    const SecureBytes n = Multiply(k.comps.at(0x20).value, k.comps.at(0x21).value);
    return n.size();
  }
  if (Loaded(k, 0x20)) {
    const auto& n = k.comps.at(0x20).value;
    // Leading zero bytes are not counted; for example, a 129-byte modulus starting with 00 gives
    // 128.
    size_t i = 0;
    while (i < n.size() && n[i] == 0) ++i;
    return n.size() - i;
  }
  // With nothing loaded, the length recorded from the creation template is used, as GENERATE KEY
  // PAIR needs.
  return k.size;
}

RsaKeyParts CrtParts(const KeyObject& k) {
  RsaKeyParts p;
  p.p = k.comps.at(0x20).value;
  p.q = k.comps.at(0x21).value;
  p.dp = k.comps.at(0x22).value;
  p.dq = k.comps.at(0x23).value;
  p.qinv = k.comps.at(0x24).value;
  return p;
}

// The RSA private operation on a block of the modulus length.
SecureBytes PrivateOp(const KeyObject& k, std::span<const uint8_t> block) {
  // 3DES keys have no private operation.
  if (k.algo == kAlgo3Des) Refuse(sw::kConditionsNotSatisfied);
  std::optional<SecureBytes> r;
  if (IsCrt(k)) {
    // IsCrt covers only classes 22 to 24, so p and q are checked separately.
    if (!Loaded(k, 0x20) || !Loaded(k, 0x21)) Refuse(sw::kConditionsNotSatisfied);
    r = RsaCrt(block, CrtParts(k), ModulusLength(k));
  } else {
    if (!Loaded(k, 0x20) || !Loaded(k, 0x21)) Refuse(sw::kConditionsNotSatisfied);
    // In this form class 21 is the exponent and class 20 the modulus.
    r = RsaModExp(block, k.comps.at(0x21).value, k.comps.at(0x20).value);
  }
  if (!r) Refuse(sw::kWrongData);
  // Left-align to the modulus length (a modulus stored with leading zeros).
  const size_t len = ModulusLength(k);
  // Only a longer result is trimmed, by dropping leading bytes; a shorter one is returned as it
  // is.
  if (r->size() > len) r->erase(r->begin(), r->begin() + static_cast<std::ptrdiff_t>(r->size() - len));
  return *r;
}

SecureBytes Des3Key(const KeyObject& k) {
  if (!Loaded(k, 0x20)) Refuse(sw::kConditionsNotSatisfied);
  const auto& v = k.comps.at(0x20).value;
  // 24 or more bytes give a 24-byte key and 16 to 23 bytes a 16-byte key; anything shorter is
  // refused.
  if (v.size() >= 24) return SecureBytes(v.begin(), v.begin() + 24);
  if (v.size() >= 16) return SecureBytes(v.begin(), v.begin() + 16);
  Refuse(sw::kConditionsNotSatisfied);
}

// Searches only the DF recorded at MSE time, not its parents. A missing reference or path means no
// MSE was done, or a restore cleared it.
KeyObject& SessionKey(Context& ctx, const std::optional<uint8_t>& ref, const std::optional<Path>& df) {
  if (!ref || !df) Refuse(sw::kConditionsNotSatisfied);
  FileNode* node = Resolve(ctx.st, *df);
  if (node)
    for (auto& k : node->keys)
      if (k.ref == *ref) return k;
  Refuse(sw::kRefNotFound);
}

// PKCS #1 block type 1 around the data (with the stored DigestInfo prefix in front
// of a bare 20-byte hash for keys that ask for it).
SecureBytes SignatureBlock(const Context& ctx, const KeyObject& k, std::span<const uint8_t> data) {
  Bytes msg;
  // The prefix is prepended only for 20-byte input with algorithm byte 88 or 08; otherwise the
  // data is the whole message.
  if (data.size() == 20 && (k.algo == 0x88 || k.algo == 0x08) && !ctx.st.digestInfoPrefix.empty())
    msg = ctx.st.digestInfoPrefix;
  msg.insert(msg.end(), data.begin(), data.end());
  const size_t len = ModulusLength(k);
  // Type 1 needs 11 bytes of overhead (00 01, at least eight FF, 00). A 128-byte key therefore
  // takes up to 117 bytes, and a 15-byte prefix plus a 20-byte hash fits.
  if (msg.empty() || msg.size() + 11 > len) Refuse(sw::kWrongLength);
  SecureBytes block(len, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  // Every byte from index 2 up to this separator stays FF.
  block[len - msg.size() - 1] = 0x00;
  std::copy(msg.begin(), msg.end(), block.end() - static_cast<std::ptrdiff_t>(msg.size()));
  return block;
}

Bytes Out(const SecureBytes& s) { return Answer(Bytes(s.begin(), s.end()), sw::kOk); }

// WritePublicKeyFile does not mark the state dirty itself.
void WritePublicKey(Context& ctx, FileNode& ef, const RsaKeyParts& k) {
  WritePublicKeyFile(ef, k);
  ctx.dirty = true;
}

}  // namespace

// Both layouts check the size before writing anything, so a refusal leaves the file unchanged.
void WritePublicKeyFile(FileNode& ef, const RsaKeyParts& k) {
  if (ef.kind == FileKind::Record) {
    // tag, length + 2, length + 1, 00, value (one-byte lengths); for values
    // over 253 bytes both lengths take the form 82 HH LL.
    auto rec = [](uint8_t tag, const SecureBytes& v) {
      Bytes out{tag};
      auto len = [&](size_t n) {
        if (v.size() + 2 <= 0xFF) {
          out.push_back(static_cast<uint8_t>(n));
        } else {
          out.push_back(0x82);
          out.push_back(static_cast<uint8_t>(n >> 8));
          out.push_back(static_cast<uint8_t>(n));
        }
      };
      // The form is chosen from v's size, so both lengths always use the same form. A 128-byte
      // modulus gives 10 82 81 00 followed by the value. A 256-byte modulus gives 10 82 01 05 82
      // 01 01 00 followed by the value.
      const bool big = v.size() + 2 > 0xFF;
      len(v.size() + 2 + (big ? 3 : 0));
      len(v.size() + 1);
      out.push_back(0x00);
      out.insert(out.end(), v.begin(), v.end());
      return out;
    };
    Bytes r1 = rec(0x10, k.n), r2 = rec(0x11, k.e);
    // Both records together must fit within the file size.
    if (r1.size() + r2.size() > ef.size) Refuse(sw::kNotEnoughMemory);
    ef.records = {r1, r2};
  } else if (ef.kind == FileKind::Transparent) {
    // 7F 49 82 LL LL | 81 82 NN NN modulus | 82 EL exponent, zero-filled to the file size.
    const size_t body = 4 + k.n.size() + 2 + k.e.size();
    // With a 128-byte modulus and a 3-byte exponent, body is 137 (0x89), so the template starts 7F
    // 49 82 00 89 81 82 00 80 and is 142 bytes long. The exponent length takes one byte only.
    Bytes t{0x7F, 0x49, 0x82, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body), 0x81, 0x82,
            static_cast<uint8_t>(k.n.size() >> 8), static_cast<uint8_t>(k.n.size())};
    t.insert(t.end(), k.n.begin(), k.n.end());
    t.push_back(0x82);
    t.push_back(static_cast<uint8_t>(k.e.size()));
    t.insert(t.end(), k.e.begin(), k.e.end());
    if (t.size() > ef.size) Refuse(sw::kNotEnoughMemory);
    // Zeroing first means bytes past the template do not keep earlier contents.
    std::fill(ef.data.begin(), ef.data.end(), 0x00);
    std::copy(t.begin(), t.end(), ef.data.begin());
  } else {
    Refuse(sw::kIncompatibleFile);
  }
}

void InstallGeneratedKey(KeyObject& k, const RsaKeyParts& parts) {
  // Kept in the CRT form: four times faster to use than modulus and exponent.
  k.comps[0x20] = {parts.p, true};
  k.comps[0x21] = {parts.q, true};
  k.comps[0x22] = {parts.dp, true};
  k.comps[0x23] = {parts.dq, true};
  k.comps[0x24] = {parts.qinv, true};
  // The CRT form has no public exponent, so it is kept apart for ENCIPHER.
  k.publicExponent = Bytes(parts.e.begin(), parts.e.end());
  k.size = static_cast<uint16_t>(parts.n.size());
}


// Walks from the current DF towards the root by dropping the last path element. The first match
// wins, so a key in a nearer DF hides one with the same reference further up.
KeyObject* FindKey(Context& ctx, uint8_t ref, Path* where) {
  Path p = ctx.Ch().df;
  while (!p.empty()) {
    if (FileNode* df = Resolve(ctx.st, p))
      for (auto& k : df->keys)
        if (k.ref == ref) {
          if (where) *where = p;
          return &k;
        }
    p.pop_back();
  }
  return nullptr;
}

void CreateKeyObject(Context& ctx, uint8_t objClass, uint8_t ref, const Bytes& options, const Bytes& ac,
                     const Bytes& sm, const Bytes* value) {
  // Unlike FindKey, creation only looks in the current DF.
  FileNode& df = CurrentDf(ctx);
  auto it = std::find_if(df.keys.begin(), df.keys.end(), [&](const KeyObject& k) { return k.ref == ref; });
  if (value && value->size() > kMaxComponent) Refuse(sw::kWrongLength);
  KeyComponent comp;
  if (value) {
    comp.value = ComponentValue(*value);
    // An all-FF value marks an unloaded placeholder. Its value becomes a run of FF two bytes
    // shorter than sent, so 66 FF bytes become a 64-byte placeholder.
    comp.loaded = !AllFf(*value);
    if (!comp.loaded) comp.value.assign(value->size() >= 2 ? value->size() - 2 : 0, 0xFF);
  }
  if (objClass == 0x20) {
    if (it != df.keys.end()) Refuse(sw::kFileExists);
    KeyObject k;
    k.ref = ref;
    k.options = options;
    k.algo = options.size() >= 3 ? options[2] : 0;
    k.ac = ac;
    k.sm = sm;
    // The two header bytes are subtracted whether or not the value carries them.
    k.size = static_cast<uint16_t>(value && value->size() >= 2 ? value->size() - 2 : 0);
    if (value) k.comps[0x20] = std::move(comp);
    df.keys.push_back(std::move(k));
  } else {
    if (it == df.keys.end()) Refuse(sw::kRefNotFound);
    // A template adds each class once; LoadKeyComponent overwrites it later.
    if (it->comps.count(objClass)) Refuse(sw::kFileExists);
    it->comps[objClass] = std::move(comp);
    // A third component makes it a CRT key: the class-20 template gave the
    // length of a prime, half the key length.
    if (objClass == 0x22) it->size = static_cast<uint16_t>(2 * it->size);
  }
  ctx.dirty = true;
}

Bytes LoadKeyComponent(Context& ctx, uint8_t objClass, uint8_t ref, const Bytes& data) {
  // Only classes 20 to 24 can be loaded.
  if (objClass < 0x20 || objClass > 0x24) Refuse(sw::kWrongP1P2);
  KeyObject* k = FindKey(ctx, ref);
  if (!k) Refuse(sw::kRefNotFound);
  // Unlike creation, loading also searches parent DFs and needs the change access record.
  RequireAccess(ctx, k->ac, kAcChange);
  if (data.empty() || data.size() > kMaxComponent) Refuse(sw::kWrongLength);
  KeyComponent& comp = k->comps[objClass];
  comp.loaded = !AllFf(data);
  // An all-FF load stores the bytes unstripped and unloaded, which clears the component.
  comp.value = comp.loaded ? ComponentValue(data) : SecureBytes(data.begin(), data.end());
  // Modulus or private exponent: the key is in (or goes back to) that form.
  if (objClass == 0x20 || objClass == 0x21) {
    // Clearing the exponent blocks RSA ENCIPHER. Unloading classes 22 to 24 means a CRT key needs
    // 20 and 21 loaded before 22 to 24.
    k->publicExponent.clear();
    for (uint8_t cls : {0x22, 0x23, 0x24})
      if (k->comps.count(cls)) k->comps[cls].loaded = false;
  }
  ctx.dirty = true;
  return Answer(sw::kOk);
}

Bytes CmdGenerateKeyPair(Context& ctx, const Command& c) {
  if (c.p1 != 0 || c.p2 != 0) Refuse(sw::kWrongP1P2);
  const Bytes& d = c.data;
  // Byte 1 is the key reference and bytes 2 and 3 the EF's file ID; bytes 4 to 7 are not read.
  if (d.size() < 8 || d[0] != 0x20) Refuse(sw::kWrongData);
  Bytes e{0x01, 0x00, 0x01};
  if (d.size() > 8) {
    // (exponent length + 1) 00 exponent
    if (d.size() < 11 || d[8] != d.size() - 9 || d[9] != 0x00) Refuse(sw::kWrongData);
    e.assign(d.begin() + 10, d.end());
    // The default exponent is replaced only by an odd one of 3 to 8 bytes.
    if (e.size() < 3 || e.size() > 8 || !(e.back() & 1)) Refuse(sw::kWrongData);
  }
  RequireAdminPhase(ctx);
  KeyObject* k = FindKey(ctx, d[1]);
  if (!k || k->algo == kAlgo3Des) Refuse(sw::kRefNotFound);
  RequireAccess(ctx, k->ac, kAcChange);
  // The key length comes from the placeholders of the creation templates.
  const size_t bytes = k->size;
  // The key length must be 512 to 4096 bits, in steps of 64 bits.
  if (bytes < 64 || bytes > 512 || bytes % 8 != 0) Refuse(sw::kWrongData);
  FileNode& df = CurrentDf(ctx);
  const uint16_t fid = static_cast<uint16_t>(d[2] << 8 | d[3]);
  FileNode* ef = nullptr;
  for (auto& f : df.children)
    if (f.fid == fid && f.kind != FileKind::DF) ef = &f;
  if (!ef) Refuse(sw::kFileNotFound);
  RsaKeyParts parts = GenerateRsa(static_cast<unsigned>(bytes * 8), e);
  // The public key is written first, so an EF that is too small refuses before the key object
  // changes.
  WritePublicKey(ctx, *ef, parts);
  InstallGeneratedKey(*k, parts);
  // This keeps the template's length rather than the size InstallGeneratedKey took from n.
  k->size = static_cast<uint16_t>(bytes);
  ctx.dirty = true;
  return Answer(sw::kOk);
}

Bytes CmdMse(Context& ctx, const Command& c) {
  if (c.p1 == 0xF3) {  // restore a stored environment
    if (!c.data.empty()) Refuse(sw::kWrongLength);
    ctx.ses.restoredSe = c.p2;
    // After a restore, PSO refuses until a new MSE selects a key.
    ctx.ses.signKey.reset();
    ctx.ses.cipherKey.reset();
    return Answer(sw::kOk);
  }
  // Only the low nibble of P1 is checked.
  if ((c.p1 & 0x0F) != 0x01) Refuse(sw::kWrongP1P2);
  if (c.p2 != 0xB6 && c.p2 != 0xB8) Refuse(sw::kWrongP1P2);
  // The key reference is the value of 83 (or 84), or the last byte of the data.
  uint8_t ref;
  auto tlvs = ParseTlvs(c.data);
  // 83 01 05 gives reference 05. If tag 83 exists with a length other than 1, tag 84 is not tried
  // and the last data byte is used. The last byte is also used when the data does not parse as
  // TLVs.
  const Tlv* t = tlvs ? FindTag(*tlvs, 0x83) : nullptr;
  if (!t && tlvs) t = FindTag(*tlvs, 0x84);
  if (t && t->value.size() == 1) ref = t->value[0];
  else if (!c.data.empty()) ref = c.data.back();
  else Refuse(sw::kWrongLength);
  Path where;
  // The path is saved so later operations find this key even after another DF is selected.
  if (!FindKey(ctx, ref, &where)) Refuse(sw::kRefNotFound);
  if (c.p2 == 0xB6) {
    ctx.ses.signKey = ref;
    ctx.ses.signKeyDf = where;
  } else {
    ctx.ses.cipherKey = ref;
    ctx.ses.cipherKeyDf = where;
  }
  return Answer(sw::kOk);
}

Bytes CmdPso(Context& ctx, const Command& c) {
  const uint16_t op = static_cast<uint16_t>(c.p1 << 8 | c.p2);
  if (op == 0x9E9A) {  // COMPUTE DIGITAL SIGNATURE
    KeyObject& k = SessionKey(ctx, ctx.ses.signKey, ctx.ses.signKeyDf);
    RequireAccess(ctx, k.ac, kAcUse);
    return Out(PrivateOp(k, SignatureBlock(ctx, k, c.data)));
  }
  if (op == 0x8086) {  // DECIPHER
    KeyObject& k = SessionKey(ctx, ctx.ses.cipherKey, ctx.ses.cipherKeyDf);
    RequireAccess(ctx, k.ac, kAcUse);
    if (k.algo == kAlgo3Des) {
      std::span<const uint8_t> in(c.data);
      // One leading 00 or 01 indicator is dropped when the length is 8n+1; for example, 17 bytes
      // become 16.
      if (in.size() % 8 == 1 && (in[0] == 0x00 || in[0] == 0x01)) in = in.subspan(1);
      if (in.empty() || in.size() % 8 != 0) Refuse(sw::kWrongLength);
      Bytes out = Des3CbcDecrypt(Des3Key(k), in);
      return Answer(std::move(out), sw::kOk);
    }
    // Padding indicator 00, then the cryptogram of the modulus length.
    const size_t len = ModulusLength(k);
    std::span<const uint8_t> in(c.data);
    // With a 128-byte key, the input is either 129 bytes starting 00 or exactly 128 bytes.
    if (in.size() == len + 1 && in[0] == 0x00) in = in.subspan(1);
    if (in.size() != len) Refuse(sw::kWrongLength);
    return Out(PrivateOp(k, in));
  }
  if (op == 0x8680) {  // ENCIPHER
    KeyObject& k = SessionKey(ctx, ctx.ses.cipherKey, ctx.ses.cipherKeyDf);
    RequireAccess(ctx, k.ac, kAcUse);
    if (c.data.empty()) Refuse(sw::kWrongLength);
    Bytes out{0x00};  // padding indicator: no padding added by the card
    if (k.algo == kAlgo3Des) {
      Bytes plain = PadZero(c.data);
      Bytes enc = Des3CbcEncrypt(Des3Key(k), plain);
      SecureWipe(plain.data(), plain.size());
      out.insert(out.end(), enc.begin(), enc.end());
      return Answer(std::move(out), sw::kOk);
    }
    // Needs the public exponent (from generation or a test object) and a modulus; CRT keys need
    // both primes to rebuild it.
    if (k.publicExponent.empty() || !Loaded(k, 0x20) || (IsCrt(k) && !Loaded(k, 0x21))) Refuse(sw::kConditionsNotSatisfied);
    const SecureBytes n = IsCrt(k) ? Multiply(k.comps.at(0x20).value, k.comps.at(0x21).value) : k.comps.at(0x20).value;
    // The output is not padded or trimmed to the modulus length.
    auto r = RsaModExp(c.data, k.publicExponent, n);
    if (!r) Refuse(sw::kWrongData);
    out.insert(out.end(), r->begin(), r->end());
    return Answer(std::move(out), sw::kOk);
  }
  Refuse(sw::kWrongP1P2);
}

Bytes CmdCardSignature(Context& ctx, const Command& c) {
  if (c.p1 != 0 || c.p2 != 0) Refuse(sw::kWrongP1P2);
  // The card signature uses the B8 (cipher) key, not the B6 signing key.
  KeyObject& k = SessionKey(ctx, ctx.ses.cipherKey, ctx.ses.cipherKeyDf);
  RequireAccess(ctx, k.ac, kAcUse);
  return Out(PrivateOp(k, SignatureBlock(ctx, k, c.data)));
}

Bytes CmdPutDataDigestInfo(Context& ctx, const Command& c) {
  // The 15-byte SHA-1 DigestInfo prefix (30 21 ...), alone or with two more
  // bytes before or after it.
  std::span<const uint8_t> v(c.data);
  // From 17 bytes, either the first 15 are kept when they start 30 21, or the first two are
  // dropped.
  if (v.size() == 17) v = v[0] == 0x30 && v[1] == 0x21 ? v.first(15) : v.subspan(2);
  if (v.size() != 15 || v[0] != 0x30 || v[1] != 0x21) Refuse(sw::kWrongData);
  // SignatureBlock prepends this prefix for algorithm bytes 08 and 88.
  ctx.st.digestInfoPrefix.assign(v.begin(), v.end());
  ctx.dirty = true;
  return Answer(sw::kOk);
}

}  // namespace vexa::vcard
