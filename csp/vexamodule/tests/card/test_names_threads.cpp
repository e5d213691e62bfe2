// The container and certificate functions called from several threads at once
// while a card is taken out and put back: every answer is whole and right for
// the card as it was (card A, never moved, is always listed whole), every list
// item owns its certificate, and nothing waits for ever. (The bed: names_card_bed.h.)
#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "names_card_bed.h"
#include "vexa/vexamodule/certificates.h"

namespace {

using namespace names_bed;

TEST_F(NamesOnCards, ThreadsListAndReadWhileACardComesAndGoes) {
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0}, wrong{0};
  std::vector<std::string> failures[4];
  const auto expectedA = ExpectedA();
  const auto expectedB = ExpectedB();

  auto lister = [&](int t) {
    while (!stop.load()) {
      CCertificatesListList list;
      const long rc = GetAllCertContext(list);
      // 1: a certificate of the card leaving could not be read.
      if (rc != 0 && rc != 1) failures[t].push_back("GetAllCertContext " + std::to_string(rc));
      std::map<std::string, std::map<Bytes, DWORD>> byReader;
      for (const auto& item : list) byReader[item.get_Reader()][EncodingOf(item.get_CertContext())] = item.get_Class();
      if (byReader[s_readerA] != expectedA) ++wrong;
      for (const auto& [der, cls] : byReader[s_readerB])
        if (expectedB.count(der) == 0 || expectedB.at(der) != cls) ++wrong;
      ++lists;
    }
  };
  auto reader = [&](int t) {
    while (!stop.load()) {
      Bytes out(4096);
      DWORD len = static_cast<DWORD>(out.size());
      const long rc = GetCertificate("Auth key", s_readerA.c_str(), AT_KEYEXCHANGE, out.data(), &len, 1);
      if (rc != 0) {
        failures[t].push_back("GetCertificate " + std::to_string(rc));
      } else if (Bytes(out.begin(), out.begin() + len) != s_persoA.keys.at(0).certificate) {
        ++wrong;
      }
      int cursor = 0, spec = 0;
      char name[64];
      len = sizeof name;
      const long b = GetContainerNameOfCertificate(&cursor, name, &len, s_readerB.c_str(), &spec);
      if (b == 0 && std::string(name) != "Tenth key") ++wrong;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(lister, 0);
  threads.emplace_back(lister, 1);
  threads.emplace_back(reader, 2);
  threads.emplace_back(reader, 3);
  for (int round = 0; round < 3; ++round) {
    s_cardB->Remove();
    s_cardB->Insert();
  }
  // Until every thread has seen card B back.
  EXPECT_TRUE(WaitFor([] { return AllCertificates().count(s_readerB) == 1; }));
  const int before = lists.load();
  EXPECT_TRUE(WaitFor([&] { return lists.load() >= before + 2; }));
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(lists.load(), 0);
  EXPECT_EQ(AllCertificates()[s_readerB], expectedB);
}

}  // namespace
