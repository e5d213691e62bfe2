// The PKCS#11 codes of the card's and the engine's answers to a PIN: every
// wrong-PIN answer the card family gives is CKR_PIN_INCORRECT, every blocked
// one CKR_PIN_LOCKED, in the raw and the negated form, and nothing else is
// taken for either.
#include <gtest/gtest.h>

#include "pin_status.h"

namespace {

using vexa::p11::MapPinResult;

struct Case {
  long rc;
  CK_RV rv;
};

TEST(P11PinStatus, CardAndEngineAnswersMapToTheirCodes) {
  const Case cases[] = {
      {0, CKR_OK},
      {-0x63C3, CKR_PIN_INCORRECT}, {-0x63C2, CKR_PIN_INCORRECT}, {-0x63C1, CKR_PIN_INCORRECT},
      {-0x63CF, CKR_PIN_INCORRECT}, {0x63C2, CKR_PIN_INCORRECT},  {-0x6300, CKR_PIN_INCORRECT},
      {0x6300, CKR_PIN_INCORRECT},  {-23, CKR_PIN_INCORRECT},
      {-0x63C0, CKR_PIN_LOCKED},    {0x63C0, CKR_PIN_LOCKED},     {-0x6983, CKR_PIN_LOCKED},
      {0x6983, CKR_PIN_LOCKED},
      {-24, CKR_FUNCTION_CANCELED}, {-25, CKR_FUNCTION_CANCELED},
      // Neighbours that are no PIN answer.
      {-0x63D0, CKR_FUNCTION_FAILED}, {-0x63BF, CKR_FUNCTION_FAILED}, {-0x6982, CKR_FUNCTION_FAILED},
      {-0x6984, CKR_FUNCTION_FAILED}, {-0x6301, CKR_FUNCTION_FAILED}, {-0x6A88, CKR_FUNCTION_FAILED},
      {-7, CKR_FUNCTION_FAILED},      {-26, CKR_FUNCTION_FAILED},     {-1, CKR_FUNCTION_FAILED},
      {static_cast<long>(static_cast<int32_t>(0x80100069u)), CKR_FUNCTION_FAILED},
      {0x80100069L, CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "rc " << c.rc);
    EXPECT_EQ(MapPinResult(c.rc), c.rv);
    // The caller's own fallback applies to the others only.
    const CK_RV fallback = c.rv == CKR_FUNCTION_FAILED ? CKR_DEVICE_ERROR : c.rv;
    EXPECT_EQ(MapPinResult(c.rc, CKR_DEVICE_ERROR), fallback);
  }
}

// A card pulled during a fingerprint login is the device's removal; every
// other answer maps as a PIN's.
TEST(P11PinStatus, AFingerprintLoginEndsAsRemovedWhenTheCardLeft) {
  for (const long removed : {static_cast<long>(static_cast<int32_t>(0x80100069u)), 0x80100069L}) {
    EXPECT_EQ(vexa::p11::MapFingerResult(removed), CKR_DEVICE_REMOVED);
    EXPECT_EQ(vexa::p11::MapFingerResult(removed, CKR_DEVICE_ERROR), CKR_DEVICE_REMOVED);
  }
  for (const long rc : {0L, -0x63C2L, -23L, -0x6983L, -24L, -25L, -26L, -0x6A88L,
                        static_cast<long>(static_cast<int32_t>(0x80100068u))}) {
    SCOPED_TRACE(testing::Message() << std::hex << "rc " << rc);
    EXPECT_EQ(vexa::p11::MapFingerResult(rc), MapPinResult(rc));
    EXPECT_EQ(vexa::p11::MapFingerResult(rc, CKR_DEVICE_ERROR), MapPinResult(rc, CKR_DEVICE_ERROR));
  }
}

}  // namespace
