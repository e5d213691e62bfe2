// Fuzz target: the module's calls that take the caller's structures, counts,
// lengths and templates as they arrive (C_Initialize arguments, C_GetSlotList
// counts, C_OpenSession flags, C_Login lengths, C_FindObjectsInit,
// C_GetAttributeValue, C_SetAttributeValue and C_CreateObject templates, the
// information calls' output pointers, C_GetObjectSize and C_DestroyObject),
// in any order, through the function list of the module loaded with dlopen. No
// card and no reader: the module is pointed at a pcscd socket that does not
// exist (nothing is started), and must still answer. Without a token no
// session opens, so the object calls meet the module's argument and session
// checks only; the templates themselves, on records of every kind, are the
// work of fuzz_objects_templates. Every output buffer has guard bytes behind
// it; a write past the stated length stops the run.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST_PTR g_f = nullptr;

constexpr std::size_t kGuard = 16;
constexpr unsigned char kFill = 0xA5;

// An output buffer of n bytes with a guard behind it.
class Out {
 public:
  explicit Out(std::size_t n) : m_n(n), m_buf(n + kGuard, kFill) {}
  template <class T>
  T* as() {
    return reinterpret_cast<T*>(m_buf.data());
  }
  void CheckGuard() const {
    for (std::size_t i = m_n; i < m_buf.size(); ++i) {
      if (m_buf[i] != kFill) {
        std::fprintf(stderr, "a write %zu bytes past a buffer of %zu bytes\n", i - m_n, m_n);
        __builtin_trap();
      }
    }
  }

 private:
  std::size_t m_n;
  std::vector<unsigned char> m_buf;  // vector storage is aligned for any scalar
};

CK_RV CreateMutexFn(CK_VOID_PTR_PTR m) {
  if (m == nullptr) return CKR_ARGUMENTS_BAD;
  *m = new int(0);
  return CKR_OK;
}
CK_RV DestroyMutexFn(CK_VOID_PTR m) {
  delete static_cast<int*>(m);
  return CKR_OK;
}
CK_RV LockMutexFn(CK_VOID_PTR) { return CKR_OK; }
CK_RV UnlockMutexFn(CK_VOID_PTR) { return CKR_OK; }

// The attribute types a template picks from (and any value at all).
const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID, CKA_ID,
    CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SIGN, CKA_DECRYPT, CKA_SUBJECT,
    CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_MODIFIABLE, CKA_SECONDARY_AUTH, CKA_VENDOR_DEFINED};

// A template as a caller might pass it: count, types, NULL or real buffers of
// exactly the stated length (a length longer than its buffer is the caller's
// own fault, not something a module can detect).
struct Template {
  std::vector<CK_ATTRIBUTE> attrs;
  std::vector<std::vector<unsigned char>> values;
  std::vector<std::size_t> sizes;

  explicit Template(FuzzedDataProvider& in, bool forOutput) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    values.resize(n);
    sizes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      CK_ATTRIBUTE a{};
      a.type = in.ConsumeBool() ? in.PickValueInArray(kTypes) : in.ConsumeIntegral<CK_ATTRIBUTE_TYPE>();
      const int shape = in.ConsumeIntegralInRange(0, 3);
      if (shape == 0) {  // NULL value, any length
        a.pValue = nullptr;
        a.ulValueLen = in.ConsumeIntegral<CK_ULONG>();
      } else {
        const std::size_t len = shape == 1 ? sizeof(CK_ULONG) : in.ConsumeIntegralInRange<std::size_t>(0, 64);
        if (forOutput) {
          values[i].assign(len + kGuard, kFill);
        } else {
          values[i] = in.ConsumeBytes<unsigned char>(len);
          values[i].resize(len);
          values[i].insert(values[i].end(), kGuard, kFill);
        }
        sizes[i] = len;
        a.pValue = values[i].data();
        a.ulValueLen = len;
      }
      attrs.push_back(a);
    }
  }
  CK_ATTRIBUTE_PTR ptr(FuzzedDataProvider& in) { return attrs.empty() && in.ConsumeBool() ? nullptr : attrs.data(); }
  void CheckGuards() const {
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t k = sizes[i]; k < values[i].size(); ++k) {
        if (values[i][k] != kFill) {
          std::fprintf(stderr, "an attribute value written past its %zu bytes\n", sizes[i]);
          __builtin_trap();
        }
      }
    }
  }
};

struct State {
  std::vector<CK_SLOT_ID> slots;
  std::vector<CK_SESSION_HANDLE> sessions;
  CK_SLOT_ID Slot(FuzzedDataProvider& in) const {
    if (!slots.empty() && in.ConsumeBool()) return slots[in.ConsumeIntegralInRange<std::size_t>(0, slots.size() - 1)];
    return in.ConsumeIntegral<CK_SLOT_ID>();
  }
  CK_SESSION_HANDLE Session(FuzzedDataProvider& in) const {
    if (!sessions.empty() && in.ConsumeBool())
      return sessions[in.ConsumeIntegralInRange<std::size_t>(0, sessions.size() - 1)];
    return in.ConsumeIntegral<CK_SESSION_HANDLE>();
  }
};

void Initialize(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    g_f->C_Initialize(nullptr);
    return;
  }
  int reserved = 0;
  CK_C_INITIALIZE_ARGS a{};
  const unsigned which = in.ConsumeIntegral<unsigned char>();
  if (which & 1) a.CreateMutex = CreateMutexFn;
  if (which & 2) a.DestroyMutex = DestroyMutexFn;
  if (which & 4) a.LockMutex = LockMutexFn;
  if (which & 8) a.UnlockMutex = UnlockMutexFn;
  a.flags = in.ConsumeIntegral<CK_FLAGS>();
  a.pReserved = (which & 16) ? &reserved : nullptr;
  g_f->C_Initialize(&a);
}

void SlotList(FuzzedDataProvider& in, State& st) {
  const CK_BBOOL present = in.ConsumeIntegral<CK_BBOOL>();
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  Out buf(n * sizeof(CK_SLOT_ID));
  CK_ULONG count = n;
  const bool nullBuf = in.ConsumeBool();
  const bool nullCount = in.ConsumeIntegralInRange(0, 7) == 0;
  const CK_RV rv = g_f->C_GetSlotList(present, nullBuf ? nullptr : buf.as<CK_SLOT_ID>(), nullCount ? nullptr : &count);
  buf.CheckGuard();
  if (rv == CKR_OK && !nullBuf && count <= n) st.slots.assign(buf.as<CK_SLOT_ID>(), buf.as<CK_SLOT_ID>() + count);
  if (rv == CKR_OK && !nullBuf && count > n) {
    std::fprintf(stderr, "C_GetSlotList said CKR_OK with %lu slots in a buffer of %zu\n", count, n);
    __builtin_trap();
  }
}

template <class T, class Call>
void Info(FuzzedDataProvider& in, Call call) {
  Out buf(sizeof(T));
  call(in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : buf.as<T>());
  buf.CheckGuard();
}

void MechanismList(FuzzedDataProvider& in, const State& st) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  Out buf(n * sizeof(CK_MECHANISM_TYPE));
  CK_ULONG count = n;
  g_f->C_GetMechanismList(st.Slot(in), in.ConsumeBool() ? nullptr : buf.as<CK_MECHANISM_TYPE>(),
                          in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : &count);
  buf.CheckGuard();
}

void OpenSession(FuzzedDataProvider& in, State& st) {
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  const CK_FLAGS flags = in.ConsumeBool() ? in.ConsumeIntegral<CK_FLAGS>()
                                          : (CKF_SERIAL_SESSION | (in.ConsumeBool() ? CKF_RW_SESSION : 0));
  const CK_RV rv =
      g_f->C_OpenSession(st.Slot(in), flags, nullptr, nullptr, in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : &h);
  if (rv == CKR_OK) st.sessions.push_back(h);
}

void Login(FuzzedDataProvider& in, const State& st) {
  const CK_SESSION_HANDLE h = st.Session(in);
  const CK_USER_TYPE user =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<CK_USER_TYPE>(0, 2) : in.ConsumeIntegral<CK_USER_TYPE>();
  const int shape = in.ConsumeIntegralInRange(0, 2);
  if (shape == 0) {
    g_f->C_Login(h, user, nullptr, in.ConsumeIntegral<CK_ULONG>());
    return;
  }
  std::vector<unsigned char> pin = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  pin.push_back(0);  // a valid pointer even for length 0
  g_f->C_Login(h, user, pin.data(), pin.size() - 1);
}

void FindObjects(FuzzedDataProvider& in, const State& st) {
  const CK_SESSION_HANDLE h = st.Session(in);
  Template t(in, false);
  CK_ULONG count = t.attrs.size();
  if (in.ConsumeIntegralInRange(0, 7) == 0) count = in.ConsumeIntegralInRange<CK_ULONG>(0, t.attrs.size());
  if (g_f->C_FindObjectsInit(h, t.ptr(in), count) == CKR_OK) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    Out buf(n * sizeof(CK_OBJECT_HANDLE));
    CK_ULONG found = 0;
    g_f->C_FindObjects(h, in.ConsumeBool() ? buf.as<CK_OBJECT_HANDLE>() : nullptr, n, &found);
    buf.CheckGuard();
    g_f->C_FindObjectsFinal(h);
  }
  t.CheckGuards();
}

void GetAttributes(FuzzedDataProvider& in, const State& st) {
  const CK_SESSION_HANDLE h = st.Session(in);
  const CK_OBJECT_HANDLE o = in.ConsumeIntegralInRange<CK_OBJECT_HANDLE>(0, 64);
  Template t(in, true);
  CK_ULONG count = t.attrs.size();
  if (in.ConsumeIntegralInRange(0, 7) == 0) count = in.ConsumeIntegralInRange<CK_ULONG>(0, t.attrs.size());
  g_f->C_GetAttributeValue(h, o, t.ptr(in), count);
  t.CheckGuards();
}

void SetAttributes(FuzzedDataProvider& in, const State& st) {
  const CK_SESSION_HANDLE h = st.Session(in);
  const CK_OBJECT_HANDLE o = in.ConsumeIntegralInRange<CK_OBJECT_HANDLE>(0, 64);
  Template t(in, false);
  CK_ULONG count = t.attrs.size();
  if (in.ConsumeIntegralInRange(0, 7) == 0) count = in.ConsumeIntegralInRange<CK_ULONG>(0, t.attrs.size());
  g_f->C_SetAttributeValue(h, o, t.ptr(in), count);
  t.CheckGuards();
}

void CreateObject(FuzzedDataProvider& in, State& st) {
  const CK_SESSION_HANDLE h = st.Session(in);
  Template t(in, false);
  CK_ULONG count = t.attrs.size();
  if (in.ConsumeIntegralInRange(0, 7) == 0) count = in.ConsumeIntegralInRange<CK_ULONG>(0, t.attrs.size());
  Out handle(sizeof(CK_OBJECT_HANDLE));
  const bool nullHandle = in.ConsumeIntegralInRange(0, 7) == 0;
  const CK_RV rv = g_f->C_CreateObject(h, t.ptr(in), count, nullHandle ? nullptr : handle.as<CK_OBJECT_HANDLE>());
  handle.CheckGuard();
  t.CheckGuards();
  // A new object is a session object or a card write: neither without a token.
  if (rv == CKR_OK && nullHandle) {
    std::fprintf(stderr, "C_CreateObject said CKR_OK without a place for the handle\n");
    __builtin_trap();
  }
  if (rv == CKR_OK) g_f->C_DestroyObject(h, *handle.as<CK_OBJECT_HANDLE>());
}

void ObjectSize(FuzzedDataProvider& in, const State& st) {
  const CK_SESSION_HANDLE h = st.Session(in);
  const CK_OBJECT_HANDLE o = in.ConsumeIntegralInRange<CK_OBJECT_HANDLE>(0, 64);
  if (in.ConsumeBool()) {
    g_f->C_DestroyObject(h, o);
    return;
  }
  Out size(sizeof(CK_ULONG));
  g_f->C_GetObjectSize(h, o, in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : size.as<CK_ULONG>());
  size.CheckGuard();
}

char g_dir[] = "/tmp/vexa-fuzz-calls-XXXXXX";

void RemoveDir() {
  ::unlink((std::string(g_dir) + "/registry.reg").c_str());
  ::rmdir(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A registry of our own with the application the module needs to start, and
  // a pcscd socket that does not exist: no reader, nothing started.
  if (::mkdtemp(g_dir) == nullptr) std::abort();
  std::atexit(RemoveDir);
  const std::string dir = g_dir;
  const std::string reg = dir + "/registry.reg";
  std::ofstream(reg) << "[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n\"AID\"=hex:a0,00,00,00,00,01,02,03\n";
  ::setenv("VEXA_REGISTRY", reg.c_str(), 1);
  ::setenv("PCSCLITE_CSOCK_NAME", (std::string(dir) + "/no-pcscd.sock").c_str(), 1);
  void* lib = ::dlopen(VEXA_PKCS11_SO, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", VEXA_PKCS11_SO, ::dlerror());
    std::abort();
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  if (get == nullptr || get(&g_f) != CKR_OK || g_f == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  State st;
  for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) {
    switch (in.ConsumeIntegralInRange(0, 16)) {
      case 0:
        Initialize(in);
        break;
      case 1: {
        int reserved = 0;
        g_f->C_Finalize(in.ConsumeIntegralInRange(0, 7) == 0 ? &reserved : nullptr);
        break;
      }
      case 2:
        SlotList(in, st);
        break;
      case 3:
        Info<CK_INFO>(in, [](CK_INFO* p) { return g_f->C_GetInfo(p); });
        break;
      case 4:
        Info<CK_SLOT_INFO>(in, [&](CK_SLOT_INFO* p) { return g_f->C_GetSlotInfo(st.Slot(in), p); });
        break;
      case 5:
        Info<CK_TOKEN_INFO>(in, [&](CK_TOKEN_INFO* p) { return g_f->C_GetTokenInfo(st.Slot(in), p); });
        break;
      case 6:
        Info<CK_SESSION_INFO>(in, [&](CK_SESSION_INFO* p) { return g_f->C_GetSessionInfo(st.Session(in), p); });
        break;
      case 7:
        MechanismList(in, st);
        break;
      case 8:
        OpenSession(in, st);
        break;
      case 9: {
        const bool all = in.ConsumeBool();
        if (all)
          g_f->C_CloseAllSessions(st.Slot(in));
        else
          g_f->C_CloseSession(st.Session(in));
        break;
      }
      case 10:
        Login(in, st);
        break;
      case 11:
        FindObjects(in, st);
        break;
      case 12:
        GetAttributes(in, st);
        break;
      case 13: {
        CK_SLOT_ID slot = 0;
        // Never a blocking wait: it would wait for a reader that never comes.
        g_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, in.ConsumeBool() ? &slot : nullptr, nullptr);
        g_f->C_Logout(st.Session(in));
        break;
      }
      case 14:
        SetAttributes(in, st);
        break;
      case 15:
        CreateObject(in, st);
        break;
      case 16:
        ObjectSize(in, st);
        break;
    }
  }
  g_f->C_Finalize(nullptr);
  return 0;
}
