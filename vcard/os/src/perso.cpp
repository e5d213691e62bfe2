/*
 * Builds the first CardState of a virtual card from PersoOptions: the version, ATR, UID record,
 * system keys and a file tree. The tree holds the MF, one application DF with the directory EF and
 * optional PINs, and an optional biometric DF with one record EF and one PIN object per enrolled
 * finger. Options are checked while the state is built, and a bad one throws std::invalid_argument
 * before anything is saved, so CreateCardImage writes only a finished state. BiometricInfoRecord
 * and FormatCommandData encode two byte structures: a biometric template record, and the
 * MAC-protected data of a format command.
 */
#include "vexa/vcard/perso.h"

#include <set>
#include <stdexcept>

#include "crypto_prims.h"
#include "image_store.h"
#include "perso_build.h"
#include "versions.h"
#include "vexa/biosim/match_rule.h"

namespace vexa::vcard {
namespace {

// Returns the default key of n bytes when none is given; a given key must be exactly n bytes long,
// so a 16-byte master key is rejected because 24 are required.
SecureBytes KeyOr(const SecureBytes& given, const uint8_t* def, size_t n, const char* what) {
  if (given.empty()) return SecureBytes(def, def + n);
  if (given.size() != n) throw std::invalid_argument(std::string(what) + " must have " + std::to_string(n) + " bytes");
  return given;
}

// The configuration data of a BioMatch security level (1..5): its threshold in byte 4.
Bytes BioConfiguration(uint8_t level) {
  static constexpr uint8_t kThreshold[5] = {0x85, 0xA5, 0xBE, 0xD3, 0xDB};
  if (level < 1 || level > 5) throw std::invalid_argument("finger security levels are 1 to 5");
  return {0x00, 0x03, 0x01, kThreshold[level - 1], 0x00, 0x00};
}

// Indexes its table without a range check; its only caller runs BioConfiguration on the same level
// first, and that call throws outside 1..5.
unsigned long BioPurpose(uint8_t level) {
  static constexpr unsigned long kPurpose[5] = {0x10010, 0x1000F, 0x1000E, 0x10003, 0x10005};
  return kPurpose[level - 1];
}

// The biometric application with its enrolled fingers.
FileNode BioApplication(const BioSpec& bio, const PinSpec& userPin) {
  // Each finger below adds one record EF and one PIN object to this DF, both keyed by the finger's
  // reference.
  FileNode df;
  df.fid = bio.fid;
  df.kind = FileKind::DF;
  df.descriptor = 0x38;
  df.name = kBioAid;
  df.size = 0x4000;
  df.ac = Bytes(9, 0x00);
  df.sm = Bytes(24, 0xFF);
  std::set<uint8_t> refs;
  for (const auto& f : bio.fingers) {
    if (f.ref == 0 || f.ref > 0x7F) throw std::invalid_argument("finger references are 01..7F");
    // set::insert returns false for a reference already seen, so a second finger with reference 05
    // throws.
    if (!refs.insert(f.ref).second) throw std::invalid_argument("two fingers with one reference");
    if (f.finger < 0 || f.finger > 9) throw std::invalid_argument("fingers are 0..9");
    if (f.maxTries < 1 || f.maxTries > 15) throw std::invalid_argument("a finger has 1 to 15 tries");
    const Bytes config = BioConfiguration(f.level);
    SecureBytes reference(VEXA_BIOSIM_REFERENCE_SIZE), proprietary(VEXA_BIOSIM_PROPRIETARY_SIZE);
    // Enrolment fills both buffers for the named person's finger, using a purpose chosen by the
    // same level as the configuration; a failure throws rather than storing empty templates.
    if (vexa_biosim_enrolment(f.person.c_str(), f.finger, BioPurpose(f.level), reference.data(), proprietary.data()) !=
        VEXA_BIOSIM_OK)
      throw std::invalid_argument("no enrolment for finger " + std::to_string(f.finger) + " of " + f.person);

    FileNode ef;
    // The EF id is F000 plus the reference: reference 05 gives EF F005.
    ef.fid = static_cast<uint16_t>(0xF000 | f.ref);
    ef.kind = FileKind::Record;
    ef.descriptor = 0x05;
    ef.records.push_back(BiometricInfoRecord(Bytes(proprietary.begin(), proprietary.end())));
    // The file is sized to exactly its one record, for example 30 bytes for 10 bytes of
    // proprietary data.
    ef.size = static_cast<uint32_t>(ef.records.front().size());
    ef.ac = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    ef.sm = Bytes(24, 0xFF);
    df.children.push_back(std::move(ef));

    // As the three Init_PINex parts leave it: class of the last part (02), its
    // "last" option byte 03, device byte 20; the configuration data, then the
    // reference body (the template without its 6-byte header).
    PinObject pin;
    pin.ref = f.ref;
    pin.objClass = 0x02;
    pin.options = {0x03, f.maxTries, 0x20, f.maxTries, 0xFF, 0xFF, 0xFF, 0x00};
    pin.ac = Bytes(7, 0x00);
    pin.sm = Bytes(16, 0xFF);
    pin.value.assign(config.begin(), config.end());
    // The value length is 6 configuration bytes plus the reference size minus its header size.
    pin.value.insert(pin.value.end(), reference.begin() + VEXA_BIOSIM_REFERENCE_HEADER_SIZE, reference.end());
    pin.maxTries = pin.triesLeft = f.maxTries;
    pin.grants.assign(userPin.grants.begin(), userPin.grants.end());  // what the user PIN grants
    df.pins.push_back(std::move(pin));
  }
  return df;
}

}  // namespace

// Wraps 1..200 bytes of proprietary data in three nested length-prefixed layers. Each single
// length byte is enough because at most 200 bytes go in. For 10 bytes, a0 has 8 + 10 = 18 bytes
// and value has 7 + 18 = 25, so the record is 01 1C 7F 60 19 followed by the value: 30 bytes in
// all.
Bytes BiometricInfoRecord(const Bytes& proprietaryData) {
  if (proprietaryData.empty() || proprietaryData.size() > 200) throw std::invalid_argument("proprietary data of 1 to 200 bytes");
  Bytes a0{0xC0, 0x01, 0x01, 0x81, 0x01, 0x08, 0xC1, static_cast<uint8_t>(proprietaryData.size())};
  a0.insert(a0.end(), proprietaryData.begin(), proprietaryData.end());
  Bytes value{0xA1, 0x00, 0x80, 0x01, 0x20, 0xA0, static_cast<uint8_t>(a0.size())};
  value.insert(value.end(), a0.begin(), a0.end());
  // The length byte L + 3 must not wrap.
  if (value.size() > 252) throw std::invalid_argument("biometric information template too long");
  // Byte 1 counts the rest of the record: the two tag bytes, the length byte and the value.
  Bytes rec{0x01, static_cast<uint8_t>(value.size() + 3), 0x7F, 0x60, static_cast<uint8_t>(value.size())};
  rec.insert(rec.end(), value.begin(), value.end());
  return rec;
}

// Turns a PinSpec into a card PIN object after range checks. It throws for a reference of 00 or
// above 7F, for an empty value or one over 64 bytes, and for more than 15 tries. Zero tries are
// accepted. Each message starts with `what`, so the failing PIN is named.
PinObject MakePin(const PinSpec& s, const char* what) {
  if (s.ref == 0 || s.ref > 0x7F) throw std::invalid_argument(std::string(what) + ": reference out of 01..7F");
  if (s.value.empty() || s.value.size() > 64) throw std::invalid_argument(std::string(what) + ": value of 1 to 64 bytes");
  if (s.maxTries > 15) throw std::invalid_argument(std::string(what) + ": at most 15 tries");
  PinObject p;
  p.ref = s.ref;
  p.objClass = 0x00;
  p.options = {0x02, s.maxTries, 0x87, s.maxTries, 0xFF, 0xFF, 0x00, s.unblockRef};
  p.ac = Bytes(7, 0x00);
  p.sm = Bytes(16, 0xFF);
  // Only the first SM byte changes when secure messaging is required; the other 15 stay FF.
  if (s.smRequired) p.sm[0] = 0x01;
  p.value.assign(s.value.begin(), s.value.end());
  p.maxTries = s.maxTries;
  p.triesLeft = s.maxTries;
  p.unblockRef = s.unblockRef;
  p.grants.assign(s.grants.begin(), s.grants.end());
  return p;
}

CardState BuildCardState(const PersoOptions& o) {
  auto ver = FindVersion(o.version);
  if (!ver) throw std::invalid_argument("unknown card OS version: " + o.version);
  CardState st;
  st.version = o.version;
  st.versionBytes = {0xC8, ver->versionByte};
  // An explicit ATR takes precedence; otherwise the version and ATR profile select a default, and
  // an empty result means that pair has none.
  st.atr = o.atr.empty() ? DefaultAtr(o.version, o.atrProfile) : o.atr;
  if (st.atr.empty()) throw std::invalid_argument("no ATR for version " + o.version + " and profile " + o.atrProfile);
  if (st.atr.size() < 2 || st.atr.size() > 33) throw std::invalid_argument("an ATR has 2 to 33 bytes");
  st.lifeCycle = o.lifeCycle;
  if (!o.uidRecord.empty()) {
    if (o.uidRecord.size() < 16 || o.uidRecord.size() > 96) throw std::invalid_argument("UID record of 16 to 96 bytes");
    st.uidRecord = o.uidRecord;
  } else {
    // Without a UID record, one of 24 bytes is built: byte 0 is 3B, the 6-byte serial fills bytes
    // 10..15, and the rest stay zero.
    if (o.serial.size() != 6) throw std::invalid_argument("card serial number must have 6 bytes");
    st.uidRecord = Bytes(24, 0x00);
    st.uidRecord[0] = 0x3B;
    std::copy(o.serial.begin(), o.serial.end(), st.uidRecord.begin() + 10);
  }
  if (o.memoryKb == 0) throw std::invalid_argument("memory size must not be 0");
  st.memoryKb = o.memoryKb;
  // The master key is 24 bytes and the three system keys 16 bytes each; each one falls back to its
  // default only when left empty.
  st.masterKey = KeyOr(o.masterKey, kDefaultMasterKey, 24, "master key");
  st.systemKeys[0x00] = KeyOr(o.formatKey, kDefaultFormatKey, 16, "format key");
  st.systemKeys[0x01] = KeyOr(o.eraseKey, kDefaultEraseKey, 16, "erase key");
  st.systemKeys[0x02] = KeyOr(o.authKey, kDefaultAuthKey, 16, "authentication key");
  for (const auto& p : o.packages) st.packages.push_back({p.id, p.version});

  if (o.aid.empty() || o.aid.size() > 16) throw std::invalid_argument("AID of 1 to 16 bytes");
  if (o.appFid == 0x3F00 || o.appFid == 0xFFFF || o.directoryFid == 0x3F00 || o.directoryFid == 0xFFFF)
    throw std::invalid_argument("reserved file identifier");
  // A directory size of 0 is rejected, and any given contents must fit it; they are later
  // zero-padded to the full size.
  if (o.directorySize == 0 || o.directoryContent.size() > o.directorySize)
    throw std::invalid_argument("directory contents larger than the directory file");
  if (o.directorySize > o.appQuota) throw std::invalid_argument("directory file larger than the application quota");
  // The KB value is widened to 32 bits before the multiply, so 64 KB compares as 65536 bytes.
  if (o.directorySize > static_cast<uint32_t>(o.memoryKb) * 1024u)
    throw std::invalid_argument("directory file larger than the card memory");

  FileNode mf;
  mf.fid = 0x3F00;
  mf.kind = FileKind::DF;
  mf.descriptor = 0x38;
  mf.size = 0xFFFF;
  mf.ac = Bytes(9, 0x00);
  mf.sm = Bytes(24, 0xFF);

  FileNode app;
  app.fid = o.appFid;
  app.kind = FileKind::DF;
  app.descriptor = 0x38;
  app.name = o.aid;
  app.size = o.appQuota;
  app.ac = Bytes(9, 0x00);
  app.sm = Bytes(24, 0xFF);

  FileNode dir;
  dir.fid = o.directoryFid;
  dir.kind = FileKind::Transparent;
  dir.descriptor = 0x01;
  dir.size = o.directorySize;
  dir.data = o.directoryContent;
  // The directory EF always holds exactly directorySize bytes, which lets a directory later be
  // copied into it in place.
  dir.data.resize(o.directorySize, 0x00);
  dir.sm = Bytes(24, 0xFF);
  if (o.withPins) {
    const uint8_t d = o.directoryPin.ref;
    // With PINs, the second and third access bytes carry the directory PIN's reference; without
    // PINs they are 00.
    dir.ac = {0x00, d, d, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    std::set<uint8_t> refs;
    // Duplicate references are rejected here, before MakePin checks each PIN's range and value.
    for (const PinSpec* s : {&o.userPin, &o.puk, &o.directoryPin})
      if (!refs.insert(s->ref).second) throw std::invalid_argument("two PINs with one reference");
    app.pins.push_back(MakePin(o.userPin, "user PIN"));
    app.pins.push_back(MakePin(o.puk, "PUK"));
    app.pins.push_back(MakePin(o.directoryPin, "directory PIN"));
  } else {
    dir.ac = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
  }
  app.children.push_back(std::move(dir));
  // The application DF is the MF's first child; the biometric DF, when present, comes after it.
  mf.children.push_back(std::move(app));
  // A biometric DF is built when requested, even with no fingers, and whenever fingers are listed.
  if (o.bio.application || !o.bio.fingers.empty()) {
    if (o.bio.fid == 0x3F00 || o.bio.fid == 0xFFFF || o.bio.fid == o.appFid)
      throw std::invalid_argument("the biometric application needs a file identifier of its own");
    // The card keeps one security status per reference: a finger shares none with a PIN.
    for (const auto& f : o.bio.fingers)
      for (const PinSpec* s : {&o.userPin, &o.puk, &o.directoryPin})
        if (o.withPins && f.ref == s->ref) throw std::invalid_argument("a finger reference is also a PIN's");
    mf.children.push_back(BioApplication(o.bio, o.userPin));
  }
  st.mf = std::move(mf);
  return st;
}

// The whole state is built and checked first, so bad options throw before the image file is
// touched.
void CreateCardImage(const std::string& path, const PersoOptions& options) {
  SaveImageFile(path, BuildCardState(options));
}

// Returns a 40-byte template, 6F 26, with the Retail MAC appended. The template holds the MF size
// big-endian (0x4000 gives 40 00), nine zero bytes and twenty FF bytes.
Bytes FormatCommandData(uint16_t mfSize, const SecureBytes& formatKey) {
  if (formatKey.size() != 16) throw std::invalid_argument("format key must have 16 bytes");
  Bytes t{0x6F, 0x26, 0x85, 0x03, 0x01, static_cast<uint8_t>(mfSize >> 8), static_cast<uint8_t>(mfSize), 0x86, 0x09};
  t.insert(t.end(), 9, 0x00);
  t.push_back(0x8B);
  t.push_back(0x14);
  t.insert(t.end(), 20, 0xFF);
  // The header's last byte is the template size plus eight, 48 here; the MAC covers this 4-byte
  // header and the template, zero-padded, under the 16-byte format key.
  Bytes macInput{0x40, 0x00, 0x01, static_cast<uint8_t>(t.size() + 8)};
  macInput.insert(macInput.end(), t.begin(), t.end());
  Bytes mac = RetailMac(formatKey, PadZero(macInput));
  t.insert(t.end(), mac.begin(), mac.end());
  return t;
}

}  // namespace vexa::vcard
