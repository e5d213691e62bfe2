// Built-in card profiles and the description-file format of vexa-vcard-perso.
//
// A description file is text, one statement per line; '#' starts a comment;
// words are separated by blanks, "double quotes" keep blanks inside a word;
// options are NAME=VALUE words (the value may be quoted). Statements:
//   os M4.40                    card OS version (M3 M4.0 M4.01 M4.01a M4.10 M4.20 M4.2b M4.40)
//   directory 2                 directory version, 1 or 2
//   compress yes|no             directory file compressed (30 L { zlib })
//   compress-certs yes|no       certificate files compressed
//   aid A000000000010203        application DF name (hexadecimal)
//   label "Vexa test card"      token label (at most 32 bytes)
//   pin TEXT / puk TEXT         user PIN (reference 10) and PUK (reference 12)
//   pin-tries N                 tries of both (1 to 15)
//   pin-length MIN MAX          lengths written into the PIN entries
//   pin-sm yes|no               PIN commands only under secure messaging
//   ca "CN=Vexa Test CA,O=Vexa" certificates issued by this CA (default: self-signed)
//   ca-on-card yes|no           the CA certificate is stored on the card too
//   key BITS USAGE "LABEL" [subject="CN=.."] [secure-auth] [no-cert] [no-attributes]
//                               USAGE: sign, decrypt or both
//   data public|pin "LABEL" [app=NAME] (text="..." | hex=0102..) [count=N]
//                               count: N objects labelled "LABEL 1" .. "LABEL N"
//   des3 "LABEL" [hex=24 bytes]  (default: a random key)
//   extra-pin "LABEL" ref=HEX value=TEXT [tries=N] [secure-auth]
//   free-certs N                version 1: empty certificate entries
//   raw-entry LIST HEX          version 2: a whole entry element 30 L { .. } written
//                               as given at the end of LIST (pins, keys, certs,
//                               data or des3), e.g. one of a kind the engine keeps
//   dir-size BYTES              size of the directory file (default 10240)
//   memory KB                   card memory (default 64)
//   serial HEX                  six bytes of card serial number
//   bio-app yes|no              the biometric application (DF name 05 04 02 00)
//   finger REF PERSON FINGER [tries=N] [level=N]
//                               an enrolled finger: reference 1 or 2 (1..127),
//                               the simulated sensor's person and finger 0..9,
//                               tries 1..15 (default 3), security level 1..5
//                               (default 3); adds the biometric application
//   bio-pin yes|no              the user PIN entry says "bio PIN"
#include <cctype>
#include <stdexcept>

#include "hex.h"
#include "versions.h"
#include "vexa/platform/scope_wipe.h"
#include "vexa/vcard/perso.h"
#include "vexa/vcard/perso_profile.h"

namespace vexa::vcard {
namespace {

// Caps on repeatable statements. Each cap is checked before one more item is added, except data,
// where the existing count plus the new count is checked.
constexpr size_t kMaxKeys = 16, kMaxData = 1000, kMaxDes3 = 8, kMaxExtraPins = 8, kMaxFreeCerts = 16,
                 kMaxRawEntries = 32, kMaxFingers = 8;
// The longest word Words accepts, quoted or not.
constexpr size_t kMaxTextValue = 4096;

// token is the part of a built-in profile name after 'm'; version is the OS name stored in the
// profile.
struct OsName {
  const char* token;
  const char* version;
};
// Token 401a, for example, yields the names m401a-v1 through m401a-v2zx and maps to M4.01a.
constexpr OsName kOsNames[] = {{"3", "M3"},      {"40", "M4.0"},   {"401", "M4.01"}, {"401a", "M4.01a"},
                               {"410", "M4.10"}, {"420", "M4.20"}, {"42b", "M4.2b"}, {"440", "M4.40"}};

// True only when FindVersion knows the OS and its entry sets m410Forms. An unknown name counts as
// false.
bool AtLeastM410(const std::string& os) {
  auto v = FindVersion(os);
  return v && v->m410Forms;
}

// Version-2 base: two keys whose size AtLeastM410 picks (2048 or 1024), one public and one
// PIN-protected data object, one 3DES key given no value, and the CA certificate on the card. In
// the key initialisers, usage 3 is both and 1 is sign, as in the key statement.
CardProfile BaseV2(const std::string& os) {
  CardProfile p;
  p.os = os;
  p.gdoVersion = 2;
  p.label = "Vexa " + os + " v2";
  p.caSubject = "CN=Vexa Test CA,O=Vexa Test";
  p.caOnCard = true;
  const unsigned bits = AtLeastM410(os) ? 2048 : 1024;
  p.keys.push_back({"Authentication", bits, 3, "CN=Mario Rossi,OU=Authentication,O=Vexa Test", true, false, true});
  p.keys.push_back({"Signature", bits, 1, "CN=Mario Rossi,OU=Signature,O=Vexa Test", true, false, true});
  const std::string pub = "Public data object of a Vexa test card";
  const std::string prv = "PIN-protected data object of a Vexa test card";
  p.data.push_back({"Public data", "vexa-test", Bytes(pub.begin(), pub.end()), false});
  p.data.push_back({"Private data", "vexa-test", Bytes(prv.begin(), prv.end()), true});
  p.des3.push_back({"3DES key", {}});
  return p;
}

// Version-1 base: one 1024-bit key, the same two data objects, no 3DES key, and two free
// certificate entries. caOnCard is left at its default.
CardProfile BaseV1(const std::string& os) {
  CardProfile p;
  p.os = os;
  p.gdoVersion = 1;
  p.label = "Vexa " + os + " v1";
  p.caSubject = "CN=Vexa Test CA,O=Vexa Test";
  p.keys.push_back({"Authentication", 1024, 3, "CN=Mario Rossi,OU=Authentication,O=Vexa Test", true, false, true});
  const std::string pub = "Public data object of a Vexa test card";
  const std::string prv = "PIN-protected data object of a Vexa test card";
  p.data.push_back({"Public data", "vexa-test", Bytes(pub.begin(), pub.end()), false});
  p.data.push_back({"Private data", "vexa-test", Bytes(prv.begin(), prv.end()), true});
  p.freeCertEntries = 2;
  return p;
}

// The entries the engine keeps as read: a secure-authentication PIN and a key
// it guards, a second secure-auth entry and one after it, a key entry without
// attributes and one after it.
void AddKeptEntries(CardProfile& p) {
  // Reached only for version-2 names, because BuiltinProfile rejects x together with version 1.
  // Extra PIN references 13, 14 and 15 are hexadecimal bytes.
  const unsigned bits = AtLeastM410(p.os) ? 2048 : 1024;
  p.extraPins.push_back({"SIGPIN", 0x13, PinText("11223344"), 3, true});
  p.extraPins.push_back({"SIGPIN2", 0x14, PinText("55667788"), 3, true});
  p.extraPins.push_back({"OTPPIN", 0x15, PinText("99887766"), 3, false});
  p.keys.push_back({"Secure signature", bits, 1, "CN=Mario Rossi,OU=Qualified signature,O=Vexa Test", true, true, true});
  p.keys.push_back({"Legacy key", 1024, 3, "", false, false, false});
  p.keys.push_back({"Spare key", 1024, 2, "CN=Mario Rossi,OU=Spare,O=Vexa Test", true, false, true});
}

[[noreturn]] void Bad(size_t line, const std::string& what) {
  throw std::invalid_argument("line " + std::to_string(line) + ": " + what);
}

// A quote starts a word even when nothing follows it, so "" yields an empty word, which the
// statement checks later reject. Quoted and unquoted text join into one word: ab"c d" is the
// single word abc d. '#' ends the line only outside quotes. Blank, tab and CR separate words;
// every other character is kept.
std::vector<std::string> Words(const std::string& text, size_t line) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (quoted) {
      if (c == '"') quoted = false;
      else cur.push_back(c);
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) out.push_back(std::move(cur));
      cur.clear();
      inWord = false;
    } else {
      cur.push_back(c);
      inWord = true;
    }
    // Checked after each character, so an overlong word fails as soon as it passes the limit.
    if (cur.size() > kMaxTextValue) Bad(line, "word too long");
  }
  // An open quote at the end of the line is an error rather than an implied close.
  if (quoted) Bad(line, "unterminated quote");
  if (inWord) out.push_back(std::move(cur));
  return out;
}

// Decimal only. At most 9 digits keeps v below 10^9, so it cannot overflow before the range check.
// Leading zeros are accepted ("007" is 7); signs, blanks and an empty string are rejected.
unsigned long Number(const std::string& s, unsigned long lo, unsigned long hi, size_t line, const char* what) {
  if (s.empty() || s.size() > 9) Bad(line, std::string("bad number for ") + what);
  unsigned long v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) Bad(line, std::string("bad number for ") + what);
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v < lo || v > hi)
    Bad(line, std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

// Accepts yes/on/1 and no/off/0, matched exactly (case-sensitive). Any other word ends in Bad,
// which never returns.
bool YesNo(const std::string& s, size_t line, const char* what) {
  if (s == "yes" || s == "on" || s == "1") return true;
  if (s == "no" || s == "off" || s == "0") return false;
  Bad(line, std::string(what) + " takes yes or no");
}

// Turns a failure from FromHex into an error for this line.
Bytes HexValue(const std::string& s, size_t line, const char* what) {
  auto b = FromHex(s);
  if (!b) Bad(line, std::string("bad hexadecimal for ") + what);
  return *b;
}

// The NAME=VALUE options and flags after the positional words.
struct Options {
  // Kept in input order. SplitOptions keeps option names unique, so Value returns the only match,
  // or null when the option was not given.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;
  // A flag given twice is stored twice; Flag only checks whether it appears.
  bool Flag(const std::string& f) const {
    for (const auto& x : flags)
      if (x == f) return true;
    return false;
  }
  const std::string* Value(const std::string& k) const {
    for (const auto& [n, v] : values)
      if (n == k) return &v;
    return nullptr;
  }
};

// Scans the words from first on. A word containing '=' is an option, split at its first '=', so
// hex=a=b has the value "a=b"; a word without '=' must be one of the allowed flags. Unknown names
// and an option given twice are line errors, and an empty allowed list rejects every word.
Options SplitOptions(const std::vector<std::string>& w, size_t first, size_t line,
                     std::initializer_list<const char*> allowedValues, std::initializer_list<const char*> allowedFlags) {
  Options o;
  for (size_t i = first; i < w.size(); ++i) {
    const auto eq = w[i].find('=');
    bool ok = false;
    if (eq == std::string::npos) {
      for (const char* f : allowedFlags) ok = ok || w[i] == f;
      if (!ok) Bad(line, "unknown word '" + w[i] + "'");
      o.flags.push_back(w[i]);
    } else {
      const std::string k = w[i].substr(0, eq);
      for (const char* a : allowedValues) ok = ok || k == a;
      if (!ok) Bad(line, "unknown option '" + k + "'");
      if (o.Value(k)) Bad(line, "option '" + k + "' given twice");
      o.values.emplace_back(k, w[i].substr(eq + 1));
    }
  }
  return o;
}

// n counts the keyword itself, so Need(w, 4) asks for three values. Extra words are left for
// SplitOptions. w[0] always exists here because empty lines are skipped before dispatch.
void Need(const std::vector<std::string>& w, size_t n, size_t line) {
  if (w.size() < n) Bad(line, "'" + w[0] + "' needs " + std::to_string(n - 1) + " value(s)");
}

// Exact count, keyword included: NeedExactly(w, 2) accepts exactly one value.
void NeedExactly(const std::vector<std::string>& w, size_t n, size_t line) {
  if (w.size() != n) Bad(line, "'" + w[0] + "' takes " + std::to_string(n - 1) + " value(s)");
}

}  // namespace

// Eight OS tokens times six suffixes gives 48 names. The b suffix that BuiltinProfile also accepts
// is not listed.
std::vector<std::string> BuiltinProfileNames() {
  std::vector<std::string> out;
  for (const auto& os : kOsNames)
    for (const char* suffix : {"-v1", "-v1z", "-v2", "-v2z", "-v2x", "-v2zx"})
      out.push_back(std::string("m") + os.token + suffix);
  return out;
}

// Suffix letters must come in the order z, x, b. "m440-v2zx" gives OS M4.40, version 2, compressed
// directory, plus the kept entries, while "m440-v2xz" leaves "z" over and is rejected. x is
// accepted only with version 2.
CardProfile BuiltinProfile(const std::string& name) {
  // m<os>-v<1|2>[z][x][b]
  const auto dash = name.find("-v");
  // Fewer than 5 characters cannot hold 'm', a token, "-v" and a digit; "m3-v1" is the shortest
  // valid name.
  if (name.size() < 5 || name[0] != 'm' || dash == std::string::npos)
    throw std::invalid_argument("unknown profile " + name);
  // Takes the text between 'm' and the dash: for "m440-v2" the dash is at 4, giving "440".
  const std::string osToken = name.substr(1, dash - 1);
  const char* os = nullptr;
  for (const auto& o : kOsNames)
    if (osToken == o.token) os = o.version;
  std::string rest = name.substr(dash + 2);
  if (!os || rest.empty() || (rest[0] != '1' && rest[0] != '2')) throw std::invalid_argument("unknown profile " + name);
  const int version = rest[0] - '0';
  rest.erase(0, 1);
  bool z = false, x = false;
  if (!rest.empty() && rest[0] == 'z') {
    z = true;
    rest.erase(0, 1);
  }
  if (!rest.empty() && rest[0] == 'x') {
    x = true;
    rest.erase(0, 1);
  }
  bool b = false;
  if (!rest.empty() && rest[0] == 'b') {
    b = true;
    rest.erase(0, 1);
  }
  if (!rest.empty() || (x && version != 2)) throw std::invalid_argument("unknown profile " + name);
  CardProfile p = version == 2 ? BaseV2(os) : BaseV1(os);
  p.name = name;
  p.compressed = z;
  if (x) AddKeptEntries(p);
  if (b) {
    // A match-on-card card: two enrolled fingers of the sensor's default person.
    p.bio.application = true;
    // References 1 and 2 are fingers 0 and 1 of the person "default", each with 3 tries and level
    // 3.
    p.bio.fingers = {BioFingerSpec{1, "default", 0, 3, 3}, BioFingerSpec{2, "default", 1, 3, 3}};
    p.bioPin = true;
  }
  return p;
}

// Starts from a profile named custom with a default label. Each statement then overwrites a field
// or appends to a list, so a later single-value statement replaces an earlier one. The line copy
// and its words are wiped on every iteration.
CardProfile ParseProfileText(const std::string& text) {
  CardProfile p;
  p.name = "custom";
  p.label = "Vexa custom card";
  size_t lineNo = 0, pos = 0;
  // Using pos <= size means a final line without a newline is still read. Text ending in '\n'
  // yields one extra empty line, which has no words and is skipped. On the last line find returns
  // npos, which min clamps to the size.
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    std::string line = text.substr(pos, end - pos);
    ScopeWipeContainer<std::string> wipeLine(line);  // PIN statements
    pos = end + 1;
    ++lineNo;
    auto w = Words(line, lineNo);
    // The words are wiped over their full capacity when the iteration is left, whether by continue
    // or by an error thrown from Bad.
    struct WipeWords {
      std::vector<std::string>& words;
      ~WipeWords() {
        for (auto& x : words) SecureWipe(x.data(), x.capacity());
      }
    } wipeWords{w};
    if (w.empty()) continue;
    const std::string& kw = w[0];
    if (kw == "os") {
      NeedExactly(w, 2, lineNo);
      // The statement takes OS version names such as M4.40, not the short tokens used in profile
      // names.
      if (!FindVersion(w[1])) Bad(lineNo, "unknown card OS version " + w[1]);
      p.os = w[1];
    } else if (kw == "directory") {
      NeedExactly(w, 2, lineNo);
      p.gdoVersion = static_cast<int>(Number(w[1], 1, 2, lineNo, "directory version"));
    } else if (kw == "compress") {
      NeedExactly(w, 2, lineNo);
      p.compressed = YesNo(w[1], lineNo, "compress");
    } else if (kw == "compress-certs") {
      NeedExactly(w, 2, lineNo);
      p.compressCerts = YesNo(w[1], lineNo, "compress-certs");
    } else if (kw == "aid") {
      NeedExactly(w, 2, lineNo);
      p.aid = HexValue(w[1], lineNo, "aid");
      if (p.aid.empty() || p.aid.size() > 16) Bad(lineNo, "an AID has 1 to 16 bytes");
    } else if (kw == "label") {
      NeedExactly(w, 2, lineNo);
      if (w[1].empty() || w[1].size() > 32) Bad(lineNo, "a token label has 1 to 32 bytes");
      p.label = w[1];
    } else if (kw == "pin" || kw == "puk") {
      NeedExactly(w, 2, lineNo);
      // The length is checked on the raw text before it is converted by PinText.
      if (w[1].empty() || w[1].size() > 64) Bad(lineNo, "a PIN has 1 to 64 bytes");
      (kw == "pin" ? p.userPin : p.puk) = PinText(w[1]);
    } else if (kw == "pin-tries") {
      NeedExactly(w, 2, lineNo);
      p.pinTries = static_cast<uint8_t>(Number(w[1], 1, 15, lineNo, "pin-tries"));
    } else if (kw == "pin-length") {
      NeedExactly(w, 3, lineNo);
      // Both lengths must be 1 to 64, and equal values are allowed.
      p.pinMinLength = static_cast<uint8_t>(Number(w[1], 1, 64, lineNo, "minimum PIN length"));
      p.pinMaxLength = static_cast<uint8_t>(Number(w[2], 1, 64, lineNo, "maximum PIN length"));
      if (p.pinMinLength > p.pinMaxLength) Bad(lineNo, "minimum PIN length above the maximum");
    } else if (kw == "pin-sm") {
      NeedExactly(w, 2, lineNo);
      p.pinSm = YesNo(w[1], lineNo, "pin-sm");
    } else if (kw == "ca") {
      NeedExactly(w, 2, lineNo);
      if (w[1].empty()) Bad(lineNo, "empty CA subject");
      p.caSubject = w[1];
    } else if (kw == "ca-on-card") {
      NeedExactly(w, 2, lineNo);
      p.caOnCard = YesNo(w[1], lineNo, "ca-on-card");
    } else if (kw == "key") {
      Need(w, 4, lineNo);
      if (p.keys.size() >= kMaxKeys) Bad(lineNo, "at most 16 keys");
      ProfileKey k;
      k.bits = static_cast<unsigned>(Number(w[1], 512, 4096, lineNo, "key size"));
      // 1024 and 2048 pass; 1000 is rejected.
      if (k.bits % 64 != 0) Bad(lineNo, "the key size must be a multiple of 64 bits");
      if (w[2] == "sign") k.usage = 1;
      else if (w[2] == "decrypt") k.usage = 2;
      else if (w[2] == "both") k.usage = 3;
      else Bad(lineNo, "key usage is sign, decrypt or both");
      if (w[3].empty()) Bad(lineNo, "empty key label");
      k.label = w[3];
      // Options start after the fourth word (keyword, bits, usage, label).
      const Options o = SplitOptions(w, 4, lineNo, {"subject"}, {"secure-auth", "no-cert", "no-attributes"});
      if (const auto* s = o.Value("subject")) k.subject = *s;
      k.secureAuth = o.Flag("secure-auth");
      k.certificate = !o.Flag("no-cert");
      k.attributes = !o.Flag("no-attributes");
      p.keys.push_back(std::move(k));
    } else if (kw == "data") {
      Need(w, 3, lineNo);
      ProfileData d;
      if (w[1] == "public") d.pinProtected = false;
      else if (w[1] == "pin") d.pinProtected = true;
      else Bad(lineNo, "data access is public or pin");
      if (w[2].empty()) Bad(lineNo, "empty data label");
      d.label = w[2];
      const Options o = SplitOptions(w, 3, lineNo, {"app", "text", "hex", "count"}, {});
      if (const auto* a = o.Value("app")) d.application = *a;
      const auto* t = o.Value("text");
      const auto* h = o.Value("hex");
      // Exactly one of text= and hex= must be given; both together or neither is an error.
      if ((t != nullptr) == (h != nullptr)) Bad(lineNo, "a data object takes text=... or hex=...");
      d.value = t ? Bytes(t->begin(), t->end()) : HexValue(*h, lineNo, "hex");
      if (d.value.empty()) Bad(lineNo, "a data object needs a value");
      const auto* c = o.Value("count");
      // Without count= the statement adds one object. The sum is checked, so with 990 data objects
      // already present, count=20 (1010 in all) is rejected.
      const size_t count = c ? Number(*c, 1, kMaxData, lineNo, "count") : 1;
      if (p.data.size() + count > kMaxData) Bad(lineNo, "at most " + std::to_string(kMaxData) + " data objects");
      // Without count= the label is kept as given; count=1 produces one object labelled "LABEL 1".
      if (!c) {
        p.data.push_back(std::move(d));
      } else {
        for (size_t i = 1; i <= count; ++i) {
          ProfileData one = d;
          one.label = d.label + " " + std::to_string(i);
          p.data.push_back(std::move(one));
        }
      }
    } else if (kw == "des3") {
      Need(w, 2, lineNo);
      if (p.des3.size() >= kMaxDes3) Bad(lineNo, "at most 8 3DES keys");
      ProfileDes3 d;
      if (w[1].empty()) Bad(lineNo, "empty 3DES key label");
      d.label = w[1];
      const Options o = SplitOptions(w, 2, lineNo, {"hex"}, {});
      // Without hex= the value stays empty.
      if (const auto* h = o.Value("hex")) {
        const Bytes v = HexValue(*h, lineNo, "hex");
        if (v.size() != 24) Bad(lineNo, "a 3DES key has 24 bytes");
        d.value.assign(v.begin(), v.end());
      }
      p.des3.push_back(std::move(d));
    } else if (kw == "extra-pin") {
      Need(w, 2, lineNo);
      if (p.extraPins.size() >= kMaxExtraPins) Bad(lineNo, "at most 8 extra PINs");
      ProfilePin pin;
      if (w[1].empty() || w[1].size() > 32) Bad(lineNo, "a PIN label has 1 to 32 bytes");
      pin.label = w[1];
      const Options o = SplitOptions(w, 2, lineNo, {"ref", "value", "tries"}, {"secure-auth"});
      const auto* ref = o.Value("ref");
      const auto* value = o.Value("value");
      if (!ref || !value) Bad(lineNo, "extra-pin needs ref=.. and value=..");
      const Bytes r = HexValue(*ref, lineNo, "ref");
      // The reference must be exactly one byte: ref=13 passes, while ref=80, ref=00 and ref=0013
      // are rejected.
      if (r.size() != 1 || r[0] == 0 || r[0] > 0x7F) Bad(lineNo, "a PIN reference is one byte 01..7F");
      pin.ref = r[0];
      if (value->empty() || value->size() > 64) Bad(lineNo, "a PIN has 1 to 64 bytes");
      pin.value = PinText(*value);
      // Without tries= the count stays at ProfilePin's default.
      if (const auto* t = o.Value("tries")) pin.tries = static_cast<uint8_t>(Number(*t, 1, 15, lineNo, "tries"));
      pin.secureAuth = o.Flag("secure-auth");
      p.extraPins.push_back(std::move(pin));
    } else if (kw == "raw-entry") {
      NeedExactly(w, 3, lineNo);
      if (p.rawEntries.size() >= kMaxRawEntries) Bad(lineNo, "at most 32 raw entries");
      ProfileRawEntry r;
      if (w[1] == "pins") r.list = ProfileRawEntry::Pins;
      else if (w[1] == "keys") r.list = ProfileRawEntry::Keys;
      else if (w[1] == "certs") r.list = ProfileRawEntry::Certs;
      else if (w[1] == "data") r.list = ProfileRawEntry::Data;
      else if (w[1] == "des3") r.list = ProfileRawEntry::Des3;
      else Bad(lineNo, "a raw entry goes into pins, keys, certs, data or des3");
      // Only the hexadecimal is checked here; the element's structure is not parsed.
      r.element = HexValue(w[2], lineNo, "raw-entry");
      p.rawEntries.push_back(std::move(r));
    } else if (kw == "free-certs") {
      NeedExactly(w, 2, lineNo);
      // The range is 0 to kMaxFreeCerts, so 0 clears the entries.
      p.freeCertEntries = static_cast<unsigned>(Number(w[1], 0, kMaxFreeCerts, lineNo, "free-certs"));
    } else if (kw == "dir-size") {
      NeedExactly(w, 2, lineNo);
      // 32768 is the upper bound and fits the uint16_t field.
      p.directorySize = static_cast<uint16_t>(Number(w[1], 64, 32768, lineNo, "dir-size"));
    } else if (kw == "memory") {
      NeedExactly(w, 2, lineNo);
      p.memoryKb = static_cast<uint16_t>(Number(w[1], 8, 1024, lineNo, "memory"));
    } else if (kw == "serial") {
      NeedExactly(w, 2, lineNo);
      p.serial = HexValue(w[1], lineNo, "serial");
      // Six bytes means twelve hexadecimal digits.
      if (p.serial.size() != 6) Bad(lineNo, "a serial number has 6 bytes");
    } else if (kw == "bio-app") {
      NeedExactly(w, 2, lineNo);
      p.bio.application = YesNo(w[1], lineNo, "bio-app");
    } else if (kw == "bio-pin") {
      NeedExactly(w, 2, lineNo);
      p.bioPin = YesNo(w[1], lineNo, "bio-pin");
    } else if (kw == "finger") {
      Need(w, 4, lineNo);
      if (p.bio.fingers.size() >= kMaxFingers) Bad(lineNo, "at most 8 fingers");
      BioFingerSpec f;
      // References run 1 to 127, and one already used in this profile is rejected by the loop
      // below.
      f.ref = static_cast<uint8_t>(Number(w[1], 1, 0x7F, lineNo, "finger reference"));
      for (const auto& other : p.bio.fingers)
        if (other.ref == f.ref) Bad(lineNo, "finger reference given twice");
      if (w[2].empty() || w[2].size() > 64) Bad(lineNo, "a person's name has 1 to 64 bytes");
      f.person = w[2];
      f.finger = static_cast<int>(Number(w[3], 0, 9, lineNo, "finger"));
      const Options o = SplitOptions(w, 4, lineNo, {"tries", "level"}, {});
      if (const auto* t = o.Value("tries")) f.maxTries = static_cast<uint8_t>(Number(*t, 1, 15, lineNo, "tries"));
      if (const auto* l = o.Value("level")) f.level = static_cast<uint8_t>(Number(*l, 1, 5, lineNo, "level"));
      p.bio.fingers.push_back(std::move(f));
    } else {
      // Any keyword not matched above ends the parse with this line's number.
      Bad(lineNo, "unknown statement '" + kw + "'");
    }
  }
  return p;
}

}  // namespace vexa::vcard
