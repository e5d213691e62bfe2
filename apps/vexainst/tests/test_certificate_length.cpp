// The length a card reports for a certificate is bounded before the tool
// makes a buffer for it. This program stands in for the card access library's
// GetCertificate (its own definition is the one the tool links to), so the
// lengths can be any the test wants, and records the buffers it was given.
#include <gtest/gtest.h>

#include <PCSC/pcsclite.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer.h"
#include "temp_dir.h"
#include "vexa/services/wincrypt.h"
#include "vexa/vexamodule/certificates.h"

namespace {

// The stand-in card: the lengths it reports, one per length question (the last
// repeats), and the capacity of every buffer it was handed.
struct FakeCard {
  std::vector<DWORD> lengths;
  std::size_t asked = 0;
  DWORD current = 0;
  std::vector<DWORD> buffers;
};
FakeCard g_card;

}  // namespace

long GetCertificate(const char* /*container*/, const char* /*reader*/, int /*keySpec*/, unsigned char* out,
                    DWORD* len, int /*silent*/) {
  if (len == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (out == nullptr) {
    const std::size_t i = std::min(g_card.asked, g_card.lengths.size() - 1);
    ++g_card.asked;
    g_card.current = g_card.lengths[i];
    *len = g_card.current;
    return 0;
  }
  g_card.buffers.push_back(*len);
  // The certificate grows when the next length differs: the buffer is too small.
  if (g_card.asked < g_card.lengths.size() && g_card.lengths[g_card.asked] > *len) {
    *len = g_card.lengths[g_card.asked];
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (*len < g_card.current) return SCARD_E_INSUFFICIENT_BUFFER;
  std::fill(out, out + g_card.current, static_cast<unsigned char>(0x30));
  *len = g_card.current;
  return 0;
}

namespace {

class RecordingUi : public vexainst::InstallUi {
 public:
  void ShowStatus(const std::string&) override {}
  void HideStatus() override {}
  bool Ask(const std::string&) override { return true; }
  void Message(const std::string& text, vexainst::Icon) override { messages.push_back(text); }
  std::vector<std::string> messages;
};

TEST(VexainstCertificateLength, ALengthOverTheBoundIsAFailedReadWithoutABuffer) {
  // No provider registered: a read that passes goes on to fail at the context.
  vexa::test::TempDir dir("vexainst-length");
  setenv("VEXA_REGISTRY", (dir.path() / "registry.reg").c_str(), 1);
  setenv("VEXA_USER_REGISTRY", (dir.path() / "user.reg").c_str(), 1);
  setenv("VEXA_KEYS_DIR", dir.path().c_str(), 1);
  ASSERT_TRUE(vexainst::RegisterStrings());
  constexpr DWORD kMax = vexainst::kMaxCertificate;
  static_assert(kMax == 1024 * 1024);
  struct Case {
    const char* name;
    std::vector<DWORD> lengths;
    bool readFails;
    std::vector<DWORD> buffers;  // the capacities the card was handed
  } cases[] = {
      {"over 2,024 bytes", {4000}, false, {4000}},
      {"at the bound", {kMax}, false, {kMax}},
      {"one byte over", {kMax + 1}, true, {}},
      {"the largest length", {0xffffffffu}, true, {}},
      // Grew past the bound between the two questions.
      {"grew past the bound", {100, 2 * kMax}, true, {100}},
      {"grew within the bound", {100, 5000}, false, {100, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_card = FakeCard{};
    g_card.lengths = c.lengths;
    RecordingUi ui;
    const DWORD code = vexainst::InstallCertificate(ui, "Reader 0", "Key", AT_SIGNATURE, true);
    EXPECT_NE(code, 0u);  // no provider: nothing is installed either way
    EXPECT_EQ(g_card.buffers, c.buffers);
    ASSERT_EQ(ui.messages.size(), 1u);
    if (c.readFails) {
      EXPECT_EQ(ui.messages.front(), vexainst::kFailedGetCertificate);
      EXPECT_EQ(code, static_cast<DWORD>(SCARD_E_INVALID_VALUE));
    } else {
      EXPECT_EQ(ui.messages.front().rfind("Error opening CSP - 0x", 0), 0u) << ui.messages.front();
    }
  }
  unsetenv("VEXA_REGISTRY");
  unsetenv("VEXA_USER_REGISTRY");
  unsetenv("VEXA_KEYS_DIR");
}

}  // namespace
