// The token's byte-level helpers: DER headers of card files, the compressed
// file form, PKCS #1 v1.5 blocks and the PC/SC codes that mean "card gone".
#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <set>

#include "token/token_internal.h"
#include "vexa/kernel/status.h"

namespace tk = vexa::kernel::token;
using Bytes = std::vector<BYTE>;

// Each case gives a header's bytes with the expected header size and length; 30 82 01 2C has a
// two-byte length, 0x012C = 300, after a four-byte header.
TEST(TokenCodec, HeadersAreBoundedAndDefinite) {
  struct Case {
    Bytes in;
    bool ok;
    size_t hdr, len;
  };
  // Refused: a tag alone, the indefinite length 0x80, a four-byte length, and a two-byte length
  // with only one byte present.
  const Case cases[] = {
      {{0x30, 0x05}, true, 2, 5},          {{0x30, 0x81, 0x80}, true, 3, 0x80},
      {{0x30, 0x82, 0x01, 0x2C}, true, 4, 300}, {{0x30, 0x83, 1, 0, 0}, true, 5, 0x10000},
      {{0x30}, false, 0, 0},               {{0x30, 0x80}, false, 0, 0},
      {{0x30, 0x84, 0, 0, 0, 1}, false, 0, 0}, {{0x30, 0x82, 0x01}, false, 0, 0},
  };
  for (const Case& c : cases) {
    size_t h = 0, l = 0;
    EXPECT_EQ(tk::ParseHeader(c.in, &h, &l), c.ok);
    if (c.ok) {
      EXPECT_EQ(h, c.hdr);
      EXPECT_EQ(l, c.len);
    }
  }
}

TEST(TokenCodec, CompressedFormRoundTripsAndRejectsOtherBytes) {
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<BYTE>(i % 7);
  Bytes wrapped, back;
  ASSERT_TRUE(tk::DeflateWrap(plain, wrapped));
  EXPECT_EQ(wrapped[0], 0x30);
  ASSERT_TRUE(tk::UnwrapInflate(wrapped, 4096, back));
  EXPECT_EQ(back, plain);
  // The 3000 plain bytes exceed a limit of 2999, so the same wrapped form is refused.
  EXPECT_FALSE(tk::UnwrapInflate(wrapped, 2999, back)) << "more than the limit is not the compressed form";
  // No bytes, a sequence of three plain bytes, a tag other than 0x30 and a header claiming 0xFFFF
  // bytes with one present are all refused.
  const Bytes notZ[] = {{}, {0x30, 0x03, 1, 2, 3}, {0x04, 0x01, 0x00}, {0x30, 0x82, 0xFF, 0xFF, 0x78}};
  for (const Bytes& b : notZ) EXPECT_FALSE(tk::UnwrapInflate(b, 4096, back));
  Bytes cut(wrapped.begin(), wrapped.end() - 3);
  EXPECT_FALSE(tk::UnwrapInflate(cut, 4096, back));
}

TEST(TokenCodec, Type1PaddingAndZeroPadding) {
  const Bytes data(35, 0xAB);
  Bytes out;
  // 35 bytes in 128 leave 128 - 35 - 3 = 90 bytes of 0xFF at positions 2 to 91, the separator at
  // 92 and the data from 93.
  ASSERT_EQ(tk::PadType1(data, 128, false, out), 0);
  ASSERT_EQ(out.size(), 128u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x01);
  for (size_t i = 2; i < 128 - 36; ++i) EXPECT_EQ(out[i], 0xFF);
  EXPECT_EQ(out[128 - 36], 0x00);
  EXPECT_EQ(Bytes(out.end() - 35, out.end()), data);
  ASSERT_EQ(tk::PadType1(data, 128, true, out), 0);
  EXPECT_EQ(out[92], 0x00);
  EXPECT_EQ(Bytes(out.end() - 35, out.end()), data);
  // 118 bytes would leave only 128 - 118 - 3 = 7 padding bytes and are refused.
  EXPECT_EQ(tk::PadType1(Bytes(118, 1), 128, false, out), CObjDefs::ERR_PADDING);
  EXPECT_EQ(tk::PadType1(Bytes(129, 1), 128, true, out), CObjDefs::ERR_PADDING);
}

TEST(TokenCodec, Type2PaddingIsRandomAndNonZero) {
  const Bytes data(16, 0x5A);
  Bytes a, b, back;
  ASSERT_EQ(tk::PadType2(data, 128, a), 0);
  ASSERT_EQ(tk::PadType2(data, 128, b), 0);
  EXPECT_NE(a, b) << "two paddings of the same data differ";
  // The padding spans positions 2 to 110: 128 minus 16 data bytes and the separator.
  for (size_t i = 2; i < 128 - 17; ++i) EXPECT_NE(a[i], 0x00);
  ASSERT_EQ(tk::UnpadType2(a, back), 0);
  EXPECT_EQ(back, data);
}

TEST(TokenCodec, Type2RemovalRefusesEveryMalformedBlockAlike) {
  // A block is two leading bytes, ps bytes of 0x11, an optional 0x00 separator, then five data
  // bytes of 0x22.
  auto block = [](BYTE b0, BYTE b1, size_t ps, bool sep) {
    Bytes b = {b0, b1};
    b.insert(b.end(), ps, 0x11);
    if (sep) b.push_back(0x00);
    b.insert(b.end(), 5, 0x22);
    return b;
  };
  Bytes out;
  EXPECT_EQ(tk::UnpadType2(block(0, 2, 8, true), out), 0);
  EXPECT_EQ(out, Bytes(5, 0x22));
  // Type 1, type 0, a first byte of 1, seven padding bytes, no separator and a bare two-byte block
  // all give the same ERR_PADDING.
  const Bytes bad[] = {block(0, 1, 20, true), block(0, 0, 20, true), block(1, 2, 20, true),
                       block(0, 2, 7, true), block(0, 2, 20, false), Bytes{0, 2}};
  for (const Bytes& b : bad) EXPECT_EQ(tk::UnpadType2(b, out), CObjDefs::ERR_PADDING);
}

TEST(TokenCodec, CardGoneCodes) {
  // The ToKernelStatus form of a removed card counts as gone, as the raw PC/SC codes do.
  const long gone[] = {static_cast<long>(SCARD_W_REMOVED_CARD), static_cast<long>(SCARD_E_NO_SMARTCARD),
                       static_cast<long>(SCARD_F_COMM_ERROR), static_cast<long>(SCARD_E_READER_UNAVAILABLE),
                       static_cast<long>(SCARD_W_RESET_CARD), ToKernelStatus(SCARD_W_REMOVED_CARD)};
  for (long c : gone) EXPECT_TRUE(tk::IsCardGone(c)) << std::hex << c;
  const long other[] = {0, 0x6A82, -0x6A82, static_cast<long>(SCARD_E_UNKNOWN_CARD), static_cast<long>(SCARD_E_TIMEOUT)};
  for (long c : other) EXPECT_FALSE(tk::IsCardGone(c)) << std::hex << c;
}
