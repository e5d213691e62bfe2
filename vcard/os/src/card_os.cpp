// The card: command dispatch over the handlers, logical channels, secure
// messaging, and writing the image after every command that changed it.
#include "vexa/vcard/card_os.h"

#include <sys/stat.h>

#include <stdexcept>

#include "admin.h"
#include "filesystem.h"
#include "image_store.h"
#include "keys.h"
#include "secure_messaging.h"
#include "security.h"
#include "vexa/platform/scope_wipe.h"

namespace vexa::vcard {
namespace {

// Status answered instead of a command's own answer when the command changed the card but the
// image file could not be written.
constexpr uint16_t kMemoryFailure = 0x6581;

// Each virtual card holds three pieces of state. The card's persistent state `st_` is loaded from
// the image file. The session state `ses_` is rebuilt at every power-on and power-off. `stamp_`
// identifies the version of the file this card last read or wrote. Process is the single entry
// point for commands.
class VirtualCard final : public ICardOs {
 public:
  VirtualCard(std::string path, CardState st) : path_(std::move(path)), st_(std::move(st)) {
    auto v = FindVersion(st_.version);
    // Throws for an image whose version has no entry in FindVersion, so every later command can
    // rely on `ver_`.
    if (!v) throw std::runtime_error(path_ + ": unknown card OS version " + st_.version);
    ver_ = *v;
    // Stamped at opening, so the first PowerOn reloads only if the file changed after
    // OpenCardImage read it.
    stamp_ = Stamp();
    Reset();
  }

  Bytes Atr() const override { return st_.atr; }
  // A card image changed by another simulator (another process) while this
  // card was powered off is read again, so both see the same card.
  void PowerOn() override {
    // Reload comes before Reset, so the new session starts at the MF of the state just loaded.
    ReloadIfChanged();
    Reset();
  }
  void PowerOff() override { Reset(); }

  // Never throws. A CardStatus becomes its own status word and any other exception becomes
  // `sw::kNoDiagnosis`, so every answer carries at least a status word.
  Bytes Process(const Bytes& apdu) override {
    try {
      return Run(apdu);
    } catch (const CardStatus& s) {
      return Answer(s.sw);
    } catch (...) {
      return Answer(sw::kNoDiagnosis);
    }
  }

 private:
  // Device, inode, size and nanosecond modification time together. The atomic rename in
  // SaveImageFile gives the file a new inode, so a replacement is noticed even when size and time
  // match.
  struct FileStamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  FileStamp Stamp() const {
    struct stat s {};
    // A stat failure gives `ok == false`, which ReloadIfChanged treats as "keep the state in
    // memory".
    if (::stat(path_.c_str(), &s) != 0) return {};
    return {true, s.st_dev, s.st_ino, s.st_size, static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec};
  }

  void ReloadIfChanged() {
    const FileStamp now = Stamp();
    if (!now.ok || now == stamp_) return;
    try {
      CardState st = LoadImageFile(path_);
      // `stamp_` is not updated here, so each later power-on reads the foreign image again and
      // ignores it again.
      if (st.version != st_.version) return;  // another card: keep this one
      st_ = std::move(st);
      stamp_ = now;
    } catch (const std::exception&) {
    }
  }

  void Reset() {
    // Drops verified PINs, open channels, chained VERIFY parts and any challenge. Without an MF
    // (after ERASE) the current DF path of channel 0 stays empty.
    ses_ = SessionState{};
    ses_.channels[0].open = true;
    if (st_.mf) ses_.channels[0].df = {st_.mf->fid};
  }

  Bytes Run(const Bytes& apdu) {
    auto parsed = ParseCommand(apdu);
    // A malformed APDU returns here, before the challenge bookkeeping and persistence below.
    if (!parsed) return Answer(sw::kWrongLength);
    Command c = std::move(*parsed);
    // Command data may carry PINs and keys: wiped however the command ends,
    // also when a handler throws something other than a status word.
    vexa::ScopeWipeContainer<Bytes> wipeData(c.data);
    Context ctx{st_, ses_, ver_};
    // The low two bits of CLA select the logical channel: CLA 03 gives channel 3, CLA 0C gives
    // channel 0.
    ctx.channel = c.cla & 0x03;
    ses_.commandWasProtected = false;
    ses_.challengeIssuedNow = false;
    Bytes r;
    try {
      if (!ses_.channels[static_cast<size_t>(ctx.channel)].open) throw CardStatus{sw::kChannelNotSupported};
      // Secure-messaging bits are read only in interindustry classes. CLA 0C (bits 0C both set) is
      // unwrapped and replaces the command. CLA 04 or 08 answers `kSmNotSupported`.
      if (!(c.cla & 0x80)) {
        const uint8_t smBits = c.cla & 0x0C;
        if (smBits == 0x0C) {
          c = UnwrapProtected(ctx, c);
          ses_.commandWasProtected = true;
        } else if (smBits != 0) {
          throw CardStatus{sw::kSmNotSupported};
        }
      }
      // A chained VERIFY continues only with VERIFY.
      if (ses_.chainP2 && !(c.ins == 0x20 && !(c.cla & 0x80))) {
        // The dropped parts hold verification data, so they are wiped before the buffer is
        // cleared.
        SecureWipe(ses_.chainBuffer.data(), ses_.chainBuffer.size());
        ses_.chainBuffer.clear();
        ses_.chainP2.reset();
      }
      r = Dispatch(ctx, c);
    } catch (const CardStatus& s) {
      r = Answer(s.sw);
    }
    // A challenge lives for one command, whatever that command answers. It stays fresh only when a
    // handler of this very command set `challengeIssuedNow`.
    if (!ses_.challengeIssuedNow) ses_.challengeFresh = false;
    // The image is written whenever a handler marked the context dirty, even if the command then
    // ended with an error status. A failed write replaces the answer with `kMemoryFailure`.
    if (ctx.dirty && !Persist()) return Answer(kMemoryFailure);
    return r;
  }

  // Writes the image; on failure the card goes back to the image on disk, as a
  // card whose write did not complete keeps its old contents.
  bool Persist() {
    try {
      SaveImageFile(path_, st_);
      // Re-stamping after this card's own write keeps the next PowerOn from reloading the image it
      // has just written.
      stamp_ = Stamp();
      return true;
    } catch (const std::exception&) {
      try {
        // If the disk image cannot be read back either, `st_` keeps the in-memory changes.
        st_ = LoadImageFile(path_);
      } catch (const std::exception&) {
      }
      return false;
    }
  }

  // Routing by CLA. Interindustry classes (bit 80 clear) go to Interindustry. Proprietary classes
  // are matched exactly: 80, 84, 90, A0 and B0, and any other answers `kClaNotSupported`. PHASE
  // CONTROL is taken under CLA 80 only on non-M3 versions and under B0 only on M3.
  Bytes Dispatch(Context& ctx, const Command& c) {
    if (!(c.cla & 0x80)) {
      // CLA 10 with INS 20 (a chained VERIFY) passes; CLA 10 with INS B0 answers
      // `kChainingNotSupported`. Any class with bits 60 set, such as CLA 20, answers
      // `kClaNotSupported`.
      if ((c.cla & 0x10) && c.ins != 0x20) return Answer(sw::kChainingNotSupported);
      if (c.cla & 0x60) return Answer(sw::kClaNotSupported);
      return Interindustry(ctx, c);
    }
    switch (c.cla) {
      case 0x80:
        switch (c.ins) {
          case 0x10:
            if (ver_.m3) return Answer(sw::kClaNotSupported);
            return CmdPhaseControl(ctx, c);
          case 0x20:
            if (ver_.m3) return Answer(sw::kInsNotSupported);
            return CmdLoadExecutable(ctx, c);
          case 0x24: return CmdCardSignature(ctx, c);
          case 0x32: return CmdIncrease(ctx, c);
          default: return Answer(sw::kInsNotSupported);
        }
      case 0x84:
        switch (c.ins) {
          case 0x06: return CmdErase(ctx, c);
          case 0x20:
            if (ver_.m3) return Answer(sw::kInsNotSupported);
            return CmdLoadExecutable(ctx, c);
          case 0x24: return CmdChangeSystemKey(ctx, c);
          case 0x40: return CmdFormat(ctx, c);
          default: return Answer(sw::kInsNotSupported);
        }
      case 0x90:
        if (c.ins != 0x24) return Answer(sw::kInsNotSupported);
        if (!ver_.m410Forms) return Answer(sw::kClaNotSupported);
        // P2 must have bit 80 set; its low seven bits give the key reference passed on.
        if (!(c.p2 & 0x80)) return Answer(sw::kWrongP1P2);
        return LoadKeyComponent(ctx, c.p1, c.p2 & 0x7F, c.data);
      case 0xA0:
        if (c.ins != 0x86) return Answer(sw::kInsNotSupported);
        return CmdGiveRandom(ctx, c);
      case 0xB0:
        if (c.ins != 0x10) return Answer(sw::kInsNotSupported);
        if (!ver_.m3) return Answer(sw::kClaNotSupported);
        return CmdPhaseControl(ctx, c);
      default:
        return Answer(sw::kClaNotSupported);
    }
  }

  Bytes Interindustry(Context& ctx, const Command& c) {
    switch (c.ins) {
      case 0xA4: return CmdSelect(ctx, c);
      case 0xB0: return CmdReadBinary(ctx, c);
      case 0xD6: return CmdUpdateBinary(ctx, c);
      case 0xB2: return CmdReadRecord(ctx, c);
      case 0xDC: return CmdUpdateRecord(ctx, c);
      case 0xE2: return CmdAppendRecord(ctx, c);
      case 0xE0: return CmdCreateFile(ctx, c);
      case 0xE4: return CmdDeleteFile(ctx, c);
      case 0xCA: return CmdGetData(ctx, c);
      case 0xDA:
        switch (c.p1 << 8 | c.p2) {
          // PUT DATA is routed by P1‖P2; any other pair answers `kRefNotFound`.
          case 0x016F: return CmdPutDataFci(ctx, c);
          case 0x016E: return CmdPutDataOci(ctx, c);
          case 0x016D: return CmdPutDataSeci(ctx, c);
          case 0x02C2: return CmdPutDataDigestInfo(ctx, c);
          default: return Answer(sw::kRefNotFound);
        }
      case 0x20: return CmdVerify(ctx, c);
      case 0x24:
        // P1 00 and 01 mean CHANGE REFERENCE DATA of a PIN. Every other P1 loads a key component
        // and needs bit 80 in P2.
        if (c.p1 == 0x00 || c.p1 == 0x01) return CmdChangePin(ctx, c, c.p1);
        if (!(c.p2 & 0x80)) return Answer(sw::kWrongP1P2);
        if (c.p1 == 0x21) return LoadKeyComponent(ctx, 0x20, c.p2 & 0x7F, c.data);  // 3DES key of the M3 form
        // P1 40..49 halved gives the component class 20..24: P1 43 gives 21 and P1 49 gives 24.
        if (c.p1 >= 0x40 && c.p1 <= 0x49) return LoadKeyComponent(ctx, static_cast<uint8_t>(c.p1 >> 1), c.p2 & 0x7F, c.data);
        return Answer(sw::kWrongP1P2);
      case 0x2C: return CmdResetRetryCounter(ctx, c);
      case 0xEA: return CmdResetSecurityStatus(ctx, c);
      case 0x22: return CmdMse(ctx, c);
      case 0x2A: return CmdPso(ctx, c);
      case 0x46: return CmdGenerateKeyPair(ctx, c);
      case 0x84: return CmdGetChallenge(ctx, c);
      case 0x70: return CmdManageChannel(ctx, c);
      case 0x82: return CmdExternalAuthenticate(ctx, c);
      default: return Answer(sw::kInsNotSupported);
    }
  }

  // The image path, used for reloading, persisting and stamping.
  std::string path_;
  CardState st_;
  VersionInfo ver_{};
  SessionState ses_;
  FileStamp stamp_;
};

}  // namespace

// Throws `std::runtime_error` for an unreadable image or an unknown version. The card is reset by
// its constructor and usable at once.
std::unique_ptr<ICardOs> OpenCardImage(const std::string& imagePath) {
  return std::make_unique<VirtualCard>(imagePath, LoadImageFile(imagePath));
}

}  // namespace vexa::vcard
