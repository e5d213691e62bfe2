// The tables of display names and the text layouts, checked inside the library.
#include <gtest/gtest.h>

#include "string_table.h"
#include "tables.h"
#include "texts.h"
#include "view_helpers.h"

namespace vexa::certdata {
namespace {

// The three tables have fixed row counts, and each lookup must match the whole dotted OID.
TEST(CertDataTables, RowsAndWholeStringMatches) {
  EXPECT_EQ(AttributeTypeCount(), 45u);
  EXPECT_EQ(ExtensionCount(), 17u);
  EXPECT_EQ(AlgorithmCount(), 107u);
  const struct {
    // find is one of the three lookups. Each takes an OID and returns its display name, or null.
    const char* (*find)(const char*) noexcept;
    const char* oid;
    const char* text;  // null: not listed
  } cases[] = {
      {AttributeTypeName, "2.5.4.3", "COMMON NAME"},
      {AttributeTypeName, "2.5.4.46", "dnQualifier"},
      {AttributeTypeName, "0.9.2342.19200300.100.1.25", "DOMAIN COMPONENT"},
      {AttributeTypeName, "1.2.840.113549.1.9.21", "PKCS 12 LOCAL KEY ID"},
      {AttributeTypeName, "2.5.4.41", nullptr},
      {AttributeTypeName, "2.5.4.3.1", nullptr},
      {AttributeTypeName, "2.5.4", nullptr},
      {ExtensionName, "2.5.29.15", "KEY USAGE"},
      {ExtensionName, "1.3.6.1.4.1.311.2.1.27", "FINANCIAL CRITERIA OBJID"},
      {ExtensionName, "2.5.29.14", "SUBJECT KEY IDENTIFIER"},
      {ExtensionName, "2.5.29.1", nullptr},
      {AlgorithmName, "1.2.840.113549.1.1", "PKCS 1"},
      {AlgorithmName, "1.2.840.113549.1.1.1", "RSA RSA"},
      {AlgorithmName, "1.2.840.113549.1.1.5", "RSA SHA1"},
      {AlgorithmName, "1.2.840.113549.1.1.2", "RSA MD2"},
      {AlgorithmName, "1.2.840.113549.2.2", "RSA MD2"},
      {AlgorithmName, "1.3.14.3.2.29", "OIWSEC sha1RSASign"},
      {AlgorithmName, "2.16.840.1.101.2.1.1.21", "INFOSEC mosaicUpdatedInteg"},
      {AlgorithmName, "1.2.840.113549.1.1.11", nullptr},
      {AlgorithmName, "", nullptr},
      {AlgorithmName, nullptr, nullptr},
  };
  // "2.5.4.3.1" and "2.5.4" give null, so neither a longer nor a shorter OID matches a row. Two
  // OIDs share "RSA MD2", and an empty or null OID gives null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid == nullptr ? "(null)" : c.oid);
    const char* found = c.find(c.oid);
    if (c.text == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found, c.text);
    }
  }
}

// HexText writes two upper-case digits per byte with one blank between them, so n bytes give 3n-1
// characters: 20 bytes give 59. ReversedHexText reads the bytes from last to first.
TEST(CertDataLayouts, HexLayouts) {
  EXPECT_EQ(HexText({}), "");
  const BYTE one[] = {0x0A};
  EXPECT_EQ(HexText(one), "0A");
  const BYTE two[] = {0x02, 0x01};
  EXPECT_EQ(HexText(two), "02 01");
  EXPECT_EQ(ReversedHexText(two), "01 02");
  BYTE hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<BYTE>(0xE0 + i);
  EXPECT_EQ(HexText(hash).size(), 59u);
}

// The argument is the stored value, one below the shown version: 0 gives "Version 1" and 2 gives
// "Version 3". Values from 3 upward give the word alone. The language follows LC_ALL at the time
// of the call.
TEST(CertDataLayouts, VersionWordForOtherValues) {
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(VersionText(0), "Version 1");
  EXPECT_EQ(VersionText(2), "Version 3");
  EXPECT_EQ(VersionText(3), "Version");
  EXPECT_EQ(VersionText(0xFFFFFFFFu), "Version");
  ::setenv("LC_ALL", "it_IT.UTF-8", 1);
  EXPECT_EQ(VersionText(7), "Versione");
}

TEST(CertDataLayouts, EveryWeekdayAndMonth) {
  // FILETIME of a Unix time.
  auto ft = [](int64_t seconds) {
    // The seconds between the FILETIME epoch and the Unix epoch are added, then scaled to
    // 100-nanosecond ticks: ft(0) is 116444736000000000 ticks, split into its low and high 32
    // bits.
    const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000u;
    FILETIME f{};
    f.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return f;
  };
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  // The layout is weekday, two-digit day, month name, year, then hours:minutes.seconds and
  // "(U.T.C.)". A dot, not a colon, comes before the seconds.
  EXPECT_EQ(DateText(ft(0)), "Thursday, 01 January 1970, 00:00.00 (U.T.C.)");
  EXPECT_EQ(DateText(ft(1173103389)), "Monday, 05 March 2007, 14:03.09 (U.T.C.)");
  EXPECT_EQ(DateText(ft(2524607999)), "Friday, 31 December 2049, 23:59.59 (U.T.C.)");
  const char* italianMonths[] = {"Gennaio", "Febbraio", "Marzo",     "Aprile",  "Maggio",   "Giugno",
                                 "Luglio",  "Agosto",   "Settembre", "Ottobre", "Novembre", "Dicembre"};
  const char* italianDays[] = {"Domenica", "Luned\xc3\xac", "Marted\xc3\xac", "Mercoled\xc3\xac",
                               "Gioved\xc3\xac", "Venerd\xc3\xac", "Sabato"};
  ::setenv("LC_ALL", "it_IT.UTF-8", 1);
  // The 1st of each month of 2023 (a Sunday in January).
  const int64_t firsts[] = {1672531200, 1675209600, 1677628800, 1680307200, 1682899200, 1685577600,
                            1688169600, 1690848000, 1693526400, 1696118400, 1698796800, 1701388800};
  // Each value indexes italianDays, which starts on Sunday, giving the weekday of the matching
  // entry in firsts.
  const int weekday[] = {0, 3, 3, 6, 1, 4, 6, 2, 5, 0, 3, 5};
  for (int m = 0; m < 12; ++m) {
    const std::string expected = std::string(italianDays[weekday[m]]) + ", 01 " + italianMonths[m] +
                                 " 2023, 00:00.00 (U.T.C.)";
    EXPECT_EQ(DateText(ft(firsts[m])), expected);
  }
}

TEST(CertDataLayouts, Conversions) {
  // A surrogate pair becomes one four-byte UTF-8 sequence.
  EXPECT_EQ(Utf16Text(u"Zo\u00eb \U0001F600"), "Zo\xc3\xab \xf0\x9f\x98\x80");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  // A lone surrogate becomes U+FFFD, and a null pointer gives an empty string.
  EXPECT_EQ(Utf16Text(lone), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Utf16Text(static_cast<const WCHAR*>(nullptr)), "");
  const BYTE raw[] = {'A', 0x00, '\n', '\r', 0x1F, 0x20, 0x7E, 0x7F, 0xFF};
  // Printable ASCII, '\n' and '\r' are kept, and every other byte becomes '.': here 0x00, 0x1F,
  // 0x7F and 0xFF.
  EXPECT_EQ(PrintableText(raw), std::string("A.\n\r. ~..", 9));
  // CutUtf8 keeps at most n bytes without splitting a character. The two-byte character would end
  // at byte 4, so it is dropped whole.
  EXPECT_EQ(CutUtf8("ab\xc3\xa0", 3), "ab");
  EXPECT_EQ(CutUtf8("abc", 5), "abc");
}

}  // namespace
}  // namespace vexa::certdata
