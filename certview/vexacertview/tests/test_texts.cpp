// The texts the dialogs compose: the validity text of every combination of
// issuer-check findings, and the error texts by code, in English and Italian.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cert_read.h"
#include "texts.h"
#include "vexa/certdata/certdata.h"

namespace vexa::certview {
namespace {

// Each case sets the locale, then checks the validity text for a bitmask of findings. Findings
// appear in a fixed order (not found, expired, invalid), whatever the order of the bits. Each
// finding's text ends in a space and is joined to the next by ",". Bit 0x4 adds nothing, not even
// a separator.
TEST(CertviewTexts, ValidityTextListsFindingsInOrder) {
  const struct {
    const char* locale;
    unsigned long check;
    const char* text;
  } cases[] = {
      {"C", CERTVIEW_ISSUER_OK, "Signature is valid"},
      {"C", CERTVIEW_ISSUER_NOT_FOUND, "CA certificate not found "},
      {"C", CERTVIEW_OUTSIDE_VALIDITY, "CA certificate expired "},
      {"C", CERTVIEW_SIGNATURE_FAILED, "User certificate invalid "},
      {"C", CERTVIEW_SIGNATURE_FAILED | CERTVIEW_OUTSIDE_VALIDITY, "CA certificate expired ,User certificate invalid "},
      {"C", CERTVIEW_ISSUER_NOT_FOUND | CERTVIEW_OUTSIDE_VALIDITY | CERTVIEW_SIGNATURE_FAILED,
       "CA certificate not found ,CA certificate expired ,User certificate invalid "},
      {"C", 0x4, ""},  // a finding without a text
      {"C", 0x4 | CERTVIEW_OUTSIDE_VALIDITY, "CA certificate expired "},
      {"it_IT.UTF-8", CERTVIEW_ISSUER_OK, "La firma \xc3\xa8 valida"},
      {"it_IT.UTF-8", CERTVIEW_SIGNATURE_FAILED, "Certificato dell'utente non valido "},
      {"it_IT.UTF-8", CERTVIEW_ISSUER_NOT_FOUND | CERTVIEW_OUTSIDE_VALIDITY,
       "Certificato della CA non trovato ,Certificato della CA scaduto "},
  };
  // LC_ALL is set before every call, so ValidityText must pick its language when called, not once.
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.locale, 1);
    // The locale and the mask go into the failure message, so the failing case can be told apart.
    EXPECT_EQ(ValidityText(c.check).toStdString(), c.text) << c.locale << " " << c.check;
  }
  ::setenv("LC_ALL", "C", 1);
}

// Known codes give the system's text. A sign-extended 32-bit code gives the same text as the
// 32-bit value. Any other code, including one with bits above 32 set, gives "Win32 error : 0x" and
// lowercase unpadded hex, so 0xABCD gives "0xabcd".
TEST(CertviewTexts, SystemMessageByCode) {
  const struct {
    unsigned long code;
    const char* text;
  } cases[] = {
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
      // A 32-bit failure code that reached a 64-bit long sign-extended.
      {static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(0x80092004u))),
       "Cannot find object or property."},
      {0x80092004ul | 0x100000000ul, "Win32 error : 0x180092004"},
      {0, "Win32 error : 0x0"},
      {0xABCDu, "Win32 error : 0xabcd"},
  };
  // The code is printed on failure to name the case.
  for (const auto& c : cases) EXPECT_EQ(SystemMessage(c.code).toStdString(), c.text) << c.code;
}

// Every listed id needs a non-empty text in both locales, and the two texts must differ.
TEST(CertviewTexts, EveryTextHasBothLanguages) {
  for (UINT id : {IDS_VALUE, IDS_DATA, IDS_KEY_USAGE, IDS_SERIAL_NUMBER, IDS_VERSION, IDS_SUBJECT, IDS_ISSUER,
                  IDS_VALID_FROM, IDS_VALID_TO, IDS_PUBLIC_KEY_ALGORITHM, IDS_PUBLIC_KEY, IDS_HASH_ALGORITHM,
                  IDS_CERTIFICATE_HASH, IDS_ERROR, IDS_FILE_EMPTY, IDS_BUFFER_EMPTY, IDS_INVALID_CERTIFICATE,
                  IDS_SELECT_CERTIFICATE, IDS_WARNING, IDS_CA_EXPIRED, IDS_USER_INVALID, IDS_CA_NOT_FOUND,
                  IDS_SIGNATURE_VALID, IDS_VALIDITY, IDS_SIGN_DATE, IDS_PROGRESSIVE_ORDER, IDS_CERTIFICATE,
                  IDS_READER, IDS_VIEWER_TITLE, IDS_DATA_DETAILS, IDS_OK, IDS_SIGNERS_TITLE, IDS_VIEW_CERTIFICATE,
                  IDS_EXIT, IDS_CERTIFICATES_TITLE}) {
    ::setenv("LC_ALL", "C", 1);
    const QString english = Text(id);
    ::setenv("LC_ALL", "it_IT.UTF-8", 1);
    // The same id is read again after switching the locale, so both texts come from one lookup
    // path.
    const QString italian = Text(id);
    EXPECT_FALSE(english.isEmpty()) << id;
    EXPECT_FALSE(italian.isEmpty()) << id;
    // IDS_OK is the one id allowed to read the same in both languages.
    if (id != IDS_OK) {
      EXPECT_NE(english, italian) << id;
    }
  }
  ::setenv("LC_ALL", "C", 1);
}

}  // namespace
}  // namespace vexa::certview
