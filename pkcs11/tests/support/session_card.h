// The module as an application sees it, over virtual cards in a private pcscd:
// a registry file with the application identifier and every trace on, the
// built module loaded with dlopen, slots found by reader name, and what the
// card says independently of the module (its APDU log, the PIN counters and
// values stored in its image file).
// Header only: card tests alone have the test bed.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vexa/testbed/testbed.h"
#include "vexa/vcard/perso_profile.h"

namespace p11_card {

using Bytes = std::vector<uint8_t>;

// The application the tests configure and personalise.
inline const Bytes kAid = {0xA0, 0x00, 0x00, 0x07, 0x56, 0x45, 0x58, 0x41, 0x01};
inline constexpr char kUserPin[] = "12345678";
inline constexpr char kPuk[] = "87654321";

// Writes the registry (the application, every trace at its highest level into
// dir, and extra lines) and points VEXA_REGISTRY at it. Call before the module
// is loaded.
inline void WriteRegistry(const vexa::test::TempDir& dir, const std::string& extra = {}) {
  std::ofstream(dir / "registry.reg") << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
                                      << "\"AID\"=hex:a0,00,00,07,56,45,58,41,01\n"
                                      << "\"Vexa_PKCS11\"=dword:00000004\n"
                                      << "\"vexakernel\"=dword:00000004\n"
                                      << "\"TraceDir\"=\"" << dir.str() << "\"\n"
                                      << extra;
  ::setenv("VEXA_REGISTRY", (dir / "registry.reg").c_str(), 1);
}

// A built-in card profile made for the configured application.
inline vexa::vcard::CardProfile Profile(const std::string& name) {
  auto p = vexa::vcard::BuiltinProfile(name);
  p.aid = kAid;
  return p;
}

// Polls cond until it holds or ms pass.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The built module, loaded and initialised; finalised and unloaded when it goes.
class Module {
 public:
  explicit Module(const char* path = VEXA_PKCS11_SO) {
    m_lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m_lib == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_lib, "C_GetFunctionList"));
    if (get == nullptr || get(&f) != CKR_OK || f == nullptr) throw std::runtime_error("no function list");
    if (f->C_Initialize(nullptr) != CKR_OK) throw std::runtime_error("C_Initialize failed");
  }
  ~Module() {
    if (f) f->C_Finalize(nullptr);
    if (m_lib) ::dlclose(m_lib);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // A vendor function by name.
  template <class Fn>
  Fn Vendor(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(m_lib, name));
  }

  // The slot of the reader (its description starts with the reader's name);
  // CK_UNAVAILABLE_INFORMATION when none.
  CK_SLOT_ID SlotOf(const std::string& reader) const {
    CK_ULONG n = 0;
    if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n == 0) return CK_UNAVAILABLE_INFORMATION;
    std::vector<CK_SLOT_ID> ids(n);
    if (f->C_GetSlotList(CK_FALSE, ids.data(), &n) != CKR_OK) return CK_UNAVAILABLE_INFORMATION;
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_SLOT_INFO info{};
      if (f->C_GetSlotInfo(ids[i], &info) != CKR_OK) continue;
      const std::string d(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
      if (d.compare(0, reader.size(), reader) == 0) return ids[i];
    }
    return CK_UNAVAILABLE_INFORMATION;
  }

  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE who, const std::string& pin) const {
    return f->C_Login(h, who, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  CK_RV SetPin(CK_SESSION_HANDLE h, const std::string& oldPin, const std::string& newPin) const {
    return f->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data())), oldPin.size(),
                       reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data())), newPin.size());
  }
  CK_RV InitPin(CK_SESSION_HANDLE h, const std::string& pin) const {
    return f->C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  // The session's state, or CK_UNAVAILABLE_INFORMATION with the failure in *rv.
  CK_STATE State(CK_SESSION_HANDLE h, CK_RV* rv = nullptr) const {
    CK_SESSION_INFO info{};
    const CK_RV r = f->C_GetSessionInfo(h, &info);
    if (rv) *rv = r;
    return r == CKR_OK ? info.state : CK_UNAVAILABLE_INFORMATION;
  }

  CK_FUNCTION_LIST* f = nullptr;

 private:
  void* m_lib = nullptr;
};

// What the card image says about the PIN with reference ref (10 the user PIN,
// 12 the PUK): tries left (-1 when the image has no such PIN) and the value.
struct ImagePin {
  int left = -1;
  std::string valueHex;
};
inline ImagePin ReadImagePin(const std::string& image, uint8_t ref) {
  char want[16];
  std::snprintf(want, sizeof want, " ref=%02x ", ref);
  std::ifstream in(image);
  std::string line;
  ImagePin out;
  while (std::getline(in, line)) {
    if (line.rfind("pin ", 0) != 0 || line.find(want) == std::string::npos) continue;
    auto field = [&](const char* name) {
      const auto at = line.find(std::string(" ") + name + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + std::strlen(name) + 2;
      return line.substr(from, line.find(' ', from) - from);
    };
    out.left = std::stoi(field("left"));
    out.valueHex = field("value");
    for (auto& c : out.valueHex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Lower-case hexadecimal of text (as the image writes values).
inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Commands in the card's log that start with head.
inline int Count(const vexa::testbed::VirtualCard& card, const Bytes& head) {
  int n = 0;
  for (const auto& e : card.Log())
    if (e.command.size() >= head.size() && std::equal(head.begin(), head.end(), e.command.begin())) ++n;
  return n;
}

// VERIFY of the user PIN (reference 10) and of the PUK (12).
inline const Bytes kVerifyUser = {0x00, 0x20, 0x00, 0x90};
inline const Bytes kVerifyPuk = {0x00, 0x20, 0x00, 0x92};
inline const Bytes kVerifyAny = {0x00, 0x20};

// Everything written into the trace folder.
inline std::string AllTraces(const vexa::test::TempDir& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.is_regular_file() || e.path().filename() == "registry.reg") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// A private pcscd with two readers for the whole suite, a trace folder and
// registry for each case, and one personalised card image.
class CardCase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_bed = std::make_unique<vexa::testbed::PcscTestbed>(1); }
  static void TearDownTestSuite() { s_bed.reset(); }
  void SetUp() override {
    dir = std::make_unique<vexa::test::TempDir>("vexa-p11");
    WriteRegistry(*dir, registryExtra);
    reader = s_bed->ReaderNames()[0];
    otherReader = s_bed->ReaderNames()[1];
    image = s_bed->Dir() + "/card.img";
  }
  void TearDown() override {
    module.reset();
    card.reset();
    ::unsetenv("VEXA_REGISTRY");
    dir.reset();
  }
  // Personalises the card, inserts it and loads the module.
  void Start(const vexa::vcard::CardProfile& profile) {
    vexa::vcard::PersonaliseCard(image, profile, {false, false});
    card = std::make_unique<vexa::testbed::VirtualCard>(*s_bed, reader, image);
    module = std::make_unique<Module>();
    slot = module->SlotOf(reader);
    ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION) << "no slot for " << reader;
  }
  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(module->f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // Takes the card out and waits until the session sees it gone.
  void RemoveCard(CK_SESSION_HANDLE h) {
    card->Remove();
    ASSERT_TRUE(WaitFor([&] {
      CK_RV rv = CKR_OK;
      module->State(h, &rv);
      return rv == CKR_DEVICE_REMOVED;
    })) << "the session never saw the card go";
  }
  // Waits until the slot shows a token again.
  bool WaitForToken() {
    return WaitFor([&] {
      CK_SLOT_INFO info{};
      return module->f->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
    });
  }

  static inline std::unique_ptr<vexa::testbed::PcscTestbed> s_bed;
  std::string registryExtra;
  std::unique_ptr<vexa::test::TempDir> dir;
  std::string reader, otherReader, image;
  std::unique_ptr<vexa::testbed::VirtualCard> card;
  std::unique_ptr<Module> module;
  CK_SLOT_ID slot = CK_UNAVAILABLE_INFORMATION;
};

}  // namespace p11_card
