// The container and certificate functions on personalised virtual cards in a
// private pcscd with ten readers: a card with two keys and the CA certificate
// in the first reader, a card with one key in the tenth. Every certificate is
// compared with the one the personalisation made; a card taken out and put
// back is found again. (The bed: names_card_bed.h.)
#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "names_card_bed.h"
#include "provider_state.h"
#include "vexa/card/card_session.h"
#include "vexa/kernel/serialize.h"
#include "vexa/vexamodule/certificates.h"

namespace {

using namespace names_bed;

TEST_F(NamesOnCards, CertificatesOfACardWithTheirContainers) {
  const auto answers = CertificateNames(s_readerA);
  ASSERT_EQ(answers.size(), 4u);
  std::map<std::string, std::pair<long, int>> got;
  for (std::size_t i = 0; i < 3; ++i) got[answers[i].name] = {answers[i].rc, answers[i].keySpec};
  const std::map<std::string, std::pair<long, int>> expected = {
      {"Auth key", {0, AT_KEYEXCHANGE}},  // usage 3
      {"Sign key", {0, AT_SIGNATURE}},    // usage 1
  };
  for (const auto& [name, want] : expected) {
    ASSERT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got[name], want) << name;
  }
  ASSERT_EQ(got.count("Names Test CA"), 1u);  // the CA certificate: no card key of its name
  EXPECT_EQ(got["Names Test CA"].first, VEXA_NAMES_NO_PRIVATE_KEY);
  EXPECT_EQ(answers[3].rc, VEXA_NAMES_END_OF_OBJECTS);

  const auto tenth = CertificateNames(s_readerB);  // the tenth reader
  ASSERT_EQ(tenth.size(), 2u);
  EXPECT_EQ(tenth[0].rc, 0);
  EXPECT_EQ(tenth[0].name, "Tenth key");
  EXPECT_EQ(tenth[0].keySpec, AT_KEYEXCHANGE);
  EXPECT_EQ(tenth[1].rc, VEXA_NAMES_END_OF_OBJECTS);
}

TEST_F(NamesOnCards, ANameBufferTooSmallKeepsTheCursor) {
  int cursor = 0, spec = 0;
  char name[64];
  DWORD len = 3;
  std::fill(std::begin(name), std::end(name), '#');
  ASSERT_EQ(GetContainerNameOfCertificate(&cursor, name, &len, s_readerB.c_str(), &spec), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, std::string("Tenth key").size() + 1);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(name[0], '#');
  ASSERT_EQ(GetContainerNameOfCertificate(&cursor, name, &len, s_readerB.c_str(), &spec), 0);  // exactly the length
  EXPECT_STREQ(name, "Tenth key");
  EXPECT_GT(cursor, 0);

  cursor = 0;
  len = 4;
  ASSERT_EQ(GetContainerName(&cursor, name, &len, s_readerB.c_str(), &spec), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(cursor, 0);
}

// Every container name handed out finds its certificate again, with names
// from labels and with names from CKA_ID.
TEST_F(NamesOnCards, EveryNameHandedOutFindsItsCertificate) {
  for (const bool byId : {false, true}) {
    SetFindCertById(byId);
    const auto expected = ExpectedA();
    std::set<Bytes> found;
    for (const auto& a : CertificateNames(s_readerA)) {
      if (a.rc == VEXA_NAMES_END_OF_OBJECTS) break;
      Bytes out(4096);
      DWORD len = static_cast<DWORD>(out.size());
      ASSERT_EQ(GetCertificate(a.name.c_str(), s_readerA.c_str(), a.keySpec, out.data(), &len, 1), 0)
          << a.name << (byId ? " (by id)" : "");
      out.resize(len);
      EXPECT_EQ(expected.count(out), 1u) << a.name;
      found.insert(out);
    }
    EXPECT_EQ(found.size(), expected.size()) << (byId ? "by id" : "by label");
  }
}

TEST_F(NamesOnCards, WithFindCertByIdTheNameIsTheCertificatesId) {
  SetFindCertById(true);
  const auto answers = CertificateNames(s_readerA);
  ASSERT_EQ(answers.size(), 4u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < 3; ++i) {
    names.insert(answers[i].name);
    EXPECT_NE(answers[i].rc, VEXA_NAMES_END_OF_OBJECTS);
  }
  for (const auto& key : s_persoA.keys) {
    ASSERT_FALSE(key.id.empty());
    EXPECT_EQ(names.count(Hex(key.id)), 1u) << Hex(key.id);
    // The key is found by its CKA_ID too, so the container has its card key.
    for (const auto& a : answers) {
      if (a.name == Hex(key.id)) {
        EXPECT_EQ(a.rc, 0);
      }
    }
  }
}

TEST_F(NamesOnCards, ContainersOfACard) {
  struct Case {
    std::string reader;
    std::map<std::string, int> containers;
  };
  const Case cases[] = {{s_readerA, {{"Auth key", AT_KEYEXCHANGE}, {"Sign key", AT_SIGNATURE}}},
                        {s_readerB, {{"Tenth key", AT_KEYEXCHANGE}}}};
  for (const auto& c : cases) {
    std::map<std::string, int> got;
    int cursor = 0;
    long rc = 0;
    for (int n = 0; n < 20; ++n) {
      char name[256];
      DWORD len = sizeof name;
      int spec = 0;
      rc = GetContainerName(&cursor, name, &len, c.reader.c_str(), &spec);
      if (rc != 0) break;
      got[name] = spec;
    }
    EXPECT_EQ(rc, VEXA_NAMES_END_OF_OBJECTS) << c.reader;
    EXPECT_EQ(got, c.containers) << c.reader;
  }
  int cursor = 0, spec = 0;
  char name[64];
  DWORD len = sizeof name;
  EXPECT_EQ(GetContainerName(&cursor, name, &len, s_empty.c_str(), &spec), VEXA_NAMES_NO_SLOT);
  EXPECT_EQ(GetContainerNameOfCertificate(&cursor, name, &len, s_empty.c_str(), &spec), VEXA_NAMES_NO_SLOT);
  EXPECT_EQ(GetContainerName(&cursor, name, &len, "No such reader", &spec), VEXA_NAMES_NO_SLOT);
}

TEST_F(NamesOnCards, CertificateOfAContainer) {
  struct Case {
    std::string container, reader;
    Bytes der;
  };
  const Case cases[] = {
      {"Auth key", s_readerA, s_persoA.keys.at(0).certificate},
      {"Sign key", s_readerA, s_persoA.keys.at(1).certificate},
      {"Names Test CA", s_readerA, s_persoA.caCertificate},
      {"Tenth key", s_readerB, s_persoB.keys.at(0).certificate},
      {"Tenth key", "", s_persoB.keys.at(0).certificate},  // found walking the readers, in the tenth
      {"Sign key", "", s_persoA.keys.at(1).certificate},
  };
  for (const auto& c : cases) {
    const char* reader = c.reader.empty() ? nullptr : c.reader.c_str();
    DWORD len = 0;
    ASSERT_EQ(GetCertificate(c.container.c_str(), reader, AT_SIGNATURE, nullptr, &len, 1), 0) << c.container;
    EXPECT_EQ(len, c.der.size());
    Bytes out(len + 16, 0xEE);
    len = static_cast<DWORD>(out.size());
    ASSERT_EQ(GetCertificate(c.container.c_str(), reader, AT_KEYEXCHANGE, out.data(), &len, 1), 0) << c.container;
    ASSERT_EQ(len, c.der.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.der) << c.container;
    EXPECT_EQ(out[len], 0xEE);
  }
  // A buffer one byte short gets nothing and the length needed.
  const Bytes& der = s_persoA.keys.at(0).certificate;
  Bytes small(der.size() - 1, 0xEE);
  DWORD len = static_cast<DWORD>(small.size());
  EXPECT_EQ(GetCertificate("Auth key", s_readerA.c_str(), 1, small.data(), &len, 1), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, der.size());
  EXPECT_EQ(small, Bytes(der.size() - 1, 0xEE));
  // Unknown containers, and a container of another card's reader.
  for (const auto& [container, reader] : {std::pair<std::string, std::string>{"No such key", ""},
                                          {"Tenth key", s_readerA},
                                          {"Auth key", s_empty}}) {
    len = 4096;
    Bytes out(len);
    EXPECT_EQ(GetCertificate(container.c_str(), reader.empty() ? nullptr : reader.c_str(), 2, out.data(), &len, 1),
              SCARD_E_NO_SUCH_CERTIFICATE)
        << container << " in " << reader;
  }
}

TEST_F(NamesOnCards, AllCertificatesOfAllCardsOwnedByTheList) {
  long rc = -1;
  const auto all = AllCertificates(&rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all.size(), 2u);
  ASSERT_EQ(all.count(s_readerA), 1u);
  ASSERT_EQ(all.count(s_readerB), 1u);
  EXPECT_EQ(all.at(s_readerA), ExpectedA());
  EXPECT_EQ(all.at(s_readerB), ExpectedB());

  // The items outlive the list they came from, each copy on its own.
  CCertificatesListList list;
  ASSERT_EQ(GetAllCertContext(list), 0);
  ASSERT_EQ(list.size(), 4u);
  std::vector<CCertificatesList> kept(list.begin(), list.end());
  list.clear();
  std::map<Bytes, DWORD> seen;
  for (const auto& item : kept) seen[EncodingOf(item.get_CertContext())] = item.get_Class();
  auto expected = ExpectedA();
  expected.merge(ExpectedB());
  EXPECT_EQ(seen, expected);

  // Items already in the caller's list stay.
  list.emplace_back(CCertificatesList::CLASS_CA, "kept", kept.front().get_CertContext());
  ASSERT_EQ(GetAllCertContext(list), 0);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.front().get_Reader(), "kept");
}

TEST_F(NamesOnCards, ACardPutBackAndNoCardAtAll) {
  // The card taken out: its certificates leave the list.
  s_cardA->Remove();
  ASSERT_TRUE(WaitFor([] { return AllCertificates().count(s_readerA) == 0; }));
  int cursor = 0, spec = 0;
  char name[64];
  DWORD len = sizeof name;
  EXPECT_EQ(GetContainerNameOfCertificate(&cursor, name, &len, s_readerA.c_str(), &spec), VEXA_NAMES_NO_SLOT);

  // Put back: the token is reopened under a new slot handle, and found again.
  s_cardA->Insert();
  ASSERT_TRUE(WaitFor([] { return AllCertificates().count(s_readerA) == 1; }));
  EXPECT_EQ(AllCertificates()[s_readerA], ExpectedA());
  EXPECT_EQ(CertificateNames(s_readerA).size(), 4u);
  len = 4096;
  Bytes out(len);
  ASSERT_EQ(GetCertificate("Auth key", nullptr, 1, out.data(), &len, 1), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), s_persoA.keys.at(0).certificate);

  // No card in any reader: success and nothing listed.
  s_cardA->Remove();
  s_cardB->Remove();
  ASSERT_TRUE(WaitFor([] { return AllCertificates().empty(); }));
  CCertificatesListList list;
  EXPECT_EQ(GetAllCertContext(list), 0);
  EXPECT_TRUE(list.empty());
  len = 4096;
  EXPECT_EQ(GetCertificate("Auth key", nullptr, 1, out.data(), &len, 1), SCARD_E_NO_SUCH_CERTIFICATE);

  s_cardA->Insert();
  s_cardB->Insert();
  ASSERT_TRUE(WaitFor([] { return AllCertificates().size() == 2; }));
}

TEST_F(NamesOnCards, ReaderDialogChoosesAReaderWithACard) {
  // No card types are registered here, so any card will do.
  std::vector<char> buf(512, '#');
  char* p = buf.data();
  long len = static_cast<long>(buf.size());
  ASSERT_EQ(SCardDialog(&p, &len, 1), 1);
  const std::string chosen = buf.data();
  EXPECT_EQ(len, static_cast<long>(chosen.size() + 1));
  EXPECT_TRUE(chosen == s_readerA || chosen == s_readerB) << chosen;

  // A buffer too small: nothing chosen, nothing written, the length needed.
  std::vector<char> small(4, '#');
  p = small.data();
  len = static_cast<long>(small.size());
  EXPECT_EQ(SCardDialog(&p, &len, 1), 0);
  EXPECT_EQ(CCardSession::GetLastDialogError(), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, static_cast<long>(chosen.size() + 1));
  EXPECT_EQ(small, std::vector<char>(4, '#'));

  p = nullptr;
  len = 64;
  EXPECT_EQ(SCardDialog(&p, &len, 1), 0);
}

// A certificate the card keeps behind the PIN, on a card of its own in the
// reader the other tests find empty (taken out again at the end).
TEST_F(NamesOnCards, APinProtectedCertificateIsReadAfterThePin) {
  auto& st = vexa::csp::ProviderState::Get();
  const Bytes& der = s_persoB.caCertificate;  // any certificate will do
  const std::string label = "Protected cert";
  vexa::vcard::PersoOutputOptions perso;
  perso.writeFiles = false;
  vexa::vcard::PersonaliseCard(s_bed->Dir() + "/protected.img",
                               vexa::vcard::ParseProfileText(std::string(kCardA) + "serial 0C0C0C0C0C01\n"), perso);
  struct Removed {  // the reader is empty again whatever happens
    std::unique_ptr<VirtualCard> card;
    ~Removed() {
      card.reset();
      WaitFor([] { return AllCertificates().count(s_empty) == 0; });
    }
  } holder{std::make_unique<VirtualCard>(*s_bed, s_empty, s_bed->Dir() + "/protected.img")};
  VirtualCard& card = *holder.card;
  ASSERT_TRUE(WaitFor([] { return AllCertificates().count(s_empty) == 1; }));
  {
    std::lock_guard lock(st.Lock());  // the provider lock: the engine objects of the operation
    vexa::csp::CardOp op(st);
    ASSERT_EQ(op.InitSlot(s_empty), 0u);
    CrtX509 cert;
    const std::vector<WCHAR> contents(der.begin(), der.end());
    DWORD h = 0;
    ASSERT_EQ(cert.Create(contents.data(), static_cast<long>(contents.size()), op.hSlot, 0, TRUE, &h), 0);
    const std::vector<WCHAR> key = vexa::csp::AttributeKey(0x003);
    const std::vector<WCHAR> value = vexa::csp::WideBytes(label);
    ASSERT_EQ(cert.SetAttribute(key.data(), 4, value.data(), static_cast<long>(value.size())), 0);
    ASSERT_EQ(cert.Flush(), 0);
    CSerialize directory;
    ASSERT_EQ(directory.SaveGDO(static_cast<long>(op.hSlot)), 0);
    op.Succeeded();
  }
  // Put back, so that the certificate is read from the card again.
  card.Remove();
  ASSERT_TRUE(WaitFor([] { return AllCertificates().count(s_empty) == 0; }));
  card.Insert();
  ASSERT_TRUE(WaitFor([] { return AllCertificates().count(s_empty) == 1; }));
  auto verifies = [&] {
    int n = 0;
    for (const auto& e : card.Log())
      if (e.command.size() >= 2 && e.command[0] == 0x00 && e.command[1] == 0x20) ++n;
    return n;
  };

  // No PIN at hand and no dialog to ask for one: cancelled, nothing sent.
  card.ClearLog();
  Bytes out(4096, 0xEE);
  DWORD len = static_cast<DWORD>(out.size());
  EXPECT_EQ(GetCertificate(label.c_str(), s_empty.c_str(), AT_SIGNATURE, out.data(), &len, 1),
            static_cast<long>(vexa::csp::kScardCancelledByUser));
  EXPECT_EQ(verifies(), 0);
  EXPECT_EQ(out, Bytes(4096, 0xEE));

  // The PIN remembered for the reader is sent once, and the certificate read.
  {
    std::lock_guard lock(st.Lock());  // the provider lock: its reader entries
    auto entry = std::make_unique<vexa::csp::ReaderEntry>();
    entry->reader = s_empty;
    entry->RememberPin(vexa::SecureString("12345678"));
    st.readers.push_back(std::move(entry));
  }
  len = static_cast<DWORD>(out.size());
  ASSERT_EQ(GetCertificate(label.c_str(), s_empty.c_str(), AT_SIGNATURE, out.data(), &len, 1), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), der);
  EXPECT_EQ(verifies(), 1);

  // The PIN is in no trace file.
  int traces = 0;
  for (const auto& f : std::filesystem::directory_iterator(g_registry.dir)) {
    if (f.path().extension() != ".log" && f.path().extension() != ".api") continue;
    ++traces;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("12345678"), std::string::npos) << f.path();
    EXPECT_EQ(text.find("3132333435363738"), std::string::npos) << f.path();
  }
  EXPECT_GE(traces, 1);  // the provider's own trace at least
}

}  // namespace
