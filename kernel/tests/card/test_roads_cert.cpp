// A certificate made by OpenSSL (2,000 bytes of DER) created on a personalised
// virtual card with a label, through the real pcscd: the certificate monitor
// (a stand-in service on a private session bus) hears of each create, flush
// and destroy once, after the card work and never for a failed one; a slow
// monitor does not hold the engine; without a bus everything still works. A
// new process finds the certificate by its label and reads it back equal; once
// destroyed, its file and its directory entry are gone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "card_suite.h"
#include "roads_engine.h"
#include "roads_support.h"
#include "test_slot_env.h"
#include "vexa/kernel/serialize.h"
#include "vexa/platform/hex.h"
#include "vexa/platform/monitor_notify.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

using namespace std::chrono_literals;
using roads::Bytes;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;
using Clock = std::chrono::steady_clock;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A self-signed certificate whose DER is exactly `size` bytes (a comment
// extension takes up the difference).
Bytes MakeCertificate(std::size_t size, Key& key) {
  key.reset(EVP_RSA_gen(2048));
  if (!key) return {};
  std::size_t pad = 100;
  for (int round = 0; round < 8; ++round) {
    Cert x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("roads"), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), key.get());
    const std::string comment(pad, 'c');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    if (ext == nullptr) return {};
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return {};
    unsigned char* der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    if (out.size() == size) return out;
    pad = static_cast<std::size_t>(static_cast<long>(pad) + static_cast<long>(size) - static_cast<long>(out.size()));
  }
  return {};
}

// OpenSSL's view of a DER: it parses whole, its signature verifies with key,
// and it encodes back to the same bytes.
bool OpenSslAccepts(const Bytes& der, EVP_PKEY* key) {
  const unsigned char* p = der.data();
  Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != der.data() + der.size()) return false;
  if (X509_verify(x.get(), key) != 1) return false;
  unsigned char* again = nullptr;
  const int n = i2d_X509(x.get(), &again);
  const bool same = n > 0 && Bytes(again, again + n) == der;
  OPENSSL_free(again);
  return same;
}

template <class F>
std::chrono::milliseconds Timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

const std::vector<WCHAR> kLabelKey = {0x03, 0x00, 0x00, 0x00};  // CKA_LABEL

class RoadsCert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }

  void SetUp() override {
    reader = s_bed->ReaderNames()[0];
    auto profile = card_engine::EngineProfile("m440-v2");
    image = s_bed->Dir() + "/card.img";
    perso = vexa::vcard::PersonaliseCard(image, profile);
    der = MakeCertificate(2000, key);
    ASSERT_EQ(der.size(), 2000u);
    ASSERT_TRUE(OpenSslAccepts(der, key.get()));
  }

  // Creates the certificate on the slot with the label (Create, SetAttribute,
  // Flush), each call timed; the handle.
  DWORD CreateLabelled(DWORD h, std::chrono::milliseconds* slowest = nullptr) {
    CrtX509 c;
    const auto w = roads::Wide(der);
    DWORD obj = 0;
    std::chrono::milliseconds worst{0};
    long r = -1;
    worst = std::max(worst, Timed([&] { r = c.Create(w.data(), static_cast<long>(w.size()), h, 1, FALSE, &obj); }));
    EXPECT_EQ(r, 0);
    const auto l = roads::Wide(label);
    EXPECT_EQ(c.SetAttribute(kLabelKey.data(), 4, l.data(), static_cast<long>(l.size())), 0);
    worst = std::max(worst, Timed([&] { r = c.Flush(); }));
    EXPECT_EQ(r, 0);
    if (slowest) *slowest = worst;
    return obj;
  }

  // What a new process finds on the reader.
  std::vector<std::string> ChildSees() {
    const std::string out = s_bed->Dir() + "/child.out";
    std::filesystem::remove(out);
    const auto r = roads::RunSelf("RoadsChild.Role",
                                  {{"ROADS_ROLE", "read"}, {"ROADS_READER", reader}, {"ROADS_OUT", out},
                                   {"ROADS_LABEL", label}},
                                  60s);
    EXPECT_EQ(r.status, 0) << (r.timedOut ? "timed out\n" : "") << r.output;
    return roads::FileLines(out);
  }

  static std::unique_ptr<PcscTestbed> s_bed;
  std::string reader, image;
  const std::string label = "roads certificate";
  Key key;
  Bytes der;
  vexa::vcard::PersoResult perso;
};
std::unique_ptr<PcscTestbed> RoadsCert::s_bed;

TEST_F(RoadsCert, TheMonitorHearsOfEachWriteAndDestroyOnceAfterTheCardWork) {
  roads::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  roads::EnvVar addr("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  roads::MonitorService monitor(bus.address(), 0ms);
  ASSERT_TRUE(monitor.ready());

  VirtualCard card(*s_bed, reader, image);
  // Each step with an engine of its own, as a process that starts, works and ends.
  auto step = [&](const std::function<void(DWORD h)>& work) {
    slot_test::EngineEnv env;
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = roads::SlotOf(s, reader);
    ASSERT_EQ(roads::Attach(s, h), 0);
    work(h);
    ASSERT_EQ(s.UnloadSlots(), 0);
  };
  // A create whose file write fails (the card pulled at its first UPDATE
  // BINARY) tells the monitor nothing.
  card.InsertPullingOutOn(0xD6, 1);
  step([&](DWORD h) {
    CrtX509 c;
    const auto w = roads::Wide(der);
    DWORD obj = 0;
    EXPECT_NE(c.Create(w.data(), static_cast<long>(w.size()), h, 1, FALSE, &obj), 0);
  });
  card.Remove();
  card.Insert();
  // Create (no label yet) and Flush (with the label): one notification each.
  step([&](DWORD h) {
    card.ClearLog();
    const DWORD made = CreateLabelled(h);
    ASSERT_NE(made, 0u) << roads::Dump(card.Log());
    EXPECT_GE(roads::Count(card, {0x00, 0xD6}), 1) << "the certificate file was written";
    CSerialize ser;
    EXPECT_EQ(ser.SaveGDO(static_cast<long>(h)), 0);
  });
  // A destroy whose DELETE FILE fails tells the monitor nothing.
  card.InsertPullingOutOn(0xE4, 1);
  step([&](DWORD h) {
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(roads::CertByLabel(h, label)), 0);
    EXPECT_NE(c.Destroy(), 0) << "the card left during DELETE FILE";
  });
  card.Remove();
  card.Insert();
  // The destroy that works: one notification.
  step([&](DWORD h) {
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(roads::CertByLabel(h, label)), 0) << "the certificate is still on the card";
    card.ClearLog();
    ASSERT_EQ(c.Destroy(), 0);
    EXPECT_EQ(roads::Count(card, {0x00, 0xE4}), 1) << "DELETE FILE";
  });

  // A marker sent after everything: each notification the engine sent came before it.
  ASSERT_EQ(vexa::NotifyCertMonitor("marker", "marker", {}, false), vexa::MonitorNotifyResult::Sent);
  const auto calls = monitor.WaitFor(4, 20s);
  // Create and Flush, the destroy, the marker; none for the failed create or
  // the failed destroy.
  ASSERT_EQ(calls.size(), 4u);
  struct Want {
    bool write;
    std::string label;
  } want[] = {{true, ""}, {true, label}, {false, label}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].reader, reader);
    EXPECT_EQ(calls[i].write, want[i].write);
    EXPECT_EQ(calls[i].label, want[i].label);
    EXPECT_EQ(calls[i].cert, der) << "the certificate's bytes";
    EXPECT_TRUE(OpenSslAccepts(calls[i].cert, key.get()));
    EXPECT_EQ(calls[i].signature, "ssayb");
    EXPECT_FALSE(calls[i].expectReply);
  }
  EXPECT_EQ(calls[3].reader, "marker");
}

TEST_F(RoadsCert, ASlowMonitorDoesNotHoldTheEngineAndNoBusOrMonitorChangesNothing) {
  constexpr auto kDelay = 5000ms;
  struct Case {
    const char* name;
    bool bus, monitor;
  } cases[] = {{"slow monitor", true, true}, {"bus without a monitor", true, false}, {"no bus", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<roads::PrivateBus> bus;
    std::unique_ptr<roads::MonitorService> monitor;
    const std::string runDir = s_bed->Dir() + "/run";
    std::filesystem::create_directories(runDir);
    roads::EnvVar xdg("XDG_RUNTIME_DIR", runDir.c_str());  // no bus there
    roads::EnvVar addr("DBUS_SESSION_BUS_ADDRESS", nullptr);
    std::unique_ptr<roads::EnvVar> busAddr;
    if (c.bus) {
      bus = std::make_unique<roads::PrivateBus>();
      ASSERT_FALSE(bus->address().empty());
      busAddr = std::make_unique<roads::EnvVar>("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
    }
    if (c.monitor) {
      monitor = std::make_unique<roads::MonitorService>(bus->address(), kDelay);
      ASSERT_TRUE(monitor->ready());
    }
    VirtualCard card(*s_bed, reader, image);
    slot_test::EngineEnv env;
    CSlots s;
    ASSERT_EQ(s.LoadSlots(0), 0);
    const DWORD h = roads::SlotOf(s, reader);
    ASSERT_EQ(roads::Attach(s, h), 0);
    std::chrono::milliseconds slowest{0};
    const DWORD obj = CreateLabelled(h, &slowest);
    ASSERT_NE(obj, 0u);
    EXPECT_LT(slowest, kDelay / 2) << "create and flush do not wait for the monitor";
    CrtX509 x;
    ASSERT_EQ(x.put_hHandle(obj), 0);
    long r = -1;
    const auto destroyTime = Timed([&] { r = x.Destroy(); });
    EXPECT_EQ(r, 0);
    EXPECT_LT(destroyTime, kDelay / 2) << "destroy does not wait for the monitor";
    EXPECT_EQ(roads::CertByLabel(h, label), 0u);
    ASSERT_EQ(s.UnloadSlots(), 0);
    if (monitor) {
      const auto calls = monitor->WaitFor(3, 4 * kDelay);
      ASSERT_EQ(calls.size(), 3u) << "every notification arrives in the end";
      EXPECT_FALSE(calls[2].write);
    }
  }
}

TEST_F(RoadsCert, ANewProcessFindsItByLabelAndReadsItBackEqualUntilDestroyed) {
  VirtualCard card(*s_bed, reader, image);
  slot_test::EngineEnv env;
  CSlots s;
  ASSERT_EQ(s.LoadSlots(0), 0);
  const DWORD h = roads::SlotOf(s, reader);
  ASSERT_EQ(roads::Attach(s, h), 0);
  const DWORD obj = CreateLabelled(h);
  ASSERT_NE(obj, 0u);
  CSerialize ser;
  ASSERT_EQ(ser.SaveGDO(static_cast<long>(h)), 0);

  // The new process (this engine still holds the card).
  auto lines = ChildSees();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "attach 0");
  Bytes back;
  for (const auto& l : lines) {
    if (l.rfind("der ", 0) == 0) {
      ASSERT_TRUE(vexa::HexDecode(l.substr(4), back));
    }
  }
  EXPECT_EQ(back, der) << "read back byte for byte";
  EXPECT_TRUE(OpenSslAccepts(back, key.get()));

  // Destroyed and saved: a new process finds neither the entry nor the file.
  Bytes fid;
  {
    CrtX509 c;
    ASSERT_EQ(c.put_hHandle(obj), 0);
    card.ClearLog();
    ASSERT_EQ(c.Destroy(), 0);
    for (const auto& e : card.Log())
      if (e.command.size() >= 7 && e.command[1] == 0xE4) fid.assign(e.command.begin() + 5, e.command.end());
    ASSERT_EQ(fid.size(), 2u) << "DELETE FILE of the certificate's EF";
  }
  ASSERT_EQ(ser.SaveGDO(static_cast<long>(h)), 0);
  lines = ChildSees();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "attach 0");
  for (const auto& l : lines) {
    EXPECT_NE(l, "cert " + label);
    EXPECT_NE(l.rfind("der ", 0), 0u) << "nothing to read under the label";
  }
  // The file is gone: selecting it by its identifier fails, where a
  // certificate file the card was personalised with is selected.
  auto select = [&](const Bytes& id) {
    return CSlots::WithToken(h, [&](CToken& t) -> long {
      if (const long r = t.SelectAID(roads::kEngineAid)) return r;
      return t.SelectFolder(id, FALSE);
    });
  };
  Bytes kept;
  for (const auto& k : perso.keys)
    if (k.certFid != 0) kept = {static_cast<BYTE>(k.certFid >> 8), static_cast<BYTE>(k.certFid)};
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(select(kept), 0) << "a certificate file that is there";
  EXPECT_NE(select(fid), 0) << "the destroyed certificate's file is gone";
  ASSERT_EQ(s.UnloadSlots(), 0);
}

// The second client process (run by RunSelf; skipped on its own).
TEST(RoadsChild, Role) {
  if (std::getenv("ROADS_ROLE") == nullptr) GTEST_SKIP() << "run by the tests as a second process";
  ASSERT_TRUE(roads::RunChildRole());
}

}  // namespace
