// The pure parts of the container-name functions: CCertificatesList as a value
// that owns what it holds, the class rules of a certificate without card key,
// container names of labels, and the hand-over of names and certificates to
// buffers of a given capacity.
#include <PCSC/pcsclite.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "names/names_text.h"
#include "vexa/services/wincert.h"
#include "vexa/vexamodule/certificates.h"

// OpenSSL's types of these names are used below, not the structure types.
#undef X509_NAME
#undef X509_EXTENSIONS

namespace {

using Bytes = std::vector<BYTE>;
using vexa::csp::names::ContainerNameOfLabel;
using vexa::csp::names::CopyBytes;
using vexa::csp::names::CopyText;

// ---- certificates made with OpenSSL ---------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

EVP_PKEY* TestKey() {
  static std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(1024));
  return key.get();
}

X509_NAME* Name(const std::string& cn) {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return n;
}

// A certificate of subject cn issued by issuer, with basicConstraints given as
// OpenSSL's configuration text (empty: no such extension).
Bytes MakeCert(const std::string& subject, const std::string& issuer, const std::string& basicConstraints) {
  std::unique_ptr<X509, X509Free> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME* s = Name(subject);
  X509_NAME* i = Name(issuer);
  X509_set_subject_name(x.get(), s);
  X509_set_issuer_name(x.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_set_pubkey(x.get(), TestKey());
  if (!basicConstraints.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, basicConstraints.c_str());
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x.get(), TestKey(), EVP_sha256()), 0);
  const int len = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

struct CertFree {
  void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

Cert Context(const Bytes& der) {
  Cert c(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  EXPECT_NE(c, nullptr);
  return c;
}

Bytes EncodingOf(PCCERT_CONTEXT c) { return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded); }

// ---- CCertificatesList ----------------------------------------------------------

TEST(CertificatesList, HoldsItsOwnReferenceOfTheContext) {
  const Bytes der = MakeCert("User", "Issuing CA", "");
  Cert made = Context(der);
  CCertificatesList item(CCertificatesList::CLASS_END_ENTITY, "Reader 0", made.get());
  made.reset();  // the caller's reference is gone; the item's stays
  ASSERT_NE(item.get_CertContext(), nullptr);
  EXPECT_EQ(EncodingOf(item.get_CertContext()), der);
  EXPECT_EQ(item.get_Reader(), "Reader 0");
}

TEST(CertificatesList, CopiesAreIndependentOfEachOther) {
  const Bytes der = MakeCert("User", "Issuing CA", "");
  Cert made = Context(der);
  auto original = std::make_unique<CCertificatesList>(CCertificatesList::CLASS_CA, "Reader A", made.get());
  made.reset();
  CCertificatesList copy(*original);
  CCertificatesList assigned;
  assigned = *original;
  original->put_Reader("changed");
  original.reset();  // frees the original's reference and reader text
  for (const CCertificatesList* c : {&copy, &assigned}) {
    EXPECT_EQ(c->get_Reader(), "Reader A");
    EXPECT_EQ(c->get_Class(), CCertificatesList::CLASS_CA);
    ASSERT_NE(c->get_CertContext(), nullptr);
    EXPECT_EQ(EncodingOf(c->get_CertContext()), der);
  }
}

TEST(CertificatesList, AssignmentAndReplacementReleaseWhatWasHeld) {
  // Run under the leak checker: a reference not released is a leak it reports.
  const Bytes first = MakeCert("First", "CA", "");
  const Bytes second = MakeCert("Second", "CA", "");
  Cert a = Context(first);
  Cert b = Context(second);
  CCertificatesList item(0, "R1", a.get());
  item = CCertificatesList(1, "R2", b.get());  // move assignment over a held context
  EXPECT_EQ(EncodingOf(item.get_CertContext()), second);
  CCertificatesList other(2, "R3", a.get());
  item = other;  // copy assignment over a held context
  EXPECT_EQ(EncodingOf(item.get_CertContext()), first);
  EXPECT_EQ(item.get_Reader(), "R3");
  item = *&item;  // self-assignment keeps everything
  EXPECT_EQ(EncodingOf(item.get_CertContext()), first);
  item.put_CertContext(item.get_CertContext());  // the context it already holds
  EXPECT_EQ(EncodingOf(item.get_CertContext()), first);
  item.put_CertContext(nullptr);
  EXPECT_EQ(item.get_CertContext(), nullptr);
}

TEST(CertificatesList, MoveLeavesTheSourceEmpty) {
  Cert c = Context(MakeCert("User", "CA", ""));
  CCertificatesList from(0, "Reader", c.get());
  CCertificatesList to(std::move(from));
  EXPECT_NE(to.get_CertContext(), nullptr);
  EXPECT_EQ(from.get_CertContext(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  CCertificatesListList list;
  list.push_back(to);
  list.push_back(std::move(to));
  EXPECT_EQ(list.front().get_CertContext(), list.back().get_CertContext());  // one certificate, two references
}

TEST(CertificatesList, ClassOfACertificateWithoutCardKey) {
  struct Case {
    const char* what;
    std::string subject, issuer, basicConstraints;
    DWORD expected;
  };
  const Case cases[] = {
      {"self-issued root", "Root", "Root", "critical,CA:TRUE", CCertificatesList::CLASS_ROOT},
      {"self-issued without constraints", "Root", "Root", "", CCertificatesList::CLASS_ROOT},
      {"CA issued by another", "Sub CA", "Root", "critical,CA:TRUE", CCertificatesList::CLASS_CA},
      {"end entity marked CA:FALSE", "User", "Sub CA", "CA:FALSE", CCertificatesList::CLASS_END_ENTITY},
      {"end entity without constraints", "User", "Sub CA", "", CCertificatesList::CLASS_END_ENTITY},
      // The value then ends with the path length, not with the boolean.
      {"CA with a path length", "Sub CA", "Root", "critical,CA:TRUE,pathlen:0", CCertificatesList::CLASS_END_ENTITY},
  };
  for (const auto& c : cases) {
    Cert cert = Context(MakeCert(c.subject, c.issuer, c.basicConstraints));
    EXPECT_EQ(CCertificatesList::ClassOf(cert.get()), c.expected) << c.what;
  }
  EXPECT_EQ(CCertificatesList::ClassOf(nullptr), CCertificatesList::CLASS_END_ENTITY);
}

// ---- container names --------------------------------------------------------------

TEST(ContainerNames, PrintableLabelsStandBinaryOnesAreHex) {
  struct Case {
    Bytes label;
    std::string name;
  };
  const Case cases[] = {
      {{'S', 'i', 'g', 'n', ' ', '1'}, "Sign 1"},
      {{'~', ' ', '!'}, "~ !"},
      {{0x01, 0xAB, 0x20}, "01AB20"},
      {{'A', 0x7F}, "417F"},
      {{'A', 0x80, 'B'}, "418042"},
      {{'x', 0x00}, "7800"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerNameOfLabel(c.label), c.name);
}

// ---- hand-over to the caller's buffer -----------------------------------------------

TEST(CallerBuffers, TextFitsOrAsksForTheLengthNeeded) {
  const std::string name = "Container";
  struct Case {
    DWORD capacity;
    long result;
  };
  const Case cases[] = {{0, SCARD_E_INSUFFICIENT_BUFFER},
                        {9, SCARD_E_INSUFFICIENT_BUFFER},  // no room for the terminator
                        {10, 0},
                        {64, 0}};
  for (const auto& c : cases) {
    std::vector<char> buf(64, '#');
    DWORD len = c.capacity;
    EXPECT_EQ(CopyText(name, buf.data(), &len), c.result) << c.capacity;
    EXPECT_EQ(len, 10u);
    if (c.result == 0) {
      EXPECT_STREQ(buf.data(), "Container");
      EXPECT_EQ(buf[10], '#');  // nothing past the terminator
    } else {
      EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(64, '#'));  // nothing written
    }
  }
  DWORD len = 100;
  EXPECT_EQ(CopyText(name, nullptr, &len), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 10u);
}

TEST(CallerBuffers, BytesFitAskOrAreRefused) {
  const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
  DWORD len = 0;
  EXPECT_EQ(CopyBytes(der, nullptr, &len), 0);  // a length query
  EXPECT_EQ(len, 5u);
  Bytes buf(8, 0xEE);
  len = 4;
  EXPECT_EQ(CopyBytes(der, buf.data(), &len), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(buf, Bytes(8, 0xEE));
  len = 5;
  EXPECT_EQ(CopyBytes(der, buf.data(), &len), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), der);
  EXPECT_EQ(buf[5], 0xEE);
}

// ---- argument checks of the exported functions (no card needed) ------------------

TEST(NamedFunctions, RefuseMissingArguments) {
  int cursor = 0, spec = 0;
  char name[16];
  DWORD len = sizeof name;
  EXPECT_EQ(GetContainerNameOfCertificate(nullptr, name, &len, "R", &spec), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(GetContainerNameOfCertificate(&cursor, name, nullptr, "R", &spec), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(GetContainerNameOfCertificate(&cursor, name, &len, "", &spec), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(GetContainerName(&cursor, name, &len, nullptr, &spec), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(GetContainerName(&cursor, name, &len, "R", nullptr), SCARD_E_INVALID_PARAMETER);
  cursor = -1;
  EXPECT_EQ(GetContainerName(&cursor, name, &len, "R", &spec), SCARD_E_INVALID_PARAMETER);
  unsigned char out[8];
  EXPECT_EQ(GetCertificate(nullptr, "R", 2, out, &len, 1), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(GetCertificate("C", "R", 2, out, nullptr, 1), SCARD_E_INVALID_PARAMETER);
  long l = 0;
  EXPECT_EQ(SCardDialog(nullptr, &l, 1), 0);
}

}  // namespace
