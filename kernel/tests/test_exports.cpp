// What libvexakernel.so exports: the interface of CSlots and CToken and nothing
// of the slot table behind it. No lock, no table operation, no slot object and
// no accessor that hands out the token or its card session outside a
// CSlots::WithToken call. Read from the built library with nm -DC.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The demangled names of the library's exported (defined, dynamic) symbols.
std::vector<std::string> ExportedSymbols() {
  // The library path comes from the VEXA_KERNEL_SO macro and is single-quoted for the shell. -D
  // reads the dynamic symbol table, -C demangles and --defined-only drops imports. nm's errors go
  // to /dev/null, so a failing nm shows up only through the exit status that pclose reports below.
  const std::string cmd = std::string("nm -DC --defined-only '") + VEXA_KERNEL_SO + "' 2>/dev/null";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // Without a pipe the list stays empty. Every test asserts it is not empty, so this becomes a
  // test failure rather than a silent pass.
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::string line;
  // fgets hands back at most 4095 characters at a time, so one demangled name can arrive in
  // several pieces. The pieces are appended to line until it ends in a newline, and only then is
  // the line parsed.
  while (fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) {
    line += buf.data();
    if (line.empty() || line.back() != '\n') continue;  // a long name: read on
    line.pop_back();
    // "<address> <type> <name>": the name is everything after the type letter.
    std::istringstream ss(line);
    std::string address, type;
    // operator>> skips blanks and takes the address and the one-letter type. What is left in the
    // stream, starting with the separating space, is the name, which may itself contain spaces,
    // for example in a parameter list.
    ss >> address >> type;
    std::string name;
    std::getline(ss, name);
    // getline keeps the single space that followed the type letter. Only that one space is
    // removed, so the demangled text is compared exactly as nm printed it.
    if (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (!name.empty()) out.push_back(name);
    line.clear();
  }
  // pclose returns nm's exit status. Any nonzero status, such as a missing library file, throws
  // away whatever was read so far, so no test ever runs on partial output.
  const int st = pclose(p);
  if (st != 0) out.clear();
  return out;
}

// The member name of a "Class::Member(args)" symbol (also "vtable for Class").
std::string MemberOf(const std::string& sym, const std::string& cls) {
  // The search is for "Class::" anywhere in the symbol, so a symbol whose only mention of the
  // class is inside a parameter type or a longer qualified name also yields a member.
  const std::string key = cls + "::";
  const auto at = sym.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  // The member ends at the first '(', ' ' or '['. "CSlots::Find(long)" gives "Find",
  // "CSlots::~CSlots()" gives "~CSlots", and a member followed by an ABI tag in brackets stops
  // before the tag.
  const auto end = sym.find_first_of("( [", start);
  // With none of those characters after the member (a data member, for instance), the rest of the
  // symbol is the member.
  return sym.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class KernelExports : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Every test reads the same s_symbols, so nm is started
  // only once.
  static void SetUpTestSuite() { s_symbols = ExportedSymbols(); }
  static std::vector<std::string> s_symbols;
};
std::vector<std::string> KernelExports::s_symbols;

}  // namespace

// Each wanted string is a substring of a demangled name. One that ends in "(" accepts any
// overload, while "(int)", "()" or "(long)" pins the whole parameter list.
TEST_F(KernelExports, TheInterfaceIsThere) {
  ASSERT_FALSE(s_symbols.empty()) << "nm -DC gave nothing for " << VEXA_KERNEL_SO;
  for (const char* want : {"CSlots::LoadSlots(int)", "CSlots::Find(", "CSlots::Attach()",
                           "CSlots::WithToken(", "CSlots::get_SlotEvent(", "CToken::OpenToken()",
                           "CToken::GetUID(", "CToken::IsM440(", "CSerialize::SaveGDO(long)",
                           "CAsn1::InsertValue(", "CAsn1::ReadSeq()"}) {
    bool found = false;
    // found stays true once any symbol contains the string, so each wanted string is reported at
    // most once.
    for (const auto& s : s_symbols) found = found || s.find(want) != std::string::npos;
    EXPECT_TRUE(found) << want << " is not exported";
  }
}

TEST_F(KernelExports, NoLockNoTableOperationNoRawTokenAccessor) {
  ASSERT_FALSE(s_symbols.empty());
  struct Forbidden {
    const char* pattern;  // a regular expression over a demangled name
    const char* why;
  };
  // The \b word boundaries keep near names apart. \bCSlot\b does not match "CSlots", because 's'
  // is a word character. \bToken\(\) matches "CSlots::Token()" but not "CToken::OpenToken()",
  // because there is no boundary between 'n' and 'T'.
  const Forbidden forbidden[] = {
      {R"(\bm_CS\b)", "the slot table's lock"},
      {R"(SlotTableCS|GlobalSlotMutex|loadMu|EventsMu)", "an engine lock"},
      {R"(\bFindSlot|\bAddSlot|\bRemoveSlot|\bRemoveAllSlots|\bSnapshotSlots|\bSlotTable\b)",
       "a slot-table operation"},
      {R"(\bCSlot\b)", "the slot object (its Lock(), its token)"},
      {R"(\bLock\(\))", "a slot's lock"},
      {R"(OpenedToken|AnyToken|\bToken\(\))", "a raw token accessor"},
      {R"(CToken::(Card|SharedData|CurrentAID)\b)", "a token getter outside WithToken"},
      {R"(std::recursive_mutex|std::mutex)", "a mutex"},
      {R"(vexa::kernel::|\bHexText\b|\bWriteFileBytes\b)", "an engine-internal helper or configuration"},
  };
  // Every exported symbol is tested against every pattern, and each hit names both the reason and
  // the symbol.
  for (const auto& s : s_symbols)
    for (const auto& f : forbidden)
      EXPECT_FALSE(std::regex_search(s, std::regex(f.pattern))) << f.why << " is exported: " << s;
}

TEST_F(KernelExports, OnlyTheNamedMethodsOfCSlotsAndCToken) {
  ASSERT_FALSE(s_symbols.empty());
  // This allow-list holds member names exactly as MemberOf cuts them, constructor and destructor
  // included, so any exported CSlots member missing from it fails.
  const std::set<std::string> slots = {
      "CSlots", "~CSlots", "LoadSlots", "UnloadSlots", "AlreadyLoaded", "put_FindCriteria",
      "get_FindCriteria", "put_AttachCriteria", "get_AttachCriteria", "put_SlotName", "put_SlotHandle",
      "get_SlotHandle", "put_AID", "get_AID", "put_GDO", "put_UID", "Find", "Attach", "get_SlotName",
      "get_TokenState", "IsTokenPresent", "IsSameToken", "get_UID", "GetAttribute", "SetAttribute",
      "get_TokenVersion", "get_Random", "GetInitTokenState", "SetInitTokenState", "Get_Flags",
      "Set_Flags", "Set_TokenFlags", "get_GDOversion", "get_Label", "set_Label", "get_TotalMemory",
      "get_FreeMemory", "IsSecAuthProtected", "IsSameATR", "IsPinPadOn", "IsFingerEnabled",
      "get_SlotEvent", "PollSlotEvent", "AbandonAfterFork", "WithToken"};
  const std::set<std::string> token = {
      "CToken", "~CToken", "OpenToken", "CloseToken", "SelectAID", "SelectFolder", "AttachAID",
      "LoadObj", "LoadObjEx", "SaveGDO", "RestoreGDO", "GetUID", "Verify", "VerifyPinPadOn",
      "ChangePin", "ResetRetryCounter", "CreateRSADF", "CreateKey", "CreateKeyEx", "CreateKeyExRsa2",
      "GenerateKey", "GenerateKeyEx", "UpdateKey", "DestroyKey", "UseKey", "WriteCertificate",
      "ReadCertificate", "WriteData", "ReadData", "DeleteFile", "DeleteDF", "DestroyCertificate",
      "DestroyData", "CreateDes3Key", "ReadPublicExponent", "EncryptDes3", "DecryptDes3", "GetRandom",
      "GetTokenAttribute", "SetTokenAttribute", "IsSameATR", "IsM3", "IsM4", "IsM401", "IsM401a",
      "IsM410", "IsM420", "IsM42b", "IsM440"};
  for (const auto& s : s_symbols) {
    // Symbols that contain "CSlotsDefs" anywhere are left out of the CSlots check. Only symbols in
    // which MemberOf found "CSlots::" are compared.
    if (const std::string m = MemberOf(s, "CSlots"); !m.empty() && s.find("CSlotsDefs") == std::string::npos) {
      EXPECT_TRUE(slots.count(m)) << "CSlots exports a method outside its interface: " << s;
    }
    // The CToken check has no such exclusion. Any symbol in which "CToken::" appears is held to
    // the CToken list.
    if (const std::string m = MemberOf(s, "CToken"); !m.empty()) {
      EXPECT_TRUE(token.count(m)) << "CToken exports a method outside its interface: " << s;
    }
  }
}

TEST_F(KernelExports, OnlyTheNamedMethodsOfTheObjectInterfaces) {
  ASSERT_FALSE(s_symbols.empty());
  // These names are allowed for each of the four classes below, on top of that class's own list.
  const std::set<std::string> common = {"put_FindCriteria", "get_FindCriteria", "put_SlotHandle",
                                        "put_hHandle", "get_hHandle", "put_AID"};
  struct Iface {
    const char* cls;
    std::set<std::string> methods;
  };
  // Each class is paired with the members it may export. A member appears under every class that
  // may export it, so one class's list does not widen another's.
  const Iface ifaces[] = {
      {"CObjs", {"CObjs", "~CObjs", "get_SlotHandle", "put_Type", "get_AID", "Find", "IsValidHandle", "get_Type",
                 "GetCertsCount", "GetDataCount"}},
      {"CrtX509", {"CrtX509", "~CrtX509", "Create", "Write", "Read", "Flush", "Cache", "Destroy", "GetAttribute",
                   "SetAttribute", "DelAttribute", "Find", "get_State", "get_Usage", "get_Size", "get_SlotName",
                   "put_Label"}},
      {"DataObj", {"DataObj", "~DataObj", "Create", "Write", "Read", "Flush", "Cache", "Destroy", "GetAttribute",
                   "SetAttribute", "DelAttribute", "get_Size", "get_Label", "get_Tipologia", "get_SecurityLabel",
                   "put_Label", "put_Tipologia", "put_SecurityLabel"}},
      {"Des3", {"Des3", "~Des3", "Create", "Encrypt", "Decrypt", "Flush", "Destroy", "GetAttribute", "SetAttribute",
                "DelAttribute", "Find", "get_State", "get_Usage", "get_Size", "get_SlotName", "put_Label"}},
  };
  for (const auto& i : ifaces) {
    bool any = false;
    for (const auto& s : s_symbols) {
      const std::string m = MemberOf(s, i.cls);
      // The symbol must also begin with "Class::". This drops symbols that only name the class
      // elsewhere, and it drops longer class names that contain it: "CCrtX509::Write" contains
      // "CrtX509::" but does not start with it.
      if (m.empty() || s.rfind(std::string(i.cls) + "::", 0) != 0) continue;
      any = true;
      EXPECT_TRUE(i.methods.count(m) || common.count(m)) << i.cls << " exports a method outside its interface: " << s;
    }
    // A class that exports no member at all also fails, so an empty match cannot pass as "nothing
    // outside the interface".
    EXPECT_TRUE(any) << i.cls << " is not exported";
  }
  // The collection, its objects and the card side behind them stay inside.
  // Whole names only: the ASN.1 library's CDataObject (whose type information
  // a sanitizer build exports) is not the engine's CDataObj.
  for (const auto& s : s_symbols) {
    // Whole-word regexes: \bCDataObj\b does not match "CDataObject", because the next character
    // 'e' is a word character, and CCrtX509 does not match the interface's CrtX509.
    for (const char* name : {"CCrtX509", "CDataObj", "CDes3Key", "ObjectBackend", "AttributeStore", "CSecurityObj",
                             "SecurityBackend", "CPrivateObj", "KeyBackend"})
      EXPECT_FALSE(std::regex_search(s, std::regex(std::string("\\b") + name + "\\b"))) << s;
  }
}
