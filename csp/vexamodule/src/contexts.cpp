// Contexts: acquisition, release and the provider parameters.
#include <algorithm>
#include <cstring>

#include "containers.h"
#include "context_count.h"
#include "provider_ops.h"
#include "vexa/card/card_session.h"
#include "vexa/platform/scope_wipe.h"
#include "vexa/platform/trace.h"

namespace vexa::csp {

namespace {

constexpr DWORD kKnownFlags =
    CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
// The longest PIN taken through PP_*_PIN (bytes, terminator not counted).
constexpr std::size_t kMaxPinParam = 31;

// Opens the delegate on the container's software keyset (a verify context on
// none), making the keyset when it is missing. FALSE with the delegate's error.
BOOL OpenDelegate(const std::string& container, bool verify, HCRYPTPROV* h) {
  if (verify) return CryptAcquireContextA(h, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  if (CryptAcquireContextA(h, container.c_str(), MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0)) return TRUE;
  if (GetLastError() != NTE_BAD_KEYSET) return FALSE;
  if (CryptAcquireContextA(h, container.c_str(), MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return TRUE;
  if (GetLastError() != NTE_EXISTS) return FALSE;
  // Made meanwhile by another process.
  return CryptAcquireContextA(h, container.c_str(), MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0);
}

void DeleteDelegateKeyset(const std::string& container) {
  if (container.empty()) return;
  HCRYPTPROV h = 0;
  const DWORD saved = GetLastError();
  if (!CryptAcquireContextA(&h, container.c_str(), MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
    Trace(3, "no software keyset of the container to delete (0x%08x)\n", static_cast<unsigned>(GetLastError()));
  SetLastError(saved);
}

// Whether the software keyset of a container may be in use: a context of this
// process works with it, or another process has contexts open (which may work
// with it). Such a keyset is never deleted under its user; the last context
// released anywhere removes its own.
bool KeysetMayBeInUse(const ProviderState& s, const std::string& container) {
  if (std::any_of(s.contexts.begin(), s.contexts.end(),
                  [&](const auto& kv) { return kv.second->container == container; }))
    return true;
  const ContextCount& count = ContextCount::Get();
  return count.Total() > count.Own();
}

// Deletes a container's software keyset unless it may be in use.
void DeleteUnusedDelegateKeyset(const ProviderState& s, const std::string& container) {
  if (KeysetMayBeInUse(s, container)) {
    Trace(2, "the software keyset of the container may be in use: kept\n");
    return;
  }
  DeleteDelegateKeyset(container);
}

// The reader chosen by the reader-selection dialog (silent: the first reader
// whose card is of a registered type). 0, or the dialog's error.
DWORD ReaderDialog(bool silent, std::string& reader) {
  if (CCardSession::SmartCardDialog(reader, silent ? TRUE : FALSE) == 1 && !reader.empty()) {
    if (reader.size() > kMaxReaderName) return NTE_BAD_KEYSET_PARAM;
    return 0;
  }
  const LONG err = CCardSession::GetLastDialogError();
  Trace(2, "reader selection failed 0x%08x\n", static_cast<unsigned>(err));
  return err != 0 ? static_cast<DWORD>(err) : static_cast<DWORD>(kScardCancelledByUser);
}

// Undoes, on every way out of a failing acquisition, only what it loaded: the
// slot list when it was not loaded before (then no open context uses it: the
// slot list stays loaded while a context with a card is open).
class AcquireGuard {
 public:
  explicit AcquireGuard(ProviderState& s) : m_state(s), m_slotsBefore(s.slotsLoaded) {}
  ~AcquireGuard() {
    if (!m_ok && m_slotsBefore == 0 && m_state.slotsLoaded > 0) m_state.UnloadSlots();
  }
  void Succeeded() { m_ok = true; }

 private:
  ProviderState& m_state;
  int m_slotsBefore;
  bool m_ok = false;
};

// The reader entry for a reader and the card now in it: kept when its UID is
// the card's (or it had none yet), replaced (PINs forgotten) when another card
// is there, added when missing.
ReaderEntry& EntryFor(ProviderState& s, const std::string& reader, const std::vector<BYTE>& uid) {
  if (ReaderEntry* e = s.FindReader(reader)) {
    if (e->uid.empty() || uid.empty() || e->uid == uid) {
      if (e->uid.empty()) e->uid = uid;
      return *e;
    }
    Trace(2, "another card in %s: its remembered PINs are forgotten\n", reader.c_str());
    e->ForgetPins();
    e->uid = uid;
    return *e;
  }
  auto e = std::make_unique<ReaderEntry>();
  e->reader = reader;
  e->uid = uid;
  s.readers.push_back(std::move(e));
  return *s.readers.back();
}

}  // namespace

BOOL AcquireContext(Call& c, HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc) {
  ProviderState& s = c.state;
  if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~kKnownFlags) != 0) return Fail(NTE_BAD_FLAGS);
  const bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) != 0;
  const bool silent = (dwFlags & CRYPT_SILENT) != 0;
  const bool newKeyset = (dwFlags & CRYPT_NEWKEYSET) != 0;
  const bool deleteKeyset = (dwFlags & CRYPT_DELETEKEYSET) != 0;
  const bool machine = (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  if (newKeyset && deleteKeyset) return Fail(NTE_BAD_FLAGS);
  // A verify-only context names no container, so there is nothing to delete.
  if (verify && deleteKeyset) {
    Trace(1, "Bad flag specified\n");
    return Fail(NTE_BAD_FLAGS);
  }
  const std::string given = szContainer != nullptr ? std::string(szContainer, strnlen(szContainer, 4096)) : "";
  if (!given.empty() && verify) {
    Trace(1, "Bad flag specified\n");
    return Fail(NTE_BAD_FLAGS);
  }
  if (given.size() >= 4096) return Fail(NTE_BAD_KEYSET_PARAM);

  AcquireGuard guard(s);
  auto ctx = std::make_unique<ProviderContext>();
  ctx->silent = silent;
  CardOp op(s);
  std::string reader, container;
  bool containerKnown = false;  // existence already checked (default container, search)
  DWORD keyBits = 0;
  bool logon = false;  // a silent machine keyset: logon mode once the context is stored

  if (!given.empty()) {
    ContainerName parsed;
    if (const DWORD rc = ParseContainerName(given, parsed); rc != 0) return Fail(rc);
    container = parsed.container;
    if (parsed.hasReader) {
      reader = parsed.reader;
      if (op.InitSlot(reader) != 0) return Fail(NTE_FAIL);
      if (container.empty() && !newKeyset) {
        if (const DWORD rc = DefaultContainer(op, container, keyBits); rc != 0) return Fail(rc);
        containerKnown = true;
      }
    } else if (!newKeyset) {
      if (auto found = FindReaderOfContainer(s, container)) {
        reader = *found;
      } else if (silent) {
        Trace(2, "the container in not on the smartcard\n");
        return Fail(NTE_BAD_KEYSET);
      } else if (const DWORD rc = ReaderDialog(false, reader); rc != 0) {
        return Fail(rc);
      }
      if (op.InitSlot(reader) != 0) return Fail(NTE_FAIL);
    } else {
      if (const DWORD rc = ReaderDialog(silent, reader); rc != 0) return Fail(rc);
      if (op.InitSlot(reader) != 0) return Fail(NTE_FAIL);
    }
  } else if (verify) {
    // A silent verify-only context takes the reader of the only card in a
    // reader (its random numbers and container list come from that card); it
    // has no container of its own, so none is chosen. Without exactly one
    // card, or not silent, it has no reader.
    if (silent) {
      const auto readers = TokenReaders(s);
      if (readers.size() == 1 && op.InitSlot(readers.front()) == 0) reader = readers.front();
    }
  } else {
    if (silent) {
      const auto readers = TokenReaders(s);
      if (readers.size() != 1) {
        Trace(1, "Error: More slots and silent context\n");
        return Fail(NTE_SILENT_CONTEXT);
      }
      reader = readers.front();
    } else if (const DWORD rc = ReaderDialog(false, reader); rc != 0) {
      return Fail(rc);
    }
    if (op.InitSlot(reader) != 0) return Fail(NTE_FAIL);
    if (!newKeyset) {
      if (const DWORD rc = DefaultContainer(op, container, keyBits); rc != 0) return Fail(rc);
      containerKnown = true;
    }
  }
  // A verify-only context works without a card: no container, and a reader
  // only as above.

  // A container named by the text form enumeration gave it is its card label.
  if (!verify && !reader.empty()) ResolveContainerLabel(op, container);

  if (!verify) {
    if (silent) {
      if (machine) {
        // Logon mode begins only once this context is stored (below): an
        // acquisition that fails later leaves no logon mode behind.
        logon = true;
        if (const DWORD rc = LogonContainer(op, container, keyBits); rc != 0) return Fail(rc);
      } else if (!newKeyset && !deleteKeyset && !containerKnown) {
        if (const DWORD rc = CheckContainerExists(op, container, keyBits); rc != 0) return Fail(rc);
        containerKnown = true;
      }
    }
    if (dwFlags == 0) {
      ctx->mode = kModeOpen;
      if (!containerKnown) {
        if (const DWORD rc = CheckContainerExists(op, container, keyBits); rc != 0) return Fail(rc);
        containerKnown = true;
      }
    }
    if (newKeyset) {
      if (container.empty()) container = kDefaultContainer;
      ctx->mode = kModeNewKeyset;
      DWORD h = 0;
      if (op.FindLiveKey(container, &h) == 0) return Fail(NTE_EXISTS);
      // A stale software keyset of that name goes; one an open context may
      // work with stays.
      DeleteUnusedDelegateKeyset(s, container);
    }
  }

  if (deleteKeyset) {
    ctx->mode = kModeDelete;
    ctx->reader = reader;
    ctx->container = container;
    EntryFor(s, reader, op.uid);
    if (const DWORD rc = DeleteCardContainer(op, *ctx, container); rc != 0) return Fail(rc);
    // The card container is gone; its software keyset goes too unless an open
    // context may still work with it (it is removed when that context's
    // release finds no context open anywhere, or by the next new keyset of
    // that name).
    DeleteUnusedDelegateKeyset(s, container);
    op.Succeeded();
    guard.Succeeded();
    // Nothing is handed out: the application gets no handle to release.
    *phProv = 0;
    return TRUE;
  }

  HCRYPTPROV h = 0;
  if (!OpenDelegate(container, verify, &h)) {
    Trace(1, "the software provider refused the container (0x%08x)\n", static_cast<unsigned>(GetLastError()));
    return FALSE;
  }
  ctx->hProv = h;
  if (verify) {
    ctx->mode = kModeVerify;
    ctx->reader = reader;
  } else {
    ctx->reader = reader;
    ctx->container = container;
    // 0 when no existence check read it (e.g. a non-silent machine keyset, a
    // new container): the key operations then read it from the card.
    ctx->keyBits = keyBits;
    EntryFor(s, reader, op.uid);
  }
  if (s.contexts.count(h) != 0) {
    // The delegate never hands out a live handle twice; refuse rather than
    // lose the other context.
    CryptReleaseContext(h, 0);
    return Fail(NTE_FAIL);
  }
  s.contexts.emplace(h, std::move(ctx));
  if (logon) s.logonMode = true;
  ContextCount::Get().Add();
  op.Succeeded();
  guard.Succeeded();
  *phProv = h;
  return TRUE;
}

BOOL ReleaseContext(Call& c, HCRYPTPROV hProv, DWORD) {
  ProviderState& s = c.state;
  auto it = s.contexts.find(hProv);
  if (it == s.contexts.end()) return Fail(NTE_BAD_UID);
  std::unique_ptr<ProviderContext> ctx = std::move(it->second);
  s.contexts.erase(it);
  ContextCount& count = ContextCount::Get();
  count.Sub();
  for (HCRYPTKEY& k : ctx->cachedDelegateKey) {
    if (k != 0) CryptDestroyKey(k);
    k = 0;
  }
  BOOL ok = CryptReleaseContext(ctx->hProv, 0);
  const DWORD err = ok ? 0 : GetLastError();
  // No context open in any process: the software keyset has no user left.
  if (count.Total() == 0 && ctx->mode != kModeVerify) DeleteDelegateKeyset(ctx->container);
  if (s.contexts.empty()) {
    if (!s.pinCache) {
      for (auto& r : s.readers) r->ForgetPins();
      s.ForgetPpPins();
      s.ForgetCurrentPin();
    }
    s.UnloadSlots();
  }
  if (std::none_of(s.contexts.begin(), s.contexts.end(),
                   [](const auto& kv) { return kv.second->mode != kModeVerify; }))
    s.logonMode = false;
  if (!ok) return Fail(err);
  return TRUE;
}

namespace {

// Writes an answer of n bytes: with pbData null only the length; a buffer too
// short: ERROR_MORE_DATA with the length needed, nothing written.
BOOL Answer(const void* data, DWORD n, BYTE* pbData, DWORD* pcbDataLen) {
  if (pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (pbData == nullptr) {
    *pcbDataLen = n;
    return TRUE;
  }
  if (*pcbDataLen < n) {
    *pcbDataLen = n;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(pbData, data, n);
  *pcbDataLen = n;
  return TRUE;
}

BOOL AnswerDword(DWORD v, BYTE* pbData, DWORD* pcbDataLen) { return Answer(&v, sizeof v, pbData, pcbDataLen); }

BOOL AnswerText(const std::string& text, BYTE* pbData, DWORD* pcbDataLen) {
  return Answer(text.c_str(), static_cast<DWORD>(text.size() + 1), pbData, pcbDataLen);
}

BOOL EnumContainers(Call& c, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  ProviderContext& ctx = *c.ctx;
  if (pcbDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags & CRYPT_FIRST) ctx.enumCursor = 0;
  if (ctx.reader.empty()) return Fail(ERROR_NO_MORE_ITEMS);
  CardOp op(c.state);
  if (op.InitSlot(ctx.reader) != 0) return Fail(NTE_FAIL);
  long cursor = ctx.enumCursor;
  std::string name;
  const DWORD rc = NextContainer(op, &cursor, name);
  if (rc != 0) return Fail(rc == ERROR_NO_MORE_ITEMS ? ERROR_NO_MORE_ITEMS : NTE_FAIL);
  op.Succeeded();
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (pbData == nullptr) {
    // Only the length: the next call gives the same name.
    *pcbDataLen = needed;
    return TRUE;
  }
  if (*pcbDataLen < needed) {
    *pcbDataLen = needed;
    return Fail(ERROR_MORE_DATA);
  }
  std::memset(pbData, 0, *pcbDataLen);
  std::memcpy(pbData, name.c_str(), needed);
  *pcbDataLen = needed;
  ctx.enumCursor = cursor;
  return TRUE;
}

BOOL EnumAlgsEx(Call& c, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  if (!CryptGetProvParam(c.ctx->hProv, PP_ENUMALGS_EX, pbData, pcbDataLen, dwFlags)) return FALSE;
  if (pbData == nullptr || pcbDataLen == nullptr || *pcbDataLen < sizeof(PROV_ENUMALGS_EX)) return TRUE;
  PROV_ENUMALGS_EX e;
  std::memcpy(&e, pbData, sizeof e);
  const std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
  if (name == "RSA_SIGN" || name == "RSA_KEYX") {
    e.dwDefaultLen = 1024;
    e.dwMinLen = 512;
    e.dwMaxLen = 2048;
    std::memcpy(pbData, &e, sizeof e);
  }
  return TRUE;
}

}  // namespace

BOOL GetProvParam(Call& c, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  ProviderContext& ctx = *c.ctx;
  switch (dwParam) {
    case PP_ENUMALGS:
      return CryptGetProvParam(ctx.hProv, dwParam, pbData, pcbDataLen, dwFlags);
    case PP_ENUMALGS_EX:
      return EnumAlgsEx(c, pbData, pcbDataLen, dwFlags);
    case PP_ENUMCONTAINERS:
      return EnumContainers(c, pbData, pcbDataLen, dwFlags);
    case PP_IMPTYPE:
      return AnswerDword(CRYPT_IMPL_MIXED | CRYPT_IMPL_REMOVABLE, pbData, pcbDataLen);
    case PP_NAME:
      return AnswerText("VEXA_CSP", pbData, pcbDataLen);
    case PP_VERSION:
      return AnswerDword(0x00000200, pbData, pcbDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      // As enumeration names it: a label that is not text as its hex digits.
      return AnswerText(ContainerText(std::vector<BYTE>(ctx.container.begin(), ctx.container.end())), pbData,
                        pcbDataLen);
    case PP_PROVTYPE:
      return AnswerDword(PROV_RSA_FULL, pbData, pcbDataLen);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
      return AnswerDword(0, pbData, pcbDataLen);
    case PP_USE_HARDWARE_RNG:
      if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
      if (pbData != nullptr) return Fail(NTE_BAD_DATA);
      return TRUE;
    case PP_KEYSPEC:
      return AnswerDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pcbDataLen);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL SetProvParam(Call& c, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  ProviderState& s = c.state;
  ProviderContext& ctx = *c.ctx;
  if (ctx.mode == kModeVerify || ctx.mode == kModeDelete) return Fail(NTE_BAD_UID);
  ReaderEntry* entry = s.FindReader(ctx.reader);
  if (entry == nullptr) return Fail(NTE_BAD_UID);
  switch (dwParam) {
    case PP_ADMIN_PIN:
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
      Trace(2, "PP_xxx_PIN\n");
      if (pbData == nullptr) return TRUE;
      const char* text = reinterpret_cast<const char*>(pbData);
      const std::size_t len = strnlen(text, kMaxPinParam + 1);
      // A PIN longer than the card takes is refused whole: cutting it would
      // send a wrong PIN and cost a try.
      if (len > kMaxPinParam) return Fail(NTE_BAD_DATA);
      if (len == 0) {
        if (s.logonMode) return Fail(NTE_FAIL);
        return TRUE;
      }
      SecureString pin(text, len);
      ScopeWipeContainer<SecureString> wipePin(pin);
      // The PIN is checked on the card at once.
      CardOp op(s);
      if (op.InitSlot(ctx.reader) != 0) return Fail(NTE_FAIL);
      for (auto& p : s.ppPins) {
        WipePin(p);
        p.emplace(pin);
      }
      s.ppPinsUid = op.uid;
      if (!entry->uid.empty() && entry->uid != op.uid) entry->ForgetPins();
      entry->uid = op.uid;
      entry->RememberPin(pin);
      s.ForgetCurrentPin();
      const HCRYPTKEY handle = dwParam == PP_KEYEXCHANGE_PIN ? kCardExcKey
                               : dwParam == PP_SIGNATURE_PIN ? kCardSigKey
                                                             : kCardEncKey;
      if (const DWORD rc = VerifyPin(op, ctx, handle); rc != 0) return Fail(rc);
      op.Succeeded();
      return TRUE;
    }
    case PP_USE_HARDWARE_RNG:
      if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
      if (pbData != nullptr) return Fail(NTE_BAD_DATA);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace vexa::csp
