// The issuer check against the user's "CA" store and then "root" (which also
// shows the machine's "ROOT"), each in a private set of stores.
#include <gtest/gtest.h>

#include "view_helpers.h"

namespace vexa::test {
namespace {

class IssuerCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AllocCertViewMem(), 0); }
  void TearDown() override { EXPECT_EQ(FreeCertViewMem(), 0); }

  static DWORD Check(const Der& der) {
    CertViewData d{};
    EXPECT_EQ(GetCertificateDataFromBuffer(der.data(), static_cast<DWORD>(der.size()), &d), 0);
    return d.issuerCheck;
  }
  static Der IssuedBy(const Ca& ca, time_t notBefore = 0, time_t notAfter = 0) {
    Spec spec;
    spec.issuerDer = ca.der;
    spec.issuerKey = ca.key;
    spec.notBefore = notBefore;
    spec.notAfter = notAfter;
    return MakeCert(spec);
  }

  PrivateStores m_stores;
};

TEST_F(IssuerCheck, IssuerInTheUsersCaStore) {
  const Ca ca = MakeCa("User CA");
  ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, ca.der));
  EXPECT_EQ(Check(IssuedBy(ca)), CERTVIEW_ISSUER_OK);
}

TEST_F(IssuerCheck, ExpiredCertificateOfAGoodIssuer) {
  const Ca ca = MakeCa("User CA");
  ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, ca.der));
  const time_t now = std::time(nullptr);
  EXPECT_EQ(Check(IssuedBy(ca, now - 10 * 86400, now - 86400)), CERTVIEW_OUTSIDE_VALIDITY);
  EXPECT_EQ(Check(IssuedBy(ca, now + 86400, now + 10 * 86400)), CERTVIEW_OUTSIDE_VALIDITY) << "not yet valid";
}

TEST_F(IssuerCheck, NoIssuerAnywhere) {
  const Ca ca = MakeCa("Absent CA");
  EXPECT_EQ(Check(IssuedBy(ca)), CERTVIEW_ISSUER_NOT_FOUND);
  EXPECT_EQ(Check(ca.der), CERTVIEW_ISSUER_NOT_FOUND) << "a self-signed certificate has no issuer in a store";
}

TEST_F(IssuerCheck, IssuerOnlyInTheMachinesRoot) {
  const Ca ca = MakeCa("Machine Root");
  ASSERT_TRUE(PrivateStores::Add("ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE, ca.der));
  EXPECT_EQ(Check(IssuedBy(ca)), CERTVIEW_ISSUER_OK);
}

TEST_F(IssuerCheck, IssuerWithAnotherKeyIsNoIssuer) {
  const Ca ca = MakeCa("Same Name CA");
  Ca impostor = MakeCa("Same Name CA");  // same name, another key
  ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, impostor.der));
  const Der subject = IssuedBy(ca);
  EXPECT_EQ(Check(subject), CERTVIEW_ISSUER_NOT_FOUND);
  // The right issuer in the machine's root is not looked at: "CA" had a candidate.
  ASSERT_TRUE(PrivateStores::Add("ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE, ca.der));
  EXPECT_EQ(Check(subject), CERTVIEW_ISSUER_NOT_FOUND);
  // Beside the impostor in "CA", the right one is found among the candidates.
  ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, ca.der));
  EXPECT_EQ(Check(subject), CERTVIEW_ISSUER_OK);
}

}  // namespace
}  // namespace vexa::test
