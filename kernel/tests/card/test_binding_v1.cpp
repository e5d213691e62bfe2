// Version-1 card directories through the engine's joined layers, against the
// real pcscd and personalised virtual cards: the certificate and data entries
// become objects, objects created and destroyed are written back into their
// sections (every other entry keeps its bytes), the token information follows
// the data-object counter, and a pending change is written once, by the
// deferred save within its period or by the close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binding/directory_binding.h"
#include "card_engine.h"
#include "card_suite.h"
#include "directory/attributes.h"
#include "directory/file_wrap.h"
#include "directory/model.h"
#include "kernel_hooks.h"
#include "test_slot_env.h"
#include "vexa/kernel/objs.h"
#include "vexa/kernel/slots.h"
#include "vexa/kernel/token.h"
#include "vexa/platform/module.h"
#include "vexa/platform/widebytes.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using card_engine::Bytes;
using card_engine::CertByLabel;
using card_engine::Count;
using card_engine::Handles;
using card_engine::kEngineAid;
using card_engine::Take;
using card_engine::Wide;
namespace dir = vexa::kernel::directory;

namespace {

const Bytes kLabelKey = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL

// The engine started with its registry (as the module's start hook does);
// savePeriod: "SerializeGDO" in seconds, 0 for none (the default period).
class V1Engine {
 public:
  // Makes a private temporary directory and writes a registry file there naming the test AID, the
  // kernel entry and that directory as the trace directory. It points VEXA_REGISTRY at the file
  // and only then runs the module start, so the engine reads this registry as it starts. If
  // mkdtemp fails, the constructor throws before anything is started.
  explicit V1Engine(unsigned savePeriod) {
    char tmpl[] = "/tmp/vexa_v1_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    m_dir = tmpl;
    std::ofstream reg(m_dir / "registry.reg");
    reg << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"AID\"=hex:" << slot_test::kAidHex << "\n"
        << "\"vexakernel\"=dword:00000004\n"
        << "\"TraceDir\"=\"" << m_dir.string() << "\"\n";
    // With 0, no SerializeGDO value is written, so the engine keeps its own default period.
    // Otherwise the period goes in as eight hex digits; for example, 600 seconds is written as
    // 00000258.
    if (savePeriod != 0) {
      char v[16];
      std::snprintf(v, sizeof v, "%08x", savePeriod);
      reg << "\"SerializeGDO\"=dword:" << v << "\n";
    }
    reg.close();
    // The overwrite flag 1 replaces any VEXA_REGISTRY value left by an earlier test in the same
    // process.
    setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
    vexa::ModuleRunStart("vexakernel", vexa::kernel::KernelStart);
  }
  // The module is stopped and reset before the directory is removed, because the engine was told
  // to trace into it. The error_code overload of remove_all reports failure without throwing from
  // a destructor.
  ~V1Engine() {
    vexa::ModuleRunStop(vexa::kernel::KernelStop);
    vexa::ModuleResetForTest();
    unsetenv("VEXA_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  // A copy would stop the module and remove the directory a second time, so copying is deleted.
  V1Engine(const V1Engine&) = delete;
  V1Engine& operator=(const V1Engine&) = delete;

 private:
  std::filesystem::path m_dir;
};

// The string's characters as bytes, without a terminator.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An UPDATE BINARY command (class 00, instruction D6) that is longer than the five header bytes,
// so it has an offset in P1 P2, a length in Lc and data.
bool IsUpdateBinary(const std::vector<uint8_t>& c) { return c.size() > 5 && c[0] == 0x00 && c[1] == 0xD6; }

class BindingV1Card : public ::testing::TestWithParam<const char*> {
 protected:
  // One testbed with one reader serves the whole suite; each test personalises its own image on
  // it.
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }
  // The image is personalised afresh for each test, so changes written by one test never reach the
  // next. original keeps the decoded directory as personalised, the baseline every later
  // comparison uses. A failed ASSERT here skips the test body.
  void SetUp() override {
    reader = s_bed->ReaderNames()[0];
    profile = card_engine::EngineProfile(GetParam());
    image = s_bed->Dir() + "/" + GetParam() + ".img";
    perso = vexa::vcard::PersonaliseCard(image, profile);
    ASSERT_EQ(dir::DecodeV1(perso.directory, original), 0);
  }
  // Resetting the engine stops the module at the end of each test, so the next StartEngine runs
  // with its own registry.
  void TearDown() override { engine.reset(); }

  void StartEngine(unsigned savePeriod = 0) { engine = std::make_unique<V1Engine>(savePeriod); }

  // Loads the slots and attaches the reader's card with directory file 00 01.
  DWORD Open(CSlots& s) {
    // Each test here expects a version-1 directory, whatever the profile.
    const DWORD h = card_engine::OpenSlot(s, reader, profile.aid);
    long version = 0;
    EXPECT_EQ(s.get_GDOversion(h, &version), 0);
    EXPECT_EQ(version, 1);
    return h;
  }

  // Any failure yields an empty label, which never equals a non-empty label asked for by
  // DataByLabel.
  static Bytes DataLabel(DWORD obj) {
    DataObj d;
    if (d.put_hHandle(obj) != 0) return {};
    long len = 0;
    BSTR l = nullptr;
    if (d.get_Label(&len, &l) != 0) return {};
    return Take(l);
  }
  // Searches the handles listed with type argument 16, the one used for data objects throughout.
  // It returns the first object with the label, or 0 when none has it.
  static DWORD DataByLabel(DWORD h, const std::string& label) {
    for (const DWORD o : Handles(h, 16))
      if (DataLabel(o) == B(label)) return o;
    return 0;
  }
  template <class T>
  static Bytes ReadObj(DWORD obj) {
    T t;
    if (t.put_hHandle(obj) != 0) return {};
    long len = 0;
    BSTR b = nullptr;
    if (t.Read(&len, &b) != 0) return {};
    return Take(b);
  }

  // Counts only the UPDATE BINARY commands whose offset P1 P2 is 0000. A directory write split
  // over several commands therefore counts once, through its first chunk.
  static int DirectoryWrites(const VirtualCard& card) {
    int n = 0;
    for (const auto& e : card.Log())
      if (IsUpdateBinary(e.command) && e.command[2] == 0 && e.command[3] == 0) ++n;
    return n;
  }
  // The directory as the UPDATE BINARY commands of the log wrote it (the log
  // holds only the directory write), decoded.
  static dir::DirectoryV1 Written(const VirtualCard& card) {
    Bytes file;
    for (const auto& e : card.Log()) {
      if (!IsUpdateBinary(e.command)) continue;
      // Offset from P1 P2 and length from Lc, the file growing as needed. For example, P1 01, P2
      // 10 and Lc 80 fill bytes 0x110 to 0x18F and grow the file to 0x190 bytes. A later command
      // at the same offset overwrites an earlier one.
      const size_t at = (size_t{e.command[2]} << 8) | e.command[3];
      const size_t n = e.command[4];
      if (file.size() < at + n) file.resize(at + n);
      std::copy(e.command.begin() + 5, e.command.begin() + 5 + static_cast<std::ptrdiff_t>(n),
                file.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // on failure the caller gets an empty directory and its own checks fail.
    dir::Unwrapped u;
    EXPECT_EQ(dir::UnwrapDirectory(file, u), dir::WrapResult::Ok);
    dir::DirectoryV1 d;
    EXPECT_EQ(dir::DecodeV1(u.encoding, d), 0);
    return d;
  }
  // A missing section, or entries that cannot be taken apart, yield an empty list.
  static std::vector<Bytes> Entries(const dir::DirectoryV1& d, BYTE key) {
    if (!d.Section(key)) return {};
    return dir::SectionEntries(*d.Section(key)).value_or(std::vector<Bytes>{});
  }
  static dir::TokenInfoV1 Info(const dir::DirectoryV1& d) {
    dir::TokenInfoV1 ti;
    EXPECT_TRUE(d.Section(dir::kSecTokenInfo) && dir::ReadTokenInfo(*d.Section(dir::kSecTokenInfo), ti));
    return ti;
  }
  // The security and RSA sections come back as they were read.
  void ExpectKeptAsRead(const dir::DirectoryV1& after) const {
    // Only these two sections are compared whole. A section present on one side only fails the
    // ASSERT before it would be dereferenced.
    for (const BYTE key : {dir::kSecSecurity, dir::kSecRsa}) {
      ASSERT_EQ(after.Section(key).has_value(), original.Section(key).has_value()) << int{key};
      if (original.Section(key)) {
        EXPECT_EQ(*after.Section(key), *original.Section(key)) << "section " << int{key} << " byte for byte";
      }
    }
  }
  // A certificate created with a label and flushed; its handle.
  static DWORD CreateCert(DWORD h, const Bytes& der, const std::string& label) {
    // The label is set after Create, and Flush commits it to the object. The 4 passed to
    // SetAttribute is the byte length of kLabelKey.
    CrtX509 c;
    const auto w = Wide(der);
    DWORD obj = 0;
    EXPECT_EQ(c.Create(w.data(), static_cast<long>(w.size()), h, 1, FALSE, &obj), 0);
    const auto k = Wide(kLabelKey);
    const auto l = Wide(label);
    EXPECT_EQ(c.SetAttribute(k.data(), 4, l.data(), static_cast<long>(l.size())), 0);
    EXPECT_EQ(c.Flush(), 0);
    return obj;
  }
  // AID, slot, label and access must all be set on the DataObj before Create. Access 3 is the
  // value that public data objects report elsewhere in these tests, while PIN-protected ones
  // report 6. The new object's handle is read back afterwards.
  DWORD CreateData(DWORD h, const Bytes& value, const std::string& label) {
    DataObj d;
    const auto aid = Wide(profile.aid);
    EXPECT_EQ(d.put_AID(aid.data(), static_cast<long>(aid.size())), 0);
    EXPECT_EQ(d.put_SlotHandle(h), 0);
    const auto l = Wide(label);
    EXPECT_EQ(d.put_Label(l.data(), static_cast<long>(l.size())), 0);
    EXPECT_EQ(d.put_Tipologia(3), 0);
    const auto w = Wide(value);
    EXPECT_EQ(d.Create(w.data(), static_cast<long>(w.size())), 0);
    DWORD obj = 0;
    EXPECT_EQ(d.get_hHandle(&obj), 0);
    return obj;
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  std::unique_ptr<V1Engine> engine;
  std::string reader, image;
  vexa::vcard::CardProfile profile;
  vexa::vcard::PersoResult perso;
  // The directory as personalised, decoded once in SetUp.
  dir::DirectoryV1 original;
};
std::unique_ptr<PcscTestbed> BindingV1Card::s_bed;

TEST_P(BindingV1Card, EveryCertificateAndDataEntryBecomesAnObject) {
  StartEngine();
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  // Exactly one binding is loaded for this slot after Open.
  EXPECT_EQ(vexa::kernel::binding::LoadedCount(h), 1u);

  // One certificate object per entry (free entries too, in their state).
  const auto certEntries = Entries(original, dir::kSecCert);
  const auto certs = Handles(h, 8);
  ASSERT_EQ(certs.size(), certEntries.size());
  std::multiset<DWORD> statesWanted, statesGot;
  // An entry whose state cannot be read counts as state 0, and then an object in state 0 must
  // match it.
  for (const auto& e : certEntries) statesWanted.insert(dir::EntryStateV1(e).value_or(0));
  for (const DWORD c : certs) {
    CrtX509 x;
    ASSERT_EQ(x.put_hHandle(c), 0);
    DWORD state = 0;
    ASSERT_EQ(x.get_State(&state), 0);
    statesGot.insert(state);
  }
  EXPECT_EQ(statesGot, statesWanted);
  // State 1 is the state of free entries, so the comparison above also covers entries with no
  // certificate behind them.
  EXPECT_GE(statesWanted.count(1), 1u) << "the profile has free certificate entries";
  for (const auto& k : perso.keys) {
    if (k.certificate.empty()) continue;
    const DWORD c = CertByLabel(h, k.label);
    ASSERT_NE(c, 0u) << k.label;
    EXPECT_EQ(ReadObj<CrtX509>(c), k.certificate) << k.label;
  }
  // Data objects by label, public ones read back as written.
  ASSERT_EQ(Handles(h, 16).size(), profile.data.size());
  for (const auto& d : profile.data) {
    const DWORD o = DataByLabel(h, d.label);
    ASSERT_NE(o, 0u) << d.label;
    DataObj x;
    ASSERT_EQ(x.put_hHandle(o), 0);
    BYTE access = 0;
    ASSERT_EQ(x.get_Tipologia(&access), 0);
    // Only public objects are read back, because no PIN is presented in this test.
    EXPECT_EQ(access, d.pinProtected ? 6 : 3) << d.label;
    if (!d.pinProtected) {
      EXPECT_EQ(ReadObj<DataObj>(o), d.value) << d.label;
    }
  }
  // The token took the token information: its attributes.
  std::vector<WCHAR> key = Wide(std::string("TokenFlags"));
  BSTR v = nullptr;
  long len = 0;
  s.put_SlotHandle(h);
  ASSERT_EQ(s.GetAttribute(key.data(), static_cast<long>(key.size()), &v, &len), 0);
  EXPECT_EQ(Take(v), (Bytes{0x01, 0x00, 0x00, 0x00}));

  // The log is cleared so that only commands sent by the unload are counted; {00 D6} selects
  // UPDATE BINARY.
  card.ClearLog();
  ASSERT_EQ(s.UnloadSlots(), 0);
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 0) << "nothing changed, nothing written";
}

TEST_P(BindingV1Card, CreatedObjectsAreWrittenIntoTheirSectionsAndDestroyedOnesLeave) {
  StartEngine();
  VirtualCard card(*s_bed, reader, image);
  const std::string certLabel = "v1 created", dataLabel = "v1 data";
  // The DER buffer is a 30 82 03 00 header announcing 0x300 content bytes, followed by 0x300 bytes
  // of i*13 kept to one byte. For example, i = 20 gives 260, stored as 0x04.
  Bytes der = {0x30, 0x82, 0x03, 0x00};
  for (int i = 0; i < 0x300; ++i) der.push_back(static_cast<BYTE>(i * 13));
  const Bytes value = B("version one data object");
  const auto certsBefore = Entries(original, dir::kSecCert);
  const auto dataBefore = Entries(original, dir::kSecData);
  std::size_t freePos = 0;  // the first entry that holds no certificate
  while (freePos < certsBefore.size() && dir::EntryStateV1(certsBefore[freePos]) == BYTE{2}) ++freePos;
  ASSERT_LT(freePos, certsBefore.size());
  const dir::TokenInfoV1 infoBefore = Info(original);
  // The counter must be present, because the destroy phase compares its value.
  ASSERT_TRUE(infoBefore.data && infoBefore.data->counter);

  {
    // Each block uses its own CSlots, and its UnloadSlots ends that session, so the next block
    // loads the directory from the card again.
    CSlots s;
    const DWORD h = Open(s);
    const std::size_t certObjs = Handles(h, 8).size();
    ASSERT_NE(CreateCert(h, der, certLabel), 0u);
    EXPECT_EQ(Handles(h, 8).size(), certObjs) << "the new certificate took a free entry's place";
    ASSERT_NE(CreateData(h, value, dataLabel), 0u);
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);
    // Both creates leave a single directory write at the close, not one per object.
    EXPECT_EQ(DirectoryWrites(card), 1);
    const auto after = Written(card);
    ExpectKeptAsRead(after);
    // The certificate took the first free position; every other entry keeps
    // its bytes.
    const auto certs = Entries(after, dir::kSecCert);
    ASSERT_EQ(certs.size(), certsBefore.size());
    for (std::size_t i = 0; i < certs.size(); ++i) {
      if (i == freePos) continue;
      EXPECT_EQ(certs[i], certsBefore[i]) << "certificate entry " << i + 1;
    }
    const auto placed = dir::DecodeCertEntryV1(certs[freePos]);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->state, 2);
    EXPECT_EQ(placed->usage, 1);
    const auto* label = dir::FindAttribute(placed->attributes, kLabelKey);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(*label, B(certLabel));
    // The data entry is added after the others, in the data list's place.
    const auto data = Entries(after, dir::kSecData);
    ASSERT_EQ(data.size(), dataBefore.size() + 1);
    for (std::size_t i = 0; i < dataBefore.size(); ++i) EXPECT_EQ(data[i], dataBefore[i]) << "data entry " << i + 1;
    const auto added = dir::DecodeDataEntryV1(data.back());
    ASSERT_TRUE(added);
    EXPECT_EQ(added->label, B(dataLabel));
    EXPECT_EQ(added->usage, 3);
    EXPECT_EQ(added->aid, profile.aid);
    const dir::TokenInfoV1 infoNow = Info(after);
    EXPECT_EQ(infoNow.data->aid, infoBefore.data->aid);
    EXPECT_EQ(infoNow.data->path, infoBefore.data->path) << "the data list's location is kept";
    // A create changes neither the counter nor any other byte of the token information; only the
    // destroy below lowers the counter.
    EXPECT_EQ(*after.Section(dir::kSecTokenInfo), *original.Section(dir::kSecTokenInfo))
        << "a create leaves the token information as read";
  }
  {
    // A new process: both are found and read back.
    CSlots s;
    const DWORD h = Open(s);
    const DWORD c = CertByLabel(h, certLabel);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(ReadObj<CrtX509>(c), der);
    const DWORD d = DataByLabel(h, dataLabel);
    ASSERT_NE(d, 0u);
    EXPECT_EQ(ReadObj<DataObj>(d), value);
    EXPECT_EQ(Handles(h, 8).size(), certsBefore.size()) << "one object per entry";

    card.ClearLog();
    CrtX509 x;
    ASSERT_EQ(x.put_hHandle(c), 0);
    ASSERT_EQ(x.Destroy(), 0);
    DataObj y;
    ASSERT_EQ(y.put_hHandle(d), 0);
    ASSERT_EQ(y.Destroy(), 0);
    // Destroy deletes the objects' files at once, before the unload writes the directory.
    EXPECT_EQ(Count(card, {0x00, 0xE4}), 2) << "DELETE FILE of both";
    EXPECT_EQ(CertByLabel(h, certLabel), 0u);
    EXPECT_EQ(DataByLabel(h, dataLabel), 0u);
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);
    EXPECT_EQ(DirectoryWrites(card), 1);
    const auto after = Written(card);
    ExpectKeptAsRead(after);
    const auto certs = Entries(after, dir::kSecCert);
    ASSERT_EQ(certs.size(), certsBefore.size());
    const auto freed = dir::DecodeCertEntryV1(certs[freePos]);
    ASSERT_TRUE(freed);
    EXPECT_EQ(freed->state, 8) << "a destroyed certificate leaves a free position";
    EXPECT_TRUE(freed->attributes.empty());
    // The entries kept across a deletion are the same items, wrapped as
    // SEQUENCEs.
    auto rewrapped = dataBefore;
    // Only each kept entry's first byte, its tag, is expected to change, to 0x30; the remaining
    // bytes are unchanged.
    for (auto& e : rewrapped) e[0] = 0x30;
    EXPECT_EQ(Entries(after, dir::kSecData), rewrapped);
    const dir::TokenInfoV1 infoNow = Info(after);
    // One destroyed data object lowers the counter by one. Since the create did not raise it, it
    // ends one below the value as personalised.
    EXPECT_EQ(dir::CounterValue(*infoNow.data->counter), dir::CounterValue(*infoBefore.data->counter) - 1)
        << "the data-object counter went down by one";
    // The counters are cleared on copies so that everything else in the token information can be
    // compared in one step.
    dir::TokenInfoV1 rest = infoNow, restBefore = infoBefore;
    rest.data->counter.reset();
    restBefore.data->counter.reset();
    EXPECT_EQ(rest, restBefore) << "the rest of the token information is kept";
  }
  {
    CSlots s;
    const DWORD h = Open(s);
    EXPECT_EQ(CertByLabel(h, certLabel), 0u);
    EXPECT_EQ(DataByLabel(h, dataLabel), 0u);
    for (const auto& k : perso.keys) {
      if (!k.certificate.empty()) {
        EXPECT_NE(CertByLabel(h, k.label), 0u) << k.label;
      }
    }
    // The freed position takes the next certificate.
    ASSERT_NE(CreateCert(h, der, certLabel + " again"), 0u);
    card.ClearLog();
    ASSERT_EQ(s.UnloadSlots(), 0);
    const auto certs = Entries(Written(card), dir::kSecCert);
    ASSERT_EQ(certs.size(), certsBefore.size());
    EXPECT_EQ(dir::EntryStateV1(certs[freePos]), BYTE{2});
  }
}

TEST_P(BindingV1Card, TheDataObjectCounterStopsAtZero) {
  StartEngine();
  VirtualCard card(*s_bed, reader, image);
  const uint64_t before = dir::CounterValue(*Info(original).data->counter);
  // Each profile starts with the counter equal to its number of data objects.
  ASSERT_EQ(before, profile.data.size());
  CSlots s;
  const DWORD h = Open(s);
  // A create leaves the counter as it is: destroying more data objects than
  // it counts (the public ones and new ones; the PIN-protected file needs the
  // PIN to go) runs it down to 0, where it stays.
  for (int i = 0; i < 2; ++i) ASSERT_NE(CreateData(h, B("extra"), "extra " + std::to_string(i)), 0u);
  int destroyed = 0;
  for (const DWORD o : Handles(h, 16)) {
    DataObj d;
    ASSERT_EQ(d.put_hHandle(o), 0);
    BYTE access = 0;
    ASSERT_EQ(d.get_Tipologia(&access), 0);
    // Bit 0x04 is set in access 6 (PIN-protected) and clear in 3 (public). The PIN-protected
    // objects are skipped because no PIN has been presented.
    if ((access & 0x04) != 0) continue;
    ASSERT_EQ(d.Destroy(), 0);
    ++destroyed;
  }
  // With two extra objects, more destroys happen than the counter counts, so without the stop at
  // zero it would go below 0.
  ASSERT_GT(static_cast<uint64_t>(destroyed), before);
  card.ClearLog();
  ASSERT_EQ(s.UnloadSlots(), 0);
  const auto after = Written(card);
  // A single zero byte is expected, not a value that wrapped around past zero.
  EXPECT_EQ(*Info(after).data->counter, Bytes{0x00}) << "0, not wrapped";
  const auto kept = static_cast<std::size_t>(
      std::count_if(profile.data.begin(), profile.data.end(), [](const auto& d) { return d.pinProtected; }));
  EXPECT_EQ(Entries(after, dir::kSecData).size(), kept) << "only the PIN-protected entries are left";
  ExpectKeptAsRead(after);
}

TEST_P(BindingV1Card, APendingChangeIsWrittenOnceByTheDeferredSave) {
  // A one-second period makes the deferred save come well before the test's close.
  constexpr unsigned kPeriod = 1;
  StartEngine(kPeriod);
  VirtualCard card(*s_bed, reader, image);
  const auto key = perso.keys.front();
  ASSERT_FALSE(key.certificate.empty());
  CSlots s;
  const DWORD h = Open(s);
  const DWORD c = CertByLabel(h, key.label);
  ASSERT_NE(c, 0u);
  card.ClearLog();
  CrtX509 x;
  ASSERT_EQ(x.put_hHandle(c), 0);
  const auto k = Wide(kLabelKey);
  const auto l = Wide(std::string("renamed"));
  ASSERT_EQ(x.SetAttribute(k.data(), 4, l.data(), static_cast<long>(l.size())), 0);
  ASSERT_EQ(x.Flush(), 0);
  const auto changed = std::chrono::steady_clock::now();
  EXPECT_EQ(DirectoryWrites(card), 0) << "the flush itself writes nothing";
  // Written within the period (the default is 15 s; the bound leaves room for
  // the write itself on a loaded machine).
  ASSERT_TRUE(slot_test::WaitFor([&] { return DirectoryWrites(card) >= 1; }, 1000 * kPeriod + 6000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  // The write must land within 4000 ms of the flush.
  EXPECT_LE(took.count(), 1000 * kPeriod + 3000);
  // Two more periods: no second write of the same change.
  EXPECT_FALSE(slot_test::WaitFor([&] { return DirectoryWrites(card) >= 2; }, 2500 * kPeriod));
  // The command bytes 00 20 00 91 select VERIFY with reference 91, counted here exactly once.
  EXPECT_EQ(Count(card, {0x00, 0x20, 0x00, 0x91}), 1) << "one VERIFY of the directory-write PIN";
  const auto after = Written(card);
  ExpectKeptAsRead(after);
  // The close has nothing left to write.
  card.ClearLog();
  ASSERT_EQ(s.UnloadSlots(), 0);
  EXPECT_EQ(Count(card, {0x00, 0xD6}), 0);
  // The next process sees the change.
  CSlots s2;
  const DWORD h2 = Open(s2);
  EXPECT_NE(CertByLabel(h2, "renamed"), 0u);
  ASSERT_EQ(s2.UnloadSlots(), 0);
}

// A 600-second period keeps the deferred save from running before UnloadSlots, so the unload alone
// must write.
TEST_P(BindingV1Card, UnloadSlotsWritesAPendingChangeOnce) {
  StartEngine(600);  // the deferred save never comes first
  VirtualCard card(*s_bed, reader, image);
  CSlots s;
  const DWORD h = Open(s);
  const auto data = Handles(h, 16);
  ASSERT_FALSE(data.empty());
  DataObj d;
  ASSERT_EQ(d.put_hHandle(data.front()), 0);
  // Changes an attribute other than the label on the first data object.
  const auto k = Wide(Bytes{0x10, 0x00, 0x00, 0x00});  // CKA_APPLICATION
  const auto v = Wide(std::string("changed app"));
  ASSERT_EQ(d.SetAttribute(k.data(), 4, v.data(), static_cast<long>(v.size())), 0);
  ASSERT_EQ(d.Flush(), 0);
  card.ClearLog();
  ASSERT_EQ(s.UnloadSlots(), 0);
  EXPECT_EQ(DirectoryWrites(card), 1);
  const auto after = Written(card);
  ExpectKeptAsRead(after);
  // Only the changed data entry differs.
  const auto before = Entries(original, dir::kSecData), now = Entries(after, dir::kSecData);
  ASSERT_EQ(now.size(), before.size());
  int differ = 0;
  // Counts the entries that differ in bytes; exactly one, the changed object's, is expected.
  for (std::size_t i = 0; i < now.size(); ++i) differ += now[i] != before[i] ? 1 : 0;
  EXPECT_EQ(differ, 1);
  EXPECT_EQ(Entries(after, dir::kSecCert), Entries(original, dir::kSecCert));
  // Changing an attribute leaves the token information as read, since no object was created or
  // destroyed.
  EXPECT_EQ(*after.Section(dir::kSecTokenInfo), *original.Section(dir::kSecTokenInfo));
}

// gtest names may hold only letters, digits and underscores, so each '-' in a profile name becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Profiles, BindingV1Card, ::testing::Values("m410-v1", "m40-v1z", "m440-v1"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
