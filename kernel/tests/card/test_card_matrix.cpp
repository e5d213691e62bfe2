// Every personalised card against the engine, as an application sees it: each
// built-in profile (every card OS version, directory version 1 and 2,
// compressed and not) and description-file cards with entries of kinds the
// engine does not read. The card loads with every certificate, data object and
// 3DES key its description names; after one change (a certificate's label set
// and flushed) the directory written back differs from the card's original
// only in that entry, and every other entry (PINs, RSA keys, entries of
// unknown kinds) comes back byte for byte. The directory is read back from the
// card with the card library and taken apart here, by hand; certificates are
// checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "card_engine.h"
#include "kernel_hooks.h"
#include "temp_dir.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/serialize.h"
#include "vexa/kernel/slots.h"
#include "vexa/platform/module.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Attach;
using card_engine::Bytes;
using card_engine::Count;
using card_engine::Handles;
using card_engine::kEngineAid;
using card_engine::Take;
using card_engine::Wide;

namespace {

const Bytes kLabelKey = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL as a directory attribute key
constexpr BYTE kDirectoryFid[2] = {0x00, 0x01};
constexpr int kLists = 5;  // security, RSA, certificates, data, 3DES: the directory's order
const char* const kListNames[kLists] = {"security", "RSA", "certificate", "data", "3DES"};

// Description-file cards: entries of kinds the engine does not read, in every
// list (an OID and an octet string where the list's fields should be), and
// one whose PIN, key and certificate lists hold nothing else of the kind.
struct Row {
  const char* name;
  const char* description;  // nullptr: the built-in profile of that name
};
const Row kDescribed[] = {
    {"unknown-kinds", "os M4.10\n"
                      "directory 2\n"
                      "label \"Unknown kinds\"\n"
                      "ca \"CN=Matrix CA,O=Vexa Test\"\n"
                      "key 1024 both \"Authentication\"\n"
                      "data public \"Public data\" text=hello\n"
                      "data pin \"Private data\" hex=0102030405\n"
                      "des3 \"3DES key\"\n"
                      "raw-entry pins 300906032B06010402AA01\n"
                      "raw-entry keys 300906032B06010402AA02\n"
                      "raw-entry certs 300906032B06010402AA03\n"
                      "raw-entry data 300906032B06010402AA04\n"
                      "raw-entry des3 300906032B06010402AA05\n"},
    {"unknown-kinds-z", "os M4.40\n"
                        "directory 2\n"
                        "compress yes\n"
                        "compress-certs yes\n"
                        "key 1024 sign \"Signature\"\n"
                        "data public \"Data\" text=many count=6\n"
                        "raw-entry certs 300B06032B0601040401020304\n"
                        "raw-entry data 3003020107\n"},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::vector<Row> Rows() {
  static std::vector<std::string> names = vexa::vcard::BuiltinProfileNames();
  std::vector<Row> out;
  for (const auto& n : names) out.push_back({n.c_str(), nullptr});
  for (const auto& r : kDescribed) out.push_back(r);
  return out;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- DER, by hand ----

struct Element {
  BYTE tag = 0;
  std::span<const BYTE> whole, content;
};

// The consecutive elements of b (definite lengths); nothing when malformed.
std::optional<std::vector<Element>> Elements(std::span<const BYTE> b) {
  std::vector<Element> out;
  size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 2) return std::nullopt;
    size_t len = b[at + 1], hdr = 2;
    if (len & 0x80) {
      const size_t n = len & 0x7F;
      if (n == 0 || n > 3 || b.size() - at < 2 + n) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | b[at + 2 + i];
      hdr = 2 + n;
    }
    if (b.size() - at - hdr < len) return std::nullopt;
    out.push_back({b[at], b.subspan(at, hdr + len), b.subspan(at + hdr, len)});
    at += hdr + len;
  }
  return out;
}

// A directory taken apart. Version 2: the header fields (version, AID,
// label), each list's own fields (AID, path) and its entries. Version 1: the
// token-information item as the header, and the entries of the security, RSA,
// certificate and data sections in the lists of the same kinds. All octets.
struct SplitDir {
  std::vector<Bytes> header;
  std::array<std::vector<Bytes>, kLists> listFields, entries;
};

Bytes Of(std::span<const BYTE> b) { return Bytes(b.begin(), b.end()); }

std::optional<SplitDir> SplitV2(std::span<const BYTE> encoding) {
  const auto top = Elements(encoding);
  if (!top || top->size() != 1 || (*top)[0].tag != 0x30) return std::nullopt;
  const auto kids = Elements((*top)[0].content);
  if (!kids || kids->size() != 3 + kLists) return std::nullopt;
  SplitDir d;
  for (int i = 0; i < 3; ++i) d.header.push_back(Of((*kids)[i].whole));
  for (int l = 0; l < kLists; ++l) {
    const Element& list = (*kids)[3 + l];
    const auto parts = Elements(list.content);
    if (list.tag != 0x30 || !parts || parts->empty() || parts->back().tag != 0x31) return std::nullopt;
    for (size_t i = 0; i + 1 < parts->size(); ++i) d.listFields[l].push_back(Of((*parts)[i].whole));
    const auto entries = Elements(parts->back().content);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) d.entries[l].push_back(Of(e.whole));
  }
  return d;
}

// A version-1 item 30 L { 06 01 key, value }: its key and value element.
std::optional<std::pair<BYTE, Element>> ItemV1(const Element& item) {
  const auto kv = Elements(item.content);
  if (item.tag != 0x30 || !kv || kv->size() != 2 || (*kv)[0].tag != 0x06 || (*kv)[0].content.size() != 1)
    return std::nullopt;
  return std::make_pair((*kv)[0].content[0], (*kv)[1]);
}

std::optional<SplitDir> SplitV1(std::span<const BYTE> encoding) {
  const auto top = Elements(encoding);
  if (!top || top->size() != 1 || (*top)[0].tag != 0x30) return std::nullopt;
  const auto items = Elements((*top)[0].content);
  if (!items) return std::nullopt;
  SplitDir d;
  for (const auto& it : *items) {
    const auto kv = ItemV1(it);
    if (!kv) return std::nullopt;
    const BYTE key = kv->first;
    if (key == 0x11) {
      d.header.push_back(Of(it.whole));
      continue;
    }
    const int list = key == 0x10 ? 0 : key == 0x12 ? 1 : key == 0x13 ? 2 : key == 0x14 ? 3 : -1;
    const auto section = Elements(kv->second.content);  // 04 L { 31 L { entries } }
    if (list < 0 || !section || section->size() != 1 || (*section)[0].tag != 0x31) return std::nullopt;
    const auto entries = Elements((*section)[0].content);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) d.entries[list].push_back(Of(e.whole));
  }
  return d;
}

// An entry's fields other than its attributes, and the attributes (key ->
// value): version 2, the entry's SET; version 1, the SET inside item 0x20.
struct EntryParts {
  std::vector<Bytes> fields;
  std::map<Bytes, Bytes> attributes;
};

bool TakeAttributes(std::span<const BYTE> run, std::map<Bytes, Bytes>& out) {
  const auto attrs = Elements(run);
  if (!attrs) return false;
  for (const auto& a : *attrs) {
    const auto kv = Elements(a.content);
    if (a.tag != 0x30 || !kv || kv->size() != 2 || (*kv)[0].tag != 0x06 || (*kv)[1].tag != 0x04) return false;
    out[Of((*kv)[0].content)] = Of((*kv)[1].content);
  }
  return true;
}

std::optional<EntryParts> PartsOf(const Bytes& entry, int version) {
  const auto top = Elements(entry);
  if (!top || top->size() != 1) return std::nullopt;
  const auto kids = Elements((*top)[0].content);
  if (!kids) return std::nullopt;
  EntryParts p;
  for (const auto& k : *kids) {
    if (version == 2 && k.tag == 0x31) {
      if (!TakeAttributes(k.content, p.attributes)) return std::nullopt;
      continue;
    }
    if (version == 1) {
      const auto kv = ItemV1(k);
      if (kv && kv->first == 0x20) {  // 03 L { 31 L { attributes } }
        const auto set = Elements(kv->second.content);
        if (!set || set->size() != 1 || (*set)[0].tag != 0x31 || !TakeAttributes((*set)[0].content, p.attributes))
          return std::nullopt;
        continue;
      }
    }
    p.fields.push_back(Of(k.whole));
  }
  return p;
}

// The directory file's encoding: itself, or inflated from 30 L { zlib }.
std::optional<Bytes> Inflate(std::span<const BYTE> file) {
  const auto top = Elements(file);
  if (!top || top->empty() || (*top)[0].tag != 0x30) return std::nullopt;
  Bytes out(65536);
  uLongf n = out.size();
  const auto& z = (*top)[0].content;
  if (uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK) return std::nullopt;
  out.resize(n);
  return out;
}

// ---- OpenSSL ----

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();  // trailing bytes
  return x;
}

Bytes Modulus(X509* x) {
  BIGNUM* n = nullptr;
  EVP_PKEY* k = X509_get0_pubkey(x);
  if (k == nullptr || EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

std::string CommonName(X509* x) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf) <= 0) return {};
  return buf;
}

Bytes StripZeros(Bytes b) {
  b.erase(b.begin(), std::find_if(b.begin(), b.end(), [](BYTE c) { return c != 0; }));
  return b;
}

// ---- the card, read with the card library ----

// The directory file's encoding as the card holds it now (compressed or not):
// SELECT of the application by name, of EF 0001, then READ BINARY in steps
// of the card's answer size until the encoding's own length.
std::optional<Bytes> ReadDirectoryFile(const std::string& reader, const Bytes& aid) {
  CCardSession c;
  if (!c.InitRM() || c.Connect(reader.c_str()) != 0) return std::nullopt;
  BYTE resp[256];
  BYTE len = 0;
  APDU sel;
  sel.INS = 0xA4;
  sel.P1 = 0x04;
  sel.Lc = static_cast<BYTE>(aid.size());
  sel.pData = aid.data();
  len = sizeof resp - 1;
  if (c.Send(sel, resp, &len) != 0) return std::nullopt;
  sel.P1 = 0x02;
  sel.Lc = 2;
  sel.pData = kDirectoryFid;
  len = sizeof resp - 1;
  if (c.Send(sel, resp, &len) != 0) return std::nullopt;
  Bytes out;
  size_t total = 0;
  while (total == 0 || out.size() < total) {
    APDU rb;
    rb.INS = 0xB0;
    rb.P1 = static_cast<BYTE>(out.size() >> 8);
    rb.P2 = static_cast<BYTE>(out.size());
    rb.Le = 0x70;
    len = sizeof resp - 1;
    if (c.Send(rb, resp, &len) != 0 || len == 0) return std::nullopt;
    out.insert(out.end(), resp, resp + len);
    if (total == 0) {
      if (out.size() < 2 || out[0] != 0x30) return std::nullopt;
      size_t l = out[1], hdr = 2;
      if (l & 0x80) {
        const size_t n = l & 0x7F;
        if (n == 0 || n > 3 || out.size() < 2 + n) return std::nullopt;
        l = 0;
        for (size_t i = 0; i < n; ++i) l = (l << 8) | out[2 + i];
        hdr = 2 + n;
      }
      total = hdr + l;
    }
  }
  out.resize(total);
  c.Disconnect();
  return out;
}

// ---- the engine, through its interfaces ----

// The engine started as the module's start hook does, with a registry naming
// the test application ("AID") and, for cards whose certificate files are
// compressed, "Compress Certs" (the engine inflates certificates only then).
class Engine {
 public:
  explicit Engine(bool compressCerts) {
    std::ofstream(m_dir.path() / "registry.reg")
        << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n"
        << (compressCerts ? "\"Compress Certs\"=hex:01\n" : "");
    setenv("VEXA_REGISTRY", (m_dir.path() / "registry.reg").c_str(), 1);
    vexa::ModuleRunStart("vexakernel", vexa::kernel::KernelStart);
  }
  ~Engine() {
    vexa::ModuleRunStop(vexa::kernel::KernelStop);
    vexa::ModuleResetForTest();
    unsetenv("VEXA_REGISTRY");
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  vexa::test::TempDir m_dir;
};

template <class T>
Bytes LabelOf(DWORD obj) {
  T x;
  if (x.put_hHandle(obj) != 0) return {};
  const auto key = Wide(kLabelKey);
  long len = 0;
  BSTR v = nullptr;
  if (x.GetAttribute(key.data(), 4, &len, &v) != 0) return {};
  return Take(v);
}

template <class T>
std::optional<Bytes> ReadObj(DWORD obj) {
  T x;
  long len = 0;
  BSTR b = nullptr;
  if (x.put_hHandle(obj) != 0 || x.Read(&len, &b) != 0) return std::nullopt;
  return Take(b);
}

// ---- the test ----

class CardMatrix : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    reader = s_bed->ReaderNames()[0];
    const Row& row = GetParam();
    profile = row.description ? vexa::vcard::ParseProfileText(row.description) : vexa::vcard::BuiltinProfile(row.name);
    env = std::make_unique<Engine>(profile.compressCerts);
    profile.aid = kEngineAid;
    image = s_bed->Dir() + "/" + row.name + ".img";
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    perso = vexa::vcard::PersonaliseCard(image, profile, out);
  }
  void TearDown() override { env.reset(); }

  // The certificates the description puts on the card: label -> DER.
  std::multimap<Bytes, Bytes> DescribedCertificates() const {
    std::multimap<Bytes, Bytes> out;
    for (const auto& k : perso.keys)
      if (!k.certificate.empty()) out.emplace(B(k.label), k.certificate);
    if (perso.caCertFid != 0) {
      X509Ptr ca = ParseCert(perso.caCertificate);
      EXPECT_TRUE(ca);
      if (ca) out.emplace(B(CommonName(ca.get())), perso.caCertificate);
    }
    return out;
  }

  // Each certificate object: its label and contents are the description's, the
  // contents a whole certificate issued by the profile's CA (or self-signed)
  // for the key the description gave it.
  void CheckCertificates(DWORD h) {
    const auto want = DescribedCertificates();
    const auto objs = Handles(h, CObjs::TYPE_CERTIFICATE);
    std::multimap<Bytes, Bytes> got;
    unsigned free = 0;
    for (const DWORD o : objs) {
      CrtX509 c;
      DWORD state = 0;
      ASSERT_EQ(c.put_hHandle(o), 0);
      ASSERT_EQ(c.get_State(&state), 0);
      if (profile.gdoVersion == 1 && state == CrtX509::STATE_NEW) {
        ++free;  // a free entry of a version-1 directory: no file behind it yet
        EXPECT_TRUE(LabelOf<CrtX509>(o).empty());
        continue;
      }
      EXPECT_EQ(state, CrtX509::STATE_ON_CARD);
      const auto der = ReadObj<CrtX509>(o);
      ASSERT_TRUE(der) << "certificate object " << o << " reads";
      got.emplace(LabelOf<CrtX509>(o), *der);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(free, profile.freeCertEntries) << "one object per free certificate entry";
    X509Ptr ca = perso.caCertificate.empty() ? nullptr : ParseCert(perso.caCertificate);
    for (const auto& [label, der] : got) {
      X509Ptr x = ParseCert(der);
      ASSERT_TRUE(x) << std::string(label.begin(), label.end()) << ": not a certificate";
      EVP_PKEY* issuerKey = X509_get0_pubkey(ca ? ca.get() : x.get());
      EXPECT_EQ(X509_verify(x.get(), issuerKey), 1) << std::string(label.begin(), label.end());
      for (const auto& k : perso.keys)
        if (k.certificate == der) {
          EXPECT_EQ(Modulus(x.get()), StripZeros(k.modulus)) << k.label << ": the certificate is for its key";
        }
    }
  }

  void CheckDataObjects(DWORD h) {
    std::multiset<Bytes> want, got;
    for (const auto& d : profile.data) want.insert(B(d.label));
    for (const DWORD o : Handles(h, CObjs::TYPE_DATA)) {
      DataObj x;
      ASSERT_EQ(x.put_hHandle(o), 0);
      long len = 0;
      BSTR l = nullptr;
      ASSERT_EQ(x.get_Label(&len, &l), 0);
      const Bytes label = Take(l);
      got.insert(label);
      for (const auto& d : profile.data) {
        if (B(d.label) != label || d.pinProtected) continue;
        EXPECT_EQ(ReadObj<DataObj>(o), std::optional<Bytes>(d.value)) << d.label << ": public contents";
      }
    }
    EXPECT_EQ(got, want);
  }

  void CheckDes3Keys(DWORD h) {
    std::multiset<Bytes> want, got;
    for (const auto& d : profile.des3) want.insert(B(d.label));
    for (const DWORD o : Handles(h, CObjs::TYPE_DES3)) got.insert(LabelOf<Des3>(o));
    EXPECT_EQ(got, want);
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  std::unique_ptr<Engine> env;
  std::string reader, image;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
};
std::unique_ptr<PcscTestbed> CardMatrix::s_bed;

TEST_P(CardMatrix, LoadsEveryObjectAndWritesBackOnlyTheChangedEntry) {
  VirtualCard card(*s_bed, reader, image);
  const std::string oldLabel = profile.keys.front().label;
  const std::string newLabel = "Relabelled in the matrix";
  Bytes changedDer;
  {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = card_engine::RequireSlot(s, reader);
    ASSERT_EQ(Attach(s, h, profile.aid), 0);
    long version = 0;
    ASSERT_EQ(s.get_GDOversion(h, &version), 0);
    EXPECT_EQ(version, profile.gdoVersion);
    BSTR l = nullptr;
    long len = 0;
    ASSERT_EQ(s.get_Label(h, &l, &len), 0);
    EXPECT_EQ(Take(l), B(profile.label)) << "the token label is the directory's";

    CheckCertificates(h);
    CheckDataObjects(h);
    CheckDes3Keys(h);

    // A save with nothing changed sends nothing.
    card.ClearLog();
    CSerialize save;
    ASSERT_EQ(save.SaveGDO(static_cast<long>(h)), 0);
    EXPECT_TRUE(card.Log().empty()) << "a save with no change sends no command";

    // One change: the first key's certificate gets another label.
    DWORD cert = 0;
    for (const DWORD o : Handles(h, CObjs::TYPE_CERTIFICATE))
      if (LabelOf<CrtX509>(o) == B(oldLabel)) cert = o;
    ASSERT_NE(cert, 0u) << oldLabel;
    changedDer = ReadObj<CrtX509>(cert).value_or(Bytes{});
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(cert), 0);
    const auto key = Wide(kLabelKey);
    const auto value = Wide(newLabel);
    ASSERT_EQ(c.SetAttribute(key.data(), 4, value.data(), static_cast<long>(value.size())), 0);
    ASSERT_EQ(c.Flush(), 0);
    card.ClearLog();
    ASSERT_EQ(save.SaveGDO(static_cast<long>(h)), 0);
    EXPECT_GE(Count(card, {0x00, 0xD6}), 1) << "the directory is written (UPDATE BINARY)";
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);
    EXPECT_EQ(Count(card, {0x00, 0xD6}), 0) << "nothing left to write at the close";
    // The unload closed the token although its directory had been saved: its
    // objects left the collection with it.
    EXPECT_TRUE(Handles(h, CObjs::TYPE_CERTIFICATE).empty()) << "the slot's objects are gone after the unload";
  }

  // The directory now on the card, read with the card library.
  const auto file = ReadDirectoryFile(reader, profile.aid);
  ASSERT_TRUE(file) << "the directory file reads back";
  const auto encoding = profile.compressed ? Inflate(*file) : file;
  ASSERT_TRUE(encoding) << "the written directory inflates";
  EXPECT_EQ(profile.compressed, *file != *encoding);
  const int version = profile.gdoVersion;
  const auto before = version == 2 ? SplitV2(perso.directory) : SplitV1(perso.directory);
  const auto after = version == 2 ? SplitV2(*encoding) : SplitV1(*encoding);
  ASSERT_TRUE(before);
  ASSERT_TRUE(after) << "the written directory has the layout of its version";
  EXPECT_EQ(after->header, before->header) << "version 2: version, AID and label; version 1: the token information";
  int changed = 0;
  for (int l = 0; l < kLists; ++l) {
    SCOPED_TRACE(kListNames[l]);
    EXPECT_EQ(after->listFields[l], before->listFields[l]);
    ASSERT_EQ(after->entries[l].size(), before->entries[l].size());
    for (size_t i = 0; i < before->entries[l].size(); ++i) {
      const Bytes& was = before->entries[l][i];
      const Bytes& now = after->entries[l][i];
      if (now == was) continue;
      ++changed;
      ASSERT_EQ(l, 2) << "entry " << i << " changed outside the certificate list";
      // The changed entry: the same fields, the same attributes but the label.
      auto p = PartsOf(was, version), q = PartsOf(now, version);
      ASSERT_TRUE(p && q);
      EXPECT_EQ(q->fields, p->fields);
      EXPECT_EQ(p->attributes[kLabelKey], B(oldLabel));
      p->attributes[kLabelKey] = B(newLabel);
      EXPECT_EQ(q->attributes, p->attributes);
    }
  }
  EXPECT_EQ(changed, 1) << "exactly the changed entry differs";

  // A new attach finds the certificate under its new label only.
  {
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = card_engine::RequireSlot(s, reader);
    ASSERT_EQ(Attach(s, h, profile.aid), 0);
    std::multiset<Bytes> labels;
    DWORD found = 0;
    for (const DWORD o : Handles(h, CObjs::TYPE_CERTIFICATE)) {
      labels.insert(LabelOf<CrtX509>(o));
      if (LabelOf<CrtX509>(o) == B(newLabel)) found = o;
    }
    ASSERT_NE(found, 0u) << "found under the new label";
    EXPECT_EQ(ReadObj<CrtX509>(found), std::optional<Bytes>(changedDer));
    EXPECT_EQ(labels.count(B(oldLabel)), 0u) << "the old label is gone";
    ASSERT_EQ(s.UnloadSlots(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, CardMatrix, ::testing::ValuesIn(Rows()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
});

}  // namespace
