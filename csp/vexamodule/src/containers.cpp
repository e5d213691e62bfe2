// Containers on the card.
#include "containers.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "names/names_text.h"
#include "vexa/platform/sysstring.h"
#include "vexa/platform/trace.h"
#include "vexa/platform/widebytes.h"

namespace vexa::csp {

namespace {

// ParseContainerName measures this prefix with strlen, so its whole length of four characters must
// match before a reader is looked for.
constexpr char kReaderPrefix[] = "\\\\.\\";  // \\.\ before a reader name
// The attribute type passed to AttributeKey when the label of a key or certificate is read.
constexpr DWORD kCkaLabel = 0x03;

// The bytes of a system string, which is freed (none when it is no string).
std::optional<std::vector<BYTE>> TakeBytes(BSTR s) {
  // The wrapper owns the string from here on, so it is freed on both returns; a null string gives
  // nullopt rather than an empty vector.
  UniqueBstr owned(s);
  if (!owned) return std::nullopt;
  return BstrToBytes(owned.get());
}

// Works on any engine object with GetAttribute, such as the private keys and the certificates. The
// value is freed on the failing path too, so nothing is left behind whether or not the call set
// it.
template <class Iface>
std::optional<std::vector<BYTE>> Label(Iface& i) {
  const std::vector<WCHAR> key = AttributeKey(kCkaLabel);
  long len = 0;
  BSTR v = nullptr;
  if (i.GetAttribute(key.data(), static_cast<long>(key.size()), &len, &v) != 0) {
    SysFreeString(v);
    return std::nullopt;
  }
  return TakeBytes(v);
}

// The application filter is added only when an AID is configured; with an empty AID, the search
// covers the keys of every application on the slot.
DWORD SlotCriteria(const ProviderState& st) {
  DWORD c = CObjsFind::FIND_BY_SLOT;
  if (!st.aid.empty()) c |= CObjsFind::FIND_BY_AID;
  return c;
}

}  // namespace

// Example: "\\.\Reader 1\Key1" gives prefixLen 4 and sep at the backslash after "Reader 1", so
// reader is "Reader 1" and container is "Key1". A name that has the prefix but no later backslash,
// such as "\\.\Reader", is taken whole as a plain container name. The reset of out first keeps no
// field of an earlier call.
DWORD ParseContainerName(const std::string& name, ContainerName& out) {
  out = ContainerName{};
  const std::size_t prefixLen = std::strlen(kReaderPrefix);
  if (name.compare(0, prefixLen, kReaderPrefix) == 0) {
    const std::size_t sep = name.find('\\', prefixLen);
    if (sep != std::string::npos) {
      out.hasReader = true;
      out.reader = name.substr(prefixLen, sep - prefixLen);
      out.container = name.substr(sep + 1);
      if (out.reader.empty() || out.reader.size() > kMaxReaderName) return NTE_BAD_KEYSET_PARAM;
      if (out.container.size() > kMaxContainerName) return NTE_BAD_KEYSET_PARAM;
      return 0;
    }
  }
  out.container = name;
  if (out.container.size() > kMaxContainerName) return NTE_BAD_KEYSET_PARAM;
  return 0;
}

// Slots whose name cannot be read, or whose name is empty, are skipped. The loop ends at the first
// failing Find or at a zero handle.
std::vector<std::string> TokenReaders(ProviderState& state) {
  std::vector<std::string> out;
  state.EnsureSlotsLoaded();
  if (state.slotsLoaded == 0) return out;
  CSlots s;
  s.put_FindCriteria(CSlots::FIND_BY_TOKEN);
  long index = 0;
  DWORD h = 0;
  while (s.Find(&index, &h) == 0 && h != 0) {
    BSTR name = nullptr;
    s.put_SlotHandle(h);
    if (s.get_SlotName(&name) != 0) {
      SysFreeString(name);
      continue;
    }
    if (auto bytes = TakeBytes(name); bytes && !bytes->empty())
      out.emplace_back(bytes->begin(), bytes->end());
  }
  return out;
}

// A reader whose slot cannot be initialised is skipped, not reported. The label is resolved again
// for each reader, because which text names which label depends on the keys that card holds.
std::optional<std::string> FindReaderOfContainer(ProviderState& state, const std::string& container) {
  for (const std::string& reader : TokenReaders(state)) {
    CardOp op(state);
    if (op.InitSlot(reader) != 0) continue;
    std::string label = container;
    ResolveContainerLabel(op, label);
    DWORD h = 0;
    if (op.FindLiveKey(label, &h) == 0) {
      op.Succeeded();
      return reader;
    }
    op.Succeeded();  // nothing failed: a slot without the container
  }
  return std::nullopt;
}

// A missing key also clears the state's logon mode. A modulus read that fails, or that gives 0
// bits, falls back to 1024.
DWORD CheckContainerExists(CardOp& op, const std::string& container, DWORD& keyBits) {
  DWORD h = 0;
  if (op.FindLiveKey(container, &h) != 0) {
    Trace(2, "the container in not on the smartcard\n");
    op.state.logonMode = false;
    return NTE_BAD_KEYSET;
  }
  if (op.gdoVersion == 1) {
    keyBits = 1024;
  } else {
    DWORD bits = 0;
    op.keys.put_hHandle(h);
    keyBits = op.keys.get_ModulusBits(&bits) == 0 && bits != 0 ? bits : 1024;
  }
  return 0;
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Each extended key usage OID is turned into dotted text and compared with the smart card logon
// usage. An OID longer than the 80-byte buffer is cut, so it cannot match.
bool HasSmartcardLogon(X509* cert) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char oid[80] = {};
    OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
    if (std::strcmp(oid, "1.3.6.1.4.1.311.20.2.2") == 0) found = true;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

}  // namespace

// Skipped: absent or unlabelled objects, certificates that cannot be read or parsed as DER, those
// without the logon usage, and those whose label has no live key. Each skip only moves on to the
// next certificate.
DWORD LogonContainer(CardOp& op, std::string& container, DWORD& keyBits) {
  std::unique_ptr<X509, X509Free> best;
  std::string bestName;
  // The certificates of the slot, whatever application they were written for:
  // the certificate entries of a version-2 directory carry no application
  // identifier, so a search by AID would miss every logon certificate the card
  // was issued with (the slot is attached to the configured application).
  CrtX509 certs;
  certs.put_SlotHandle(op.hSlot);
  certs.put_FindCriteria(CObjsFind::FIND_BY_SLOT);
  long index = 0;
  DWORD h = 0;
  while (certs.Find(&index, &h) == 0 && h != 0) {
    DWORD st = 0;
    certs.put_hHandle(h);
    if (certs.get_State(&st) != 0 || IsAbsentState(st)) continue;
    auto label = Label(certs);
    if (!label || label->empty()) continue;
    long len = 0;
    BSTR der = nullptr;
    if (certs.Read(&len, &der) != 0) {
      SysFreeString(der);
      continue;
    }
    auto bytes = TakeBytes(der);
    if (!bytes || bytes->empty()) continue;
    const unsigned char* p = bytes->data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(bytes->size())));
    if (!cert || !HasSmartcardLogon(cert.get())) continue;
    const std::string name(label->begin(), label->end());
    DWORD key = 0;
    if (op.FindLiveKey(name, &key) != 0) continue;
    // A compare result of 0 or less means "not later", so a certificate replaces the best one only
    // when its notBefore is strictly later. Among equal dates, the first found stays.
    if (best && ASN1_TIME_compare(X509_get0_notBefore(cert.get()), X509_get0_notBefore(best.get())) <= 0) continue;
    best = std::move(cert);
    bestName = name;
  }
  if (!best) {
    Trace(2, "There aren't Smart card logon certificate\n");
    op.state.logonMode = false;
    return NTE_NO_KEY;
  }
  container = bestName;
  // A bit count of 0 or less falls back to 1024, the same value CheckContainerExists uses.
  const int bits = EVP_PKEY_get_bits(X509_get0_pubkey(best.get()));
  keyBits = bits > 0 ? static_cast<DWORD>(bits) : 1024;
  return 0;
}

// logonMode is saved and restored around each probe, because a failing LogonContainer or
// CheckContainerExists clears it. Here a miss is only a step to the next choice.
DWORD DefaultContainer(CardOp& op, std::string& container, DWORD& keyBits) {
  const bool logon = op.state.logonMode;
  if (LogonContainer(op, container, keyBits) == 0) return 0;
  op.state.logonMode = logon;  // not finding one here is no logon failure
  if (CheckContainerExists(op, kDefaultContainer, keyBits) == 0) {
    op.state.logonMode = logon;
    container = kDefaultContainer;
    return 0;
  }
  op.state.logonMode = logon;
  // A cursor of 0 starts at the first key of the slot, so the first labelled live key is the one
  // taken.
  long cursor = 0;
  std::string first;
  const DWORD rc = NextContainer(op, &cursor, first);
  if (rc == ERROR_NO_MORE_ITEMS) return NTE_BAD_KEYSET;
  if (rc != 0) return NTE_FAIL;
  // Enumeration gives labels in their text form: back to the card's label.
  ResolveContainerLabel(op, first);
  DWORD h = 0;
  if (op.FindLiveKey(first, &h) != 0) return NTE_BAD_KEYSET;
  container = first;
  return CheckContainerExists(op, first, keyBits);
}

std::string ContainerText(const std::vector<BYTE>& label) { return names::ContainerNameOfLabel(label); }

// Example: "0A1B" decodes to the bytes 0x0A and 0x1B. Text of odd length, or with a lowercase or
// non-hex character, gives nullopt. The decoded bytes are kept only when ContainerText gives back
// exactly text, so hex digits that would not be the text form of their own bytes stay a plain
// name.
std::optional<std::vector<BYTE>> LabelOfContainerText(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<BYTE> label;
  label.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: 'A' then '3' give 10 << 4 | 3 = 0xA3.
    label.push_back(static_cast<BYTE>(hi << 4 | lo));
  }
  // A label that is text is named by itself, never by its hex digits.
  if (ContainerText(label) != text) return std::nullopt;
  return label;
}

// The name as given wins whenever a live key carries it. Only then is the hex reading tried, and
// container changes only when a live key carries that label too.
void ResolveContainerLabel(CardOp& op, std::string& container) {
  if (container.empty()) return;
  DWORD h = 0;
  if (op.FindLiveKey(container, &h) == 0) return;
  const auto label = LabelOfContainerText(container);
  if (!label) return;
  std::string bytes(label->begin(), label->end());
  if (op.FindLiveKey(bytes, &h) == 0) container = std::move(bytes);
}

// Each call builds its own finder, so only *cursor carries the position between calls. Passing the
// same cursor again resumes after the key answered last. Absent or unlabelled keys are passed over
// within the same call.
DWORD NextContainer(CardOp& op, long* cursor, std::string& name) {
  CPrivateObjs keys;
  keys.put_SlotHandle(op.hSlot);
  if (!op.state.aid.empty()) keys.put_AID(op.state.aid.data(), static_cast<long>(op.state.aid.size()));
  // If the criteria are refused, the result is NTE_FAIL before any search is made.
  if (keys.put_FindCriteria(SlotCriteria(op.state)) != 0) return NTE_FAIL;
  DWORD h = 0;
  for (;;) {
    const long rc = keys.Find(cursor, &h);
    // Only the engine's "no object" is the end of the list; any other failure
    // must not look like one.
    if (rc == CObjDefs::ERR_NO_OBJ_FOUND || (rc == 0 && h == 0)) return ERROR_NO_MORE_ITEMS;
    if (rc != 0) {
      Trace(1, "container enumeration failed %ld\n", rc);
      return NTE_FAIL;
    }
    DWORD st = 0;
    keys.put_hHandle(h);
    if (keys.get_State(&st) != 0 || IsAbsentState(st)) continue;
    auto label = Label(keys);
    if (!label || label->empty()) continue;
    name = ContainerText(*label);
    return 0;
  }
}

// The PIN is verified before anything is destroyed. The key goes first: if destroying it fails,
// the certificate is left untouched. A container without a certificate still succeeds; if the
// certificate cannot be destroyed, the key is already gone and the result is NTE_FAIL.
DWORD DeleteCardContainer(CardOp& op, ProviderContext& ctx, const std::string& container) {
  DWORD h = 0;
  if (op.FindLiveKey(container, &h) != 0) {
    Trace(2, "The container name is not present\n");
    return 0;
  }
  if (const DWORD rc = VerifyPin(op, ctx, kCardExcKey); rc != 0) return rc;
  op.keys.put_hHandle(h);
  if (const long rc = op.keys.Destroy(CPrivateObjs::DESTROY_PRIVATE | CPrivateObjs::DESTROY_PUBLIC); rc != 0) {
    Trace(1, "the key of the container stays: %ld\n", rc);
    return NTE_FAIL;
  }
  DWORD cert = 0;
  if (op.FindLiveCert(container, &cert) == 0) {
    op.certs.put_hHandle(cert);
    if (const long rc = op.certs.Destroy(); rc != 0) {
      Trace(1, "the certificate of the container stays: %ld\n", rc);
      return NTE_FAIL;
    }
  }
  return 0;
}

}  // namespace vexa::csp
