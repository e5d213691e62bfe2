#include "installer.h"

#include <PCSC/pcsclite.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "vexa/certinstall/cert_install.h"
#include "vexa/platform/registry.h"
#include "vexa/platform/widebytes.h"
#include "vexa/services/wincert.h"
#include "vexa/services/wincrypt.h"
#include "vexa/vexamodule/certificates.h"

namespace vexainst {
namespace {

const vexa::StringEntry kEnglish[] = {
    {IDS_CSP_NOT_INSTALLED, "CSP not installed"},
    {IDS_READ_ERROR, "Error reading Smart Card."},
    {IDS_FOUND_DATA, "Found data about |*|. Insert in the system?"},
    {IDS_INSTALLING, "Installing the certificates from the Smart Card."},
    {IDS_COMPLETE, "Operation complete."},
    {IDS_NOT_ACCEPTABLE, "The certificate is not acceptable because it doesn't match one of the smart card's keys."},
    {IDS_CA_CERT, "The certificate found is a \"CA\" certificate, it will be placed in \"CA\" store."},
    {IDS_ROOT_CERT, "The certificate found is a \"ROOT\" certificate, it will be placed in \"ROOT\" store."},
    {IDS_CARD_EMPTY, "The Smart Card is empty"},
    {IDS_READING, "Reading Smart Card."},
    {IDS_STORE_ERROR, "The certificate cannot be placed in the \"|*|\" store"},
    {IDD_MAIN_CAPTION, "      Install the smartcard certificates"},
    {IDS_BUTTON_START, "Start"},
    {IDS_BUTTON_EXIT, "Exit"},
    {IDS_TITLE, "vexainst"},
    {IDS_YES, "&Yes"},
    {IDS_NO, "&No"},
    {IDS_OK, "OK"},
};

const vexa::StringEntry kItalian[] = {
    {IDS_CSP_NOT_INSTALLED, "CSP non installato"},
    {IDS_READ_ERROR, "Errore nella lettura della Smart Card."},
    {IDS_FOUND_DATA, "Trovati dati relativi a |*|. Inserirli nel sistema?"},
    {IDS_INSTALLING, "Installazione dei certificati dalla Smart Card in corso."},
    {IDS_COMPLETE, "Operazione completata."},
    {IDS_NOT_ACCEPTABLE,
     "Il certificato non è accettabile perché non corrisponde a nessuna delle chiavi della smart card."},
    {IDS_CA_CERT, "Il certificato trovato è un certificato \"CA\", sarà inserito nell'archivio \"CA\"."},
    {IDS_ROOT_CERT, "Il certificato trovato è un certificato \"ROOT\", sarà inserito nell'archivio \"ROOT\"."},
    {IDS_CARD_EMPTY, "La Smart Card è vuota"},
    {IDS_READING, "Lettura della Smart Card in corso."},
    {IDS_STORE_ERROR, "Impossibile inserire il certificato nell'archivio \"|*|\""},
    {IDD_MAIN_CAPTION, "      Installa i certificati della smartcard"},
    {IDS_BUTTON_START, "Avvia"},
    {IDS_BUTTON_EXIT, "Esci"},
    {IDS_TITLE, "vexainst"},
    {IDS_YES, "&Sì"},
    {IDS_NO, "&No"},
    {IDS_OK, "OK"},
};

constexpr DWORD kEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kProviderKey = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\VEXA_CSP";

// A CryptoAPI context released when it goes, unless handed on.
class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() {
    if (m_h != 0) CryptReleaseContext(m_h, 0);
  }
  HCRYPTPROV* Out() { return &m_h; }
  HCRYPTPROV get() const { return m_h; }
  // The caller (a certificate context's property) releases it from now on.
  HCRYPTPROV release() {
    const HCRYPTPROV h = m_h;
    m_h = 0;
    return h;
  }

 private:
  HCRYPTPROV m_h = 0;
};

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

// A store closed when it goes; the check flag as the store's owner asks.
class Store {
 public:
  explicit Store(HCERTSTORE h) : m_h(h) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    if (m_h != nullptr) CertCloseStore(m_h, CERT_CLOSE_STORE_CHECK_FLAG);
  }
  HCERTSTORE get() const { return m_h; }

 private:
  HCERTSTORE m_h;
};

DWORD LastErrorOr(DWORD fallback) {
  const DWORD e = GetLastError();
  return e != 0 ? e : fallback;
}

// The certificate of the container at the length the provider reports: asks for
// the length first, then reads into a buffer of that size (a certificate that
// grew in between is asked again). A length over kMaxCertificate is a failed
// read (SCARD_E_INVALID_VALUE): no buffer is made for it. nullopt with rc set
// on a failure.
std::optional<std::vector<BYTE>> ReadCertificate(const std::string& container, const std::string& reader,
                                                 int keySpec, long& rc) {
  const char* r = reader.empty() ? nullptr : reader.c_str();
  for (int round = 0; round < 4; ++round) {
    DWORD len = 0;
    rc = GetCertificate(container.c_str(), r, keySpec, nullptr, &len, 0);
    if (rc != 0) return std::nullopt;
    if (len > kMaxCertificate) {
      rc = SCARD_E_INVALID_VALUE;
      return std::nullopt;
    }
    std::vector<BYTE> der(len, 0);
    rc = GetCertificate(container.c_str(), r, keySpec, der.data(), &len, 0);
    if (rc == SCARD_E_INSUFFICIENT_BUFFER) continue;
    if (rc != 0) return std::nullopt;
    if (len > der.size()) {  // more than the buffer holds: nothing to trust
      rc = SCARD_E_INVALID_VALUE;
      return std::nullopt;
    }
    der.resize(len);
    return der;
  }
  return std::nullopt;
}

}  // namespace

bool RegisterStrings() { return vexa::RegisterStringTable(kModule, kEnglish, kItalian); }

std::string Text(UINT id) { return vexa::LoadString(kModule, id).value_or(std::string()); }
std::string Text(UINT id, vexa::Language lang) { return vexa::LoadString(kModule, id, lang).value_or(std::string()); }

namespace {
// The text of id with its first "|*|" replaced by value (put in once, as it is).
std::string TextWith(UINT id, const std::string& value) {
  std::string text = Text(id);
  const std::string mark = "|*|";
  if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}
}  // namespace

std::string FoundDataText(const std::string& container) { return TextWith(IDS_FOUND_DATA, container); }

std::string StoreErrorText(const std::string& store, DWORD code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " - 0x%08x", static_cast<unsigned>(code));
  return TextWith(IDS_STORE_ERROR, store) + buf;
}

std::string ErrorOpeningCspText(DWORD code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, kErrorOpeningCsp, static_cast<unsigned>(code));
  return buf;
}

Command CommandOf(int argc, const char* const* argv) {
  // The arguments as one line, without the program's own path: a program kept
  // in a folder named "showcert" must not change what the tool does.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) break;
    if (!line.empty()) line.push_back(' ');
    line += argv[i];
  }
  if (line.find("showcert") != std::string::npos) return Command::ShowCert;
  if (line.find("silentintro") != std::string::npos) return Command::SilentIntro;
  return Command::MainDialog;
}

namespace {
// A text for a terminal: control characters (a card's label may hold any
// byte) become '?', so nothing from the card steers the terminal.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}
}  // namespace

bool TextUi::Ask(const std::string& text) {
  std::fprintf(stderr, "vexainst: %s yes\n", Printable(text).c_str());
  return true;
}

void TextUi::Message(const std::string& text, Icon icon) {
  const char* kind = icon == Icon::Error ? "error: " : icon == Icon::Warning ? "warning: " : "";
  std::fprintf(stderr, "vexainst: %s%s\n", kind, Printable(text).c_str());
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

bool ProviderRegistered() { return vexa::RegOpenKey(HKEY_LOCAL_MACHINE, kProviderKey) == 0; }

bool ChooseReader(std::string& reader) {
  // Room for any reader name PC/SC gives (at most 128 bytes there): the
  // dialog is never shown a second time for want of room.
  std::vector<char> buf(1024, '\0');
  char* p = buf.data();
  long len = static_cast<long>(buf.size());
  if (SCardDialog(&p, &len, 0) == 0) return false;
  buf.back() = '\0';
  reader = len > 0 ? std::string(buf.data()) : std::string();
  return true;
}

DWORD InstallCertificate(InstallUi& ui, const std::string& reader, const std::string& container, int keySpec,
                         bool withKey) {
  // 1. The certificate, at its full length. A container without certificate
  // goes on with nothing read (its context cannot be made: refused below).
  long rc = 0;
  std::vector<BYTE> der;
  if (auto read = ReadCertificate(container, reader, keySpec, rc)) {
    der = std::move(*read);
  } else if (rc != SCARD_E_NO_SUCH_CERTIFICATE) {
    ui.Message(kFailedGetCertificate, Icon::Error);
    ui.HideStatus();
    return static_cast<DWORD>(rc != 0 ? rc : E_FAIL);
  }

  // 2. The context the certificate is bound to: the card key's container
  // through "VEXA_CSP", or the software provider for a certificate without key.
  Provider prov;
  BOOL opened = FALSE;
  if (withKey) {
    const std::string name = reader.empty() ? container : "\\\\.\\" + reader + "\\" + container;
    opened = CryptAcquireContextA(prov.Out(), name.c_str(), vexa::certinstall::kCardProvider, PROV_RSA_FULL, 0);
  } else {
    opened = CryptAcquireContextA(prov.Out(), nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0) ||
             CryptAcquireContextA(prov.Out(), nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  }
  if (!opened) {
    const DWORD code = LastErrorOr(static_cast<DWORD>(NTE_FAIL));
    ui.Message(ErrorOpeningCspText(code), Icon::Error);
    return code;
  }

  // 3. The certificate context; bytes that are no certificate are refused.
  CertPtr cert(der.empty() ? nullptr
                           : CertCreateCertificateContext(kEncodings, der.data(), static_cast<DWORD>(der.size())));
  if (!cert) {
    ui.Message(Text(IDS_NOT_ACCEPTABLE), Icon::Warning);
    return 0;
  }

  // 4. Its store: "MY" with a card key; else by its class.
  bool machine = false;
  const char* storeName = "MY";
  if (!withKey) {
    const DWORD cls = CCertificatesList::ClassOf(cert.get());
    if (cls == CCertificatesList::CLASS_ROOT) {
      ui.Message(Text(IDS_ROOT_CERT), Icon::Information);
      machine = true;
      storeName = "ROOT";
    } else if (cls == CCertificatesList::CLASS_CA) {
      ui.Message(Text(IDS_CA_CERT), Icon::Information);
      storeName = "CA";
    } else {
      ui.Message(Text(IDS_NOT_ACCEPTABLE), Icon::Warning);
      return 0;
    }
  }

  // From here on a failure leaves the certificate out of its store: said
  // with the store's name and the code, never a silent end of the run.
  const auto storeFailed = [&](DWORD code) {
    ui.Message(StoreErrorText(storeName, code), Icon::Error);
    return code;
  };

  // 5. The store, and the context the certificate is bound to. The handle
  // property lives in memory only, and the certificate context owns the
  // provider context from now on: both go together.
  HCERTSTORE hStore = nullptr;
  if (const DWORD code = vexa::certinstall::OpenStore(storeName, machine, &hStore)) return storeFailed(code);
  Store store(hStore);
  if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_HANDLE_PROP_ID, 0,
                                         reinterpret_cast<const void*>(prov.get())))
    return storeFailed(LastErrorOr(static_cast<DWORD>(E_FAIL)));
  prov.release();

  // 6. The card key the certificate belongs to, kept with the stored certificate.
  if (withKey) {
    auto wideContainer = vexa::Utf8ToUtf16(container);
    auto wideProvider = vexa::Utf8ToUtf16(vexa::certinstall::kCardProvider);
    if (!wideContainer || !wideProvider) return storeFailed(static_cast<DWORD>(NTE_BAD_KEYSET));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wideContainer->data();
    info.pwszProvName = wideProvider->data();
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = 0;
    info.cProvParam = 0;
    info.rgProvParam = nullptr;
    info.dwKeySpec = static_cast<DWORD>(keySpec);
    if (!CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
      return storeFailed(LastErrorOr(static_cast<DWORD>(E_FAIL)));
  }

  // 7. Added as it is (a certificate installed twice is there twice).
  if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_ALWAYS, nullptr))
    return storeFailed(LastErrorOr(static_cast<DWORD>(E_FAIL)));
  return 0;
}

RunResult RunInstallation(InstallUi& ui, bool interactive) {
  RunResult result;
  if (interactive) ui.ShowStatus(Text(IDS_READING));
  if (!ChooseReader(result.reader)) {
    if (interactive) ui.HideStatus();
    result.outcome = Outcome::NoReader;
    return result;
  }
  bool found = false;
  int cursor = 0;
  std::vector<char> name(256, '\0');
  for (;;) {
    DWORD nameLen = static_cast<DWORD>(name.size());
    int keySpec = 0;
    const long rc = GetContainerNameOfCertificate(&cursor, name.data(), &nameLen,
                                                  result.reader.empty() ? nullptr : result.reader.c_str(), &keySpec);
    if (rc == SCARD_E_INSUFFICIENT_BUFFER && nameLen > name.size()) {
      name.assign(nameLen, '\0');  // the cursor stayed: the same certificate again
      continue;
    }
    if (rc == VEXA_NAMES_END_OF_OBJECTS) break;
    if (rc != 0 && rc != VEXA_NAMES_NO_PRIVATE_KEY) {
      ui.Message(Text(IDS_READ_ERROR), Icon::Error);
      if (interactive) ui.HideStatus();
      result.outcome = Outcome::ReadError;
      result.code = rc;
      return result;
    }
    found = true;
    const std::string container(name.data());
    if (interactive) {
      ui.HideStatus();
      if (!ui.Ask(FoundDataText(container))) continue;
      ui.ShowStatus(Text(IDS_INSTALLING));
    }
    if (const DWORD failed = InstallCertificate(ui, result.reader, container, keySpec, rc == 0)) {
      if (interactive) ui.HideStatus();
      result.outcome = Outcome::Failed;
      result.code = static_cast<long>(failed);
      return result;
    }
  }
  if (interactive) ui.HideStatus();
  result.outcome = found ? Outcome::Complete : Outcome::Empty;
  if (interactive) ui.Message(Text(found ? IDS_COMPLETE : IDS_CARD_EMPTY), Icon::Information);
  return result;
}

}  // namespace vexainst
