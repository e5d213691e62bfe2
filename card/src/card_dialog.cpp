// Reader selection: the reader whose card is one of the card types this
// provider serves. No window is shown while such a card is in a reader (as the
// minimal-interface selection does). When none is, a silent selection chooses
// no reader; otherwise the prompt program offers every reader (with or without
// a card) and the person chooses one or cancels.
#include <PCSC/winscard.h>

#include <algorithm>
#include <cstring>

#include "card_boundary.h"
#include "card_types.h"
#include "reader_list.h"
#include "vexa/card/card_session.h"
#include "vexa/card/pcsc_table.h"
#include "vexa/platform/prompt.h"


using vexa::card::Pcsc;

namespace {

thread_local LONG t_lastDialogError = 0;

// The title of the reader choice's window.
constexpr const char* kDialogTitle = "VexaAPI";

// Releases a context when it goes.
class ScopedContext {
 public:
  ScopedContext() = default;
  ~ScopedContext() {
    if (m_h != 0) Pcsc().ReleaseContext(m_h);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  LONG Establish() { return Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_h); }
  SCARDCONTEXT get() const { return m_h; }

 private:
  SCARDCONTEXT m_h = 0;
};

struct ReaderState {
  std::string name;
  bool cardPresent = false;
  bool served = false;  // the card is of a type this provider serves
};

// Every reader with its card's state now. 0 or the error (the context's, or
// SCARD_E_NO_SMARTCARD when no reader can be listed).
LONG SurveyReaders(std::vector<ReaderState>& out) {
  ScopedContext ctx;
  LONG rc = ctx.Establish();
  if (rc != SCARD_S_SUCCESS) return rc;

  std::vector<vexa::card::CardType> offered;
  for (vexa::card::CardType& t : vexa::card::RegisteredCardTypes()) {
    if (t.provider == vexa::card::kOwnProvider) offered.push_back(std::move(t));
  }
  std::vector<std::string> readers;
  rc = vexa::card::ListReaderNames(ctx.get(), readers);
  if (rc != SCARD_S_SUCCESS) return SCARD_E_NO_SMARTCARD;
  for (std::string& reader : readers) {
    ReaderState st;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    if (Pcsc().GetStatusChange(ctx.get(), 0, &rs, 1) == SCARD_S_SUCCESS &&
        (rs.dwEventState & SCARD_STATE_PRESENT) != 0) {
      st.cardPresent = true;
      const std::span<const BYTE> atr(rs.rgbAtr, std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
      // Every card qualifies when no type of this provider is registered.
      st.served = offered.empty() ||
                  std::any_of(offered.begin(), offered.end(),
                              [&](const vexa::card::CardType& t) { return vexa::card::AtrMatches(t, atr); });
    }
    st.name = std::move(reader);
    out.push_back(std::move(st));
  }
  return SCARD_S_SUCCESS;
}

// True when the reader holds a card now.
bool CardIn(const std::string& reader) {
  ScopedContext ctx;
  if (ctx.Establish() != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE rs{};
  rs.szReader = reader.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  return Pcsc().GetStatusChange(ctx.get(), 0, &rs, 1) == SCARD_S_SUCCESS &&
         (rs.dwEventState & SCARD_STATE_PRESENT) != 0;
}

// The reader chosen: silently the first reader with a served card; else, unless
// silent, the one the person chooses among all readers. 0 or the error.
LONG ChooseReader(std::string& chosen, bool silent) {
  std::vector<ReaderState> readers;
  if (const LONG rc = SurveyReaders(readers); rc != SCARD_S_SUCCESS) return rc;
  for (const ReaderState& r : readers) {
    if (r.served) {
      chosen = r.name;
      return SCARD_S_SUCCESS;
    }
  }
  if (silent || readers.empty()) return SCARD_E_NO_SMARTCARD;

  // No PC/SC context is held while the person chooses.
  vexa::ReaderRequest request;
  request.title = kDialogTitle;
  for (const ReaderState& r : readers) request.readers.push_back({r.name, r.cardPresent});
  Trace(2, "\tno reader holds a card of a registered type: asking which reader\n");
  std::string answer;
  if (!vexa::Prompt::ChooseReader(request, answer)) {
    Trace(2, "\tthe reader choice was cancelled or could not be shown\n");
    return SCARD_E_NO_SMARTCARD;
  }
  // A reader whose card has left (or never was there) gives no card to use.
  if (!CardIn(answer)) {
    Trace(2, "\tno card in the reader chosen: %s\n", answer.c_str());
    return SCARD_E_NO_SMARTCARD;
  }
  chosen = std::move(answer);
  return SCARD_S_SUCCESS;
}

}  // namespace

int CCardSession::SmartCardDialog(std::string& reader, BOOL bSilent) noexcept {
  const LONG rc = vexa::card::Run("CCardSession::SmartCardDialog", [&]() -> LONG {
    reader.clear();
    const LONG rc = ChooseReader(reader, bSilent != FALSE);
    Trace(1, "\t%s selection: %s\n", bSilent ? "silent" : "minimal",
          rc == SCARD_S_SUCCESS ? reader.c_str() : "no reader chosen");
    return rc;
  });
  if (rc != SCARD_S_SUCCESS) reader.clear();
  t_lastDialogError = rc;
  return rc == SCARD_S_SUCCESS ? 1 : 0;
}

int CCardSession::SmartCardDialog(char* szReader, DWORD* pcchReader, BOOL bSilent) noexcept {
  int chosen = 0;
  const LONG rc = vexa::card::Guarded("CCardSession::SmartCardDialog", [&]() -> LONG {
    std::string reader;
    if (pcchReader == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (SmartCardDialog(reader, bSilent) == 0) {
      *pcchReader = 0;
      return t_lastDialogError;
    }
    const DWORD need = static_cast<DWORD>(reader.size() + 1);
    if (szReader == nullptr || *pcchReader < need) {
      *pcchReader = need;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(szReader, reader.c_str(), need);
    *pcchReader = need;
    chosen = 1;
    return SCARD_S_SUCCESS;
  });
  t_lastDialogError = rc;
  return chosen;
}

LONG CCardSession::GetLastDialogError() noexcept { return t_lastDialogError; }
