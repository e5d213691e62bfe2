// CRL addresses: the first name of every distribution point, in an array whose
// capacity the caller gives.
#include <gtest/gtest.h>

#include <cstring>

#include "view_helpers.h"

namespace vexa::test {
namespace {

// Blank writes this marker into every entry's kind, so a test can tell an entry the call never
// reached from one it filled. Entries whose name form gets no kind from the library also keep it.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// m_stores sends the library's store, key and registry settings to a temporary folder for each
// test.
class CrlAddress : public ::testing::Test {
 protected:
  // The certificate is the default self-signed one. The crlDistributionPoints extension, in
  // OpenSSL configuration syntax, is added only when points is not empty, so an empty string gives
  // a certificate without the extension.
  static Der WithPoints(const std::string& points) {
    Spec spec;
    if (!points.empty()) spec.extensions = {{"crlDistributionPoints", points}};
    return MakeCert(spec);
  }
  // Each entry starts with every text byte set to '#' and its kind set to kUntouched, so any part
  // the call does not write stays recognisable.
  static std::vector<CrlAddressEntry> Blank(size_t n) {
    std::vector<CrlAddressEntry> entries(n);
    for (auto& e : entries) {
      std::memset(e.text, '#', sizeof e.text);
      // The closing NUL keeps string reads inside the array even for entries the call never
      // writes.
      e.text[sizeof e.text - 1] = '\0';
      e.kind = kUntouched;
    }
    return entries;
  }
  PrivateStores m_stores;
};

// There are nine points, one name each: URIs with upper- and lower-case schemes, a scheme with no
// kind, an IP address, a mail address, a DNS name and a registered ID.
TEST_F(CrlAddress, EveryFormOfName) {
  const Der der = WithPoints(
      "URI:http://crl.example.com/a.crl,URI:ldap://dir.example.com/cn=x,URI:HTTP://UP.EXAMPLE/B.CRL,"
      "URI:LDAP://UP/C,URI:ftp://files.example/d.crl,IP:192.0.2.7,email:crl@example.com,DNS:crl.example.org,"
      "RID:1.2.3.4");
  // There are twelve entries for nine points, so the last three show that nothing is written past
  // the points found.
  auto entries = Blank(12);
  // count goes in as the capacity and comes back as the number of points.
  DWORD count = static_cast<DWORD>(entries.size());
  ASSERT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), entries.data(), &count), 0);
  ASSERT_EQ(count, 9u);
  // Text and kind are listed per point, in certificate order. The scheme match ignores case, an IP
  // name gives its kind with an empty text, and the other forms keep the marker.
  const struct {
    const char* text;
    uint32_t kind;
  } expected[] = {
      {"http://crl.example.com/a.crl", CERTVIEW_CRL_HTTP},
      {"ldap://dir.example.com/cn=x", CERTVIEW_CRL_LDAP},
      {"HTTP://UP.EXAMPLE/B.CRL", CERTVIEW_CRL_HTTP},
      {"LDAP://UP/C", CERTVIEW_CRL_LDAP},
      {"ftp://files.example/d.crl", kUntouched},
      {"", CERTVIEW_CRL_IP},
      {"crl@example.com", kUntouched},
      {"crl.example.org", kUntouched},
      {"", kUntouched},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(entries[i].text, expected[i].text);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
  }
  // The registered ID's text is zero through its whole length.
  for (char c : entries[8].text) EXPECT_EQ(c, '\0');
  for (size_t i = 9; i < entries.size(); ++i) EXPECT_EQ(entries[i].kind, kUntouched);
}

// There are five points and a capacity of two, so writing stops at count, not at the array's four
// entries.
TEST_F(CrlAddress, CapacityIsNeverPassed) {
  const Der der = WithPoints("URI:http://a/1,URI:http://b/2,URI:http://c/3,URI:http://d/4,URI:http://e/5");
  auto entries = Blank(4);
  DWORD count = 2;
  ASSERT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), entries.data(), &count), 0);
  EXPECT_EQ(count, 5u) << "the number of points the certificate lists";
  EXPECT_STREQ(entries[0].text, "http://a/1");
  EXPECT_STREQ(entries[1].text, "http://b/2");
  // The third entry keeps its marker and '#' text although the array has room for it.
  EXPECT_EQ(entries[2].kind, kUntouched);
  EXPECT_EQ(entries[2].text[0], '#');

  count = 0;  // only how many there are
  ASSERT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), nullptr, &count), 0);
  EXPECT_EQ(count, 5u);
  // A nonzero count with a null array is refused, and so is a null count.
  count = 1;
  EXPECT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), nullptr, &count),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), entries.data(), nullptr),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

// The 400 'u's make the URL 419 bytes. The text keeps 259 of them, plus the terminator.
TEST_F(CrlAddress, LongUrlIsCutTo259Bytes) {
  const std::string url = "http://example.com/" + std::string(400, 'u');
  const Der der = WithPoints("URI:" + url);
  auto entries = Blank(1);
  DWORD count = 1;
  ASSERT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), entries.data(), &count), 0);
  EXPECT_EQ(std::string(entries[0].text), url.substr(0, 259));
  // The kind still comes from the scheme of the cut text.
  EXPECT_EQ(entries[0].kind, CERTVIEW_CRL_HTTP);
}

// CERTVIEW_NO_CRL covers three cases: no extension, a value that does not decode, and a value with
// no point. In all three, count stays at its sentinel value of 77.
TEST_F(CrlAddress, NothingToListLeavesCountAlone) {
  const Der plain = WithPoints("");
  DWORD count = 77;
  auto entries = Blank(1);
  EXPECT_EQ(GetCRLAddress(plain.data(), static_cast<DWORD>(plain.size()), entries.data(), &count), CERTVIEW_NO_CRL);
  EXPECT_EQ(count, 77u);

  Spec spec;  // an extension that does not decode as distribution points
  spec.extensions = {{"2.5.29.31", "\x04\x01x", true, false}};
  const Der bad = MakeCert(spec);
  EXPECT_EQ(GetCRLAddress(bad.data(), static_cast<DWORD>(bad.size()), entries.data(), &count), CERTVIEW_NO_CRL);
  spec.extensions = {{"2.5.29.31", std::string("\x30\x00", 2), true, false}};  // no point at all
  const Der empty = MakeCert(spec);
  EXPECT_EQ(GetCRLAddress(empty.data(), static_cast<DWORD>(empty.size()), entries.data(), &count), CERTVIEW_NO_CRL);
  EXPECT_EQ(count, 77u);

  // These three bytes do not parse as a certificate, so the code returned differs from
  // CERTVIEW_NO_CRL and no entry is touched.
  const BYTE junk[] = {0x01, 0x02, 0x03};
  const LONG rc = GetCRLAddress(junk, sizeof junk, entries.data(), &count);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, CERTVIEW_NO_CRL) << "bytes that are no certificate give the services' code";
  EXPECT_EQ(entries[0].kind, kUntouched);
}

// The certificate has two extensions with the distribution-points OID. Only the later one's point
// is listed.
TEST_F(CrlAddress, TheLastDistributionPointsExtensionCounts) {
  Spec spec;
  spec.extensions = {{"crlDistributionPoints", "URI:http://first/1"}};
  // A second extension of the same OID, made raw: one point, URI ldap://second/2.
  const std::string uri = "ldap://second/2";
  // Each line wraps the last in a tag byte and a one-byte length, which works because every part
  // stays under 128 bytes: the 15-byte URI gives 17, then 19, 21, 23 and 25 bytes.
  std::string gn = "\x86" + std::string(1, static_cast<char>(uri.size())) + uri;  // [6] URI
  std::string full = "\xa0" + std::string(1, static_cast<char>(gn.size())) + gn;  // fullName [0]
  std::string dpn = "\xa0" + std::string(1, static_cast<char>(full.size())) + full;  // distributionPoint [0]
  std::string dp = "\x30" + std::string(1, static_cast<char>(dpn.size())) + dpn;
  std::string seq = "\x30" + std::string(1, static_cast<char>(dp.size())) + dp;
  spec.extensions.push_back({"2.5.29.31", seq, true, false});
  const Der der = MakeCert(spec);
  auto entries = Blank(2);
  DWORD count = 2;
  ASSERT_EQ(GetCRLAddress(der.data(), static_cast<DWORD>(der.size()), entries.data(), &count), 0);
  // The count is 1, although the first extension also holds a point.
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(entries[0].text, "ldap://second/2");
  EXPECT_EQ(entries[0].kind, CERTVIEW_CRL_LDAP);
}

}  // namespace
}  // namespace vexa::test
