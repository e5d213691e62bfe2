// The bed of the card tests of the container and certificate functions: the
// program's own registry (written before the engine and the provider start:
// the program starts itself again with VEXA_REGISTRY naming it; the shared
// set-up of provider_card_bed.h), a private
// pcscd with ten readers, card A (two keys, the CA certificate on the card) in
// the first reader PC/SC lists and card B (one key) in the tenth, and what the
// personalisation made for them. Header only; one program includes it once.
#pragma once

#include <PCSC/pcsclite.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "provider_card_bed.h"
#include "provider_state.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"
#include "vexa/vexamodule/certificates.h"

namespace names_bed {

using Bytes = std::vector<BYTE>;
using vexa::testbed::PcscTestbed;
using vexa::testbed::VirtualCard;

constexpr const char* kDirVar = "VEXA_NAMES_TEST_DIR";

using provider_bed::WaitFor;

// Runs before main: in the first start, writes the registry (no PIN dialog can
// be shown: it counts as cancelled) and starts the program again with it; in
// the second, removes the folder at exit.
inline provider_bed::OwnRegistry g_registry([] {
  provider_bed::RegistrySetup s;
  s.dirVar = kDirVar;
  s.tempPrefix = "/tmp/vexa_names_";
  s.prompt = provider_bed::PromptMode::Cancelled;
  return s;
}());

// ---- the cards -------------------------------------------------------------------

const char kCardA[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card A\"\n"
    "ca \"CN=Names Test CA,O=Example\"\n"
    "ca-on-card yes\n"
    "key 1024 both \"Auth key\" subject=\"CN=Anna Bianchi,O=Example\"\n"
    "key 1024 sign \"Sign key\"\n";
const char kCardB[] =
    "os M4.40\n"
    "directory 2\n"
    "label \"Card B\"\n"
    "serial 0A0B0C0D0E0F\n"
    "ca \"CN=Other CA\"\n"
    "key 1024 both \"Tenth key\"\n";

inline std::string Hex(const Bytes& b) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  for (BYTE x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

inline Bytes EncodingOf(PCCERT_CONTEXT c) { return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded); }

struct Answer {
  long rc;
  std::string name;
  int keySpec;
};

class NamesOnCards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_bed = std::make_unique<PcscTestbed>(5);  // ten readers
    // The readers in the order PC/SC lists them, which is the order of the
    // engine's slots: card B goes into the tenth slot.
    const auto readers = provider_bed::PcscReaders();
    ASSERT_EQ(readers.size(), 10u);
    s_readerA = readers.at(0);
    s_readerB = readers.at(9);
    s_empty = readers.at(1);
    vexa::vcard::PersoOutputOptions out;
    out.writeFiles = false;
    s_persoA = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/a.img", vexa::vcard::ParseProfileText(kCardA), out);
    s_persoB = vexa::vcard::PersonaliseCard(s_bed->Dir() + "/b.img", vexa::vcard::ParseProfileText(kCardB), out);
    s_cardA = std::make_unique<VirtualCard>(*s_bed, s_readerA, s_bed->Dir() + "/a.img");
    s_cardB = std::make_unique<VirtualCard>(*s_bed, s_readerB, s_bed->Dir() + "/b.img");
  }
  static void TearDownTestSuite() {
    s_cardA.reset();
    s_cardB.reset();
    {
      // The engine's slots belong to this pcscd: the next suite loads its own.
      auto& st = vexa::csp::ProviderState::Get();
      std::lock_guard lock(st.Lock());  // the provider lock: its slot list
      st.UnloadSlots();
    }
    s_bed.reset();
  }
  // Each test starts with the provider as loaded: no PIN remembered for any
  // reader, the configuration as the registry gives it.
  void SetUp() override {
    ASSERT_TRUE(g_registry.Started()) << "the program did not restart with its registry";
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: its PINs and reader entries
    st.readers.clear();               // their PINs wipe themselves
    st.ForgetPpPins();
    st.ForgetCurrentPin();
  }
  void TearDown() override { SetFindCertById(false); }

  static void SetFindCertById(bool on) {
    auto& st = vexa::csp::ProviderState::Get();
    std::lock_guard lock(st.Lock());  // the provider lock: its configuration
    st.findCertById = on;
  }

  // Every answer of GetContainerNameOfCertificate for a reader, to the end.
  static std::vector<Answer> CertificateNames(const std::string& reader) {
    std::vector<Answer> out;
    int cursor = 0;
    for (int n = 0; n < 50; ++n) {
      char name[256];
      DWORD len = sizeof name;
      int spec = -1;
      const long rc = GetContainerNameOfCertificate(&cursor, name, &len, reader.c_str(), &spec);
      out.push_back({rc, rc == 0 || rc == VEXA_NAMES_NO_PRIVATE_KEY ? std::string(name) : "", spec});
      if (rc != 0 && rc != VEXA_NAMES_NO_PRIVATE_KEY) break;
    }
    return out;
  }

  // The certificates of every card by reader, as GetAllCertContext lists them.
  static std::map<std::string, std::map<Bytes, DWORD>> AllCertificates(long* rc = nullptr) {
    CCertificatesListList list;
    const long r = GetAllCertContext(list);
    if (rc != nullptr) *rc = r;
    std::map<std::string, std::map<Bytes, DWORD>> out;
    for (const auto& item : list) out[item.get_Reader()][EncodingOf(item.get_CertContext())] = item.get_Class();
    return out;
  }

  static std::map<Bytes, DWORD> ExpectedA() {
    return {{s_persoA.keys.at(0).certificate, CCertificatesList::CLASS_END_ENTITY},
            {s_persoA.keys.at(1).certificate, CCertificatesList::CLASS_END_ENTITY},
            {s_persoA.caCertificate, CCertificatesList::CLASS_ROOT}};
  }
  static std::map<Bytes, DWORD> ExpectedB() {
    return {{s_persoB.keys.at(0).certificate, CCertificatesList::CLASS_END_ENTITY}};
  }

  static inline std::unique_ptr<PcscTestbed> s_bed;
  static inline std::unique_ptr<VirtualCard> s_cardA, s_cardB;
  static inline std::string s_readerA, s_readerB, s_empty;
  static inline vexa::vcard::PersoResult s_persoA, s_persoB;
};

}  // namespace names_bed
