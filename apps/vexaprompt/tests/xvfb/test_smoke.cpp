// The real prompt program on a real X display (run under xvfb-run): the client
// starts it through the registry value "Prompt", a box shows with the table's
// texts in English and in Italian, a key press answers it, a PIN typed into
// the real window comes back, and so does a reader chosen with the keys; the
// fingerprint verification dialog shows the engine's statuses and its Cancel
// comes back. Screenshots of each box land in the test's temp folder (and in
// $VEXA_PROMPT_SHOTS when set, to look at them); those of the verification
// dialog also in <build>/screenshots.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "vexa/platform/prompt.h"
#include "vexa/platform/prompt_finger.h"

namespace {

using namespace std::chrono_literals;
namespace str = vexa::promptstr;

// Runs a shell command and returns its standard output (trailing newline cut);
// rc receives the exit status.
std::string Shell(const std::string& cmd, int& rc) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    rc = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class PromptOnXvfb : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    std::ofstream reg(m_dir / "registry.reg");
    reg << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
        << "\"Prompt\"=\"" << VEXAPROMPT_PROGRAM << "\"\n"
        << "\"PromptTimeout\"=dword:0000003c\n";
    reg.close();
    setenv("VEXA_REGISTRY", (m_dir / "registry.reg").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VEXA_REGISTRY");
    unsetenv("LC_ALL");
  }

  // Waits (bounded) for a visible window with this exact title; its id.
  std::string WaitForWindow(const std::string& title) {
    int rc = 0;
    const std::string id = Shell("timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$' | head -1", rc);
    EXPECT_FALSE(id.empty()) << "no window titled " << title;
    // Painted: the window shows more than a couple of colours (bounded).
    for (int i = 0; i < 200 && !id.empty(); ++i) {
      const std::string colours = Shell("import -window " + id + " -format %k info: 2>/dev/null", rc);
      if (rc == 0 && std::atoi(colours.c_str()) > 4) break;
      std::this_thread::sleep_for(50ms);  // polling the paint, bounded above
    }
    return id;
  }

  // A screenshot of the whole screen into the temp folder (and the shots folder).
  void Screenshot(const std::string& name) {
    const std::string file = m_dir / name;
    int rc = 0;
    Shell("import -window root " + file, rc);
    ASSERT_EQ(rc, 0) << "import failed";
    std::uintmax_t size = std::filesystem::file_size(file);
    EXPECT_GT(size, 1000u);
    if (const char* shots = getenv("VEXA_PROMPT_SHOTS"); shots != nullptr && *shots != '\0') {
      std::filesystem::create_directories(shots);
      std::filesystem::copy_file(file, std::filesystem::path(shots) / name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  void Keys(const std::string& id, const std::string& action) {
    int rc = 0;
    Shell("xdotool windowfocus --sync " + id + " " + action, rc);
    EXPECT_EQ(rc, 0) << action;
  }

  vexa::test::TempDir m_dir{"vexaprompt-xvfb"};
};

TEST_F(PromptOnXvfb, BoxShowsInEachLanguageAndAnswers) {
  struct Case {
    const char* locale;
    const char* caption;
    const char* shot;
  } cases[] = {
      {"en_US.UTF-8", "Attention", "box-en.png"},
      {"it_IT.UTF-8", "Attenzione", "box-it.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    auto answer = std::async(std::launch::async, [] {
      return vexa::Prompt::MessageBox(str::kNotSameCard, str::kAttention, vexa::PromptButtons::RetryCancel,
                                      vexa::PromptIcon::Information, vexa::PromptErrorLine(0x8010000d));
    });
    const std::string id = WaitForWindow(c.caption);
    ASSERT_FALSE(id.empty());
    Screenshot(c.shot);
    Keys(id, "key Return");  // the default button: Retry
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    // Retry is never a default answer: the person's key press came back.
    EXPECT_EQ(answer.get(), vexa::PromptAnswer::Retry);
  }
}

TEST_F(PromptOnXvfb, PinTypedIntoTheWindowComesBack) {
  setenv("LC_ALL", "en_US.UTF-8", 1);
  auto answer = std::async(std::launch::async, [] {
    vexa::PinRequest r;
    r.pinName = "PIN";
    r.info = "Virtual Reader 00 00 \\ Test token";
    r.minLen = 4;
    r.maxLen = 8;
    vexa::PinAnswer a;
    const bool entered = vexa::Prompt::AskPin(r, a);
    return std::make_pair(entered, std::string(a.pin.begin(), a.pin.end()));
  });
  const std::string id = WaitForWindow("Insert PIN");
  ASSERT_FALSE(id.empty());
  Keys(id, "type 1357");
  Screenshot("pin-en.png");
  Keys(id, "key Return");
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto [entered, pin] = answer.get();
  EXPECT_TRUE(entered);
  EXPECT_EQ(pin, "1357");
}

TEST_F(PromptOnXvfb, ReaderChosenInTheWindowComesBack) {
  struct Case {
    const char* locale;
    const char* keys;  // from the reader holding a card, which starts selected
    const char* want;
    const char* shot;
  } cases[] = {
      {"en_US.UTF-8", "key Return", "Reader B 00 01", "reader-en.png"},
      {"it_IT.UTF-8", "key Up key Return", "Reader A 00 00", "reader-it.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    auto answer = std::async(std::launch::async, [] {
      vexa::ReaderRequest r;
      r.title = "VexaAPI";
      r.readers = {{"Reader A 00 00", false}, {"Reader B 00 01", true}};
      std::string chosen;
      const bool ok = vexa::Prompt::ChooseReader(r, chosen);
      return std::make_pair(ok, chosen);
    });
    const std::string id = WaitForWindow("VexaAPI");
    ASSERT_FALSE(id.empty());
    Screenshot(c.shot);
    Keys(id, c.keys);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto [ok, chosen] = answer.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(chosen, c.want);
  }
}

TEST_F(PromptOnXvfb, FingerDialogShowsStatusesAndItsCancelComesBack) {
  struct Case {
    const char* locale;
    const char* title;
    int defaultFinger;
    const char* shot;
  } cases[] = {
      {"en_US.UTF-8", "Verify Finger", 0, "prompt_finger_en.png"},
      {"it_IT.UTF-8", "Verifica impronta", 1, "prompt_finger_it.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    vexa::FingerDialog dialog;
    vexa::FingerDialogRequest r;
    r.text = "Virtual Reader 00 00 \\ Test token";
    r.defaultFinger = c.defaultFinger;
    auto opened = std::async(std::launch::async, [&] { return dialog.Open(r); });
    const std::string id = WaitForWindow(c.title);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(opened.get());
    ASSERT_TRUE(dialog.SetStatus(vexa::fingerstr::kPutFinger));
    // Cancel goes back as a cancel (Escape: the window's Cancel).
    int finger = -1;
    EXPECT_EQ(dialog.Wait(300, finger), vexa::FingerDialog::Event::None);  // also lets the status paint
    Screenshot(c.shot);
    std::filesystem::create_directories(VEXAPROMPT_SHOTS_DIR);
    std::filesystem::copy_file(m_dir / c.shot, std::filesystem::path(VEXAPROMPT_SHOTS_DIR) / c.shot,
                               std::filesystem::copy_options::overwrite_existing);
    Keys(id, "key Escape");
    EXPECT_EQ(dialog.Wait(30'000, finger), vexa::FingerDialog::Event::Cancel);
    dialog.Close();
  }
}

TEST_F(PromptOnXvfb, WithoutADisplayTheRealProgramGivesTheDefaultAnswerAtOnce) {
  const std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // no fallback platform: Qt gives up
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(m_dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  const auto answer = vexa::Prompt::MessageBox(str::kVerifyPresence, 0, vexa::PromptButtons::RetryCancel,
                                               vexa::PromptIcon::Information);
  const auto took = std::chrono::steady_clock::now() - t0;
  std::filesystem::current_path(cwd);
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("QT_QPA_PLATFORM");
  EXPECT_EQ(answer, vexa::PromptAnswer::Cancel);
  EXPECT_LT(took, 20s);
  // The program that gave up left no core file behind.
  for (const auto& e : std::filesystem::directory_iterator(m_dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind("core", 0), std::string::npos) << e.path();
}

}  // namespace
