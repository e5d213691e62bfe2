/*
 * Holds the PIN manager's window, its secret-entry field, its dialogs and the code that drives a
 * PKCS#11 session. PinEdit keeps typed characters in its own buffer and shows only dots; the
 * dialogs hand their values out through Take, and DialogPrompter runs them modally for PinManager.
 * PinManager::Open initialises the module, lets the user pick a slot with a card, opens a session
 * and starts a watcher thread that posts removals to the GUI thread. Each PIN command saves
 * m_generation before its dialog and checks StillOpen after it. MainWindow forwards its menus to
 * the manager and redraws on changed.
 */
#include "pin_ui.h"

#include <QAction>
#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "versions.h"
#include "vexa/errmsg/errmngr.h"
#include "vexa/platform/registry.h"

namespace vexapin {

// Reads a fixed-width, space-padded PKCS#11 field: it stops at the first NUL or at length, then
// drops trailing spaces; e.g. a 32-byte label "MyCard" followed by 26 spaces gives "MyCard", and a
// null field gives an empty string.
std::string FixedText(const CK_UTF8CHAR* field, std::size_t length) {
  if (field == nullptr) return {};
  std::size_t n = 0;
  while (n < length && field[n] != '\0') ++n;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Matches by prefix, so any reader name starting with that model name counts, whatever follows it.
bool IsPinPadReader(const std::string& readerName) { return readerName.rfind("OMNIKEY CardMan 3821", 0) == 0; }

// ---- PinEdit ------------------------------------------------------------------

PinEdit::PinEdit(QWidget* parent) : QLineEdit(parent) {
  // The line edit's own text never holds the secret: typed characters go to m_value and the edit
  // shows one dot per character.
  setMaxLength(kMaxEntry);
  setContextMenuPolicy(Qt::NoContextMenu);  // no paste of text we cannot wipe
  setAcceptDrops(false);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  m_value.reserve(kMaxEntry + 1);  // never grows: no copies left behind
}

PinEdit::~PinEdit() { Wipe(); }

// Because the shown text has one dot per held character, length() on the edit equals the secret's
// length, which the dialogs' length checks rely on.
void PinEdit::Show() { QLineEdit::setText(QString(static_cast<qsizetype>(m_value.size()), QChar(0x25CF))); }

// The caller's previous contents are wiped before the copy, and this field is wiped after it, so
// the secret ends up only in out.
void PinEdit::Take(vexa::SecureString& out) {
  vexa::SecureWipe(out.data(), out.size());
  out.clear();
  out.reserve(kMaxEntry + 1);
  out.assign(m_value.data(), m_value.size());
  Wipe();
}

// Once the lengths match, every byte pair is XORed into diff with no early exit, so the loop runs
// the full length whether the values differ at the first byte or not at all.
bool PinEdit::SameAs(const PinEdit& other) const {
  if (m_value.size() != other.m_value.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < m_value.size(); ++i) diff |= static_cast<unsigned char>(m_value[i] ^ other.m_value[i]);
  return diff == 0;
}

// Show() after clearing leaves the edit empty.
void PinEdit::Wipe() {
  vexa::SecureWipe(m_value.data(), m_value.size());
  m_value.clear();
  Show();
}

void PinEdit::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      QLineEdit::keyPressEvent(e);  // leaves the text alone: the dialog's keys
      return;
    case Qt::Key_Backspace:
      if (!m_value.empty()) {
        // The byte is zeroed before pop_back, so the removed character is not left in the spare
        // capacity reserved in the constructor.
        m_value.back() = '\0';
        m_value.pop_back();
        Show();
      }
      e->accept();
      return;
    default:
      break;
  }
  if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    e->accept();  // no copy, paste or editing shortcuts
    return;
  }
  // Characters outside 0x20..0x7E are skipped and input past kMaxEntry is dropped; e.g. typing
  // "12é4" stores "124". The QString copy of the keystroke is overwritten with zeros afterwards.
  QString typed = e->text();
  for (QChar ch : typed) {
    // One byte per character: PINs are printable ASCII.
    if (ch.unicode() < 0x20 || ch.unicode() > 0x7E) continue;
    if (static_cast<int>(m_value.size()) >= kMaxEntry) break;
    m_value.push_back(static_cast<char>(ch.unicode()));
  }
  typed.fill(QChar(0));
  Show();
  e->accept();
}

// Input-method text is swallowed as well, so composed characters never reach m_value or the base
// class.
void PinEdit::inputMethodEvent(QInputMethodEvent* e) { e->accept(); }

// ---- dialogs -------------------------------------------------------------------

namespace {

// Auto-default is off on every button; each dialog marks its one default button itself.
QPushButton* Button(UINT textId, const char* name, QWidget* parent) {
  auto* b = new QPushButton(Text(textId), parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

PinEdit* Field(const char* name, QWidget* parent) {
  auto* e = new PinEdit(parent);
  e->setObjectName(name);
  return e;
}

}  // namespace

PinDialog::PinDialog(Mode mode, Notify notify, QWidget* parent)
    : QDialog(parent), m_mode(mode), m_notify(std::move(notify)) {
  setObjectName("dialog133");
  setWindowTitle(Text(mode == kPinMode ? kPinManagement : kPukManagement));
  auto* label = new QLabel(Text(mode == kPinMode ? kPinLabel : kPukLabel), this);
  label->setObjectName("label1001");
  m_edit = Field("edit1002", this);
  label->setBuddy(m_edit);
  m_verify = Button(kVerify, "verify", this);
  m_verify->setDefault(true);
  m_cancel = Button(kCancel, "cancel", this);
  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(m_edit);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_verify);
  buttons->addWidget(m_cancel);
  auto* all = new QVBoxLayout(this);
  all->addLayout(row);
  all->addLayout(buttons);
  connect(m_verify, &QPushButton::clicked, this, &PinDialog::OnVerify);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Length is read from the edit's dots, so it counts held characters; e.g. three typed characters
// give a warning and the dialog stays open with its value.
void PinDialog::OnVerify() {
  // The PIN takes 4 to 8 characters; the PUK any length.
  if (m_mode == kPinMode && (m_edit->length() < 4 || m_edit->length() > 8)) {
    m_notify(Text(kWrongPinLength), Text(kPinManagement), Icon::Warning);
    return;
  }
  accept();
}

// Any end other than Accepted, including Escape and closing the window, wipes the field; an
// accepted value stays until Take is called.
void PinDialog::done(int r) {
  if (r != Accepted) m_edit->Wipe();
  QDialog::done(r);
}

ChangeDialog::ChangeDialog(Mode mode, Notify notify, QWidget* parent)
    : QDialog(parent), m_mode(mode), m_notify(std::move(notify)) {
  setObjectName("dialog134");
  // Initialising the PIN uses kInitPin for both the title and the button text.
  const UINT title = mode == kChangePin ? UINT{kPinChange} : mode == kChangePuk ? UINT{kPukChange} : UINT{vexapin::kInitPin};
  const UINT button = mode == kChangePin   ? UINT{vexapin::kChangePin}
                      : mode == kChangePuk ? UINT{vexapin::kChangePuk}
                                           : UINT{vexapin::kInitPin};
  setWindowTitle(Text(title));
  m_old = Field("edit1004", this);
  m_new = Field("edit1005", this);
  m_confirm = Field("edit1006", this);
  auto* form = new QFormLayout;
  // In the initialise mode the first field holds the PUK and the second the new PIN.
  form->addRow(Text(mode == kInitPin ? kPukLabel : kOld), m_old);
  form->addRow(Text(mode == kInitPin ? kNewPin : kNew), m_new);
  form->addRow(Text(kConfirm), m_confirm);
  m_change = Button(button, "change", this);
  m_change->setDefault(true);
  m_cancel = Button(kCancel, "cancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_change);
  buttons->addWidget(m_cancel);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(buttons);
  connect(m_change, &QPushButton::clicked, this, &ChangeDialog::OnChange);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void ChangeDialog::OnChange() {
  const QString caption = windowTitle();
  // The 4-character minimum applies to a new PIN and to initialising; a new PUK has no length
  // check, only the match with the confirmation.
  if (m_mode != kChangePuk && m_new->length() < 4) {
    m_notify(Text(kWrongPinLength), caption, Icon::Warning);
    return;
  }
  if (!m_new->SameAs(*m_confirm)) {
    m_notify(Text(m_mode == kChangePuk ? kPukMismatch : kPinMismatch), caption, Icon::Warning);
    return;
  }
  accept();
}

// Only the old and new values are handed out; the confirmation has served its comparison and is
// wiped.
void ChangeDialog::Take(vexa::SecureString& oldValue, vexa::SecureString& newValue) {
  m_old->Take(oldValue);
  m_new->Take(newValue);
  m_confirm->Wipe();
}

void ChangeDialog::done(int r) {
  if (r != Accepted) {
    m_old->Wipe();
    m_new->Wipe();
    m_confirm->Wipe();
  }
  QDialog::done(r);
}

QString ReaderEntry::Text() const {
  const QString r = QString::fromStdString(reader);
  // An empty token label marks a card the program cannot use; its row is shown with the
  // unsupported tail and cannot be chosen in OnSelect.
  if (label.empty()) return r + " (" + vexapin::Text(kUnsupportedTail);
  return r + " : " + QString::fromStdString(label);
}

ReaderDialog::ReaderDialog(const std::vector<ReaderEntry>& entries, Notify notify, QWidget* parent)
    : QDialog(parent), m_entries(entries), m_notify(std::move(notify)) {
  setObjectName("dialog129");
  setWindowTitle(Text(kReaderDialogTitle));
  m_list = new QTreeWidget(this);
  m_list->setObjectName("list1000");
  m_list->setRootIsDecorated(false);
  m_list->setHeaderLabels({Text(kReaderColumn)});
  for (const auto& e : m_entries) new QTreeWidgetItem(m_list, QStringList{e.Text()});
  m_select = Button(kSelect, "select", this);
  m_select->setDefault(true);
  m_cancel = Button(kCancel, "cancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_select);
  buttons->addWidget(m_cancel);
  auto* all = new QVBoxLayout(this);
  all->addWidget(m_list);
  all->addLayout(buttons);
  resize(460, 240);
  connect(m_select, &QPushButton::clicked, this, &ReaderDialog::OnSelect);
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] { OnSelect(); });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void ReaderDialog::OnSelect() {
  // Without a current item the row is -1 and falls into the warning below.
  const int row = m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1;
  if (row < 0 || row >= static_cast<int>(m_entries.size())) {
    m_notify(Text(kSelectReader), Text(kProgramName), Icon::Warning);
    return;
  }
  if (m_entries[static_cast<std::size_t>(row)].label.empty()) {
    m_notify(Text(kCardUnsupported), Text(kProgramName), Icon::Warning);
    return;
  }
  m_chosen = row;
  accept();
}

// ---- the program's prompter ------------------------------------------------------

void DialogPrompter::Message(const QString& text, const QString& caption, Icon icon) {
  QMessageBox box(icon == Icon::Information ? QMessageBox::Information
                  : icon == Icon::Warning   ? QMessageBox::Warning
                                            : QMessageBox::Critical,
                  caption, text, QMessageBox::Ok, m_parent);
  // Plain text, so messages built from module or card strings are shown literally rather than as
  // rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Returns no value when the dialog is cancelled; otherwise the row picked, an index into entries.
std::optional<int> DialogPrompter::ChooseReader(const std::vector<ReaderEntry>& entries) {
  ReaderDialog d(entries, [this](auto& t, auto& c, Icon i) { Message(t, c, i); }, m_parent);
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  return d.chosen();
}

bool DialogPrompter::AskPin(PinDialog::Mode mode, vexa::SecureString& value) {
  PinDialog d(mode, [this](auto& t, auto& c, Icon i) { Message(t, c, i); }, m_parent);
  // value is written only on acceptance; on cancel the dialog's done() has already wiped its
  // field.
  if (d.exec() != QDialog::Accepted) return false;
  d.Take(value);
  return true;
}

bool DialogPrompter::AskChange(ChangeDialog::Mode mode, vexa::SecureString& oldValue, vexa::SecureString& newValue) {
  ChangeDialog d(mode, [this](auto& t, auto& c, Icon i) { Message(t, c, i); }, m_parent);
  if (d.exec() != QDialog::Accepted) return false;
  d.Take(oldValue, newValue);
  return true;
}

// ---- the manager -------------------------------------------------------------------

namespace {

// Wipes a secret on every way out of a command.
struct WipeOnExit {
  // Holds a reference, so it must be declared after the string it guards; its destructor then runs
  // before the string's own.
  vexa::SecureString& s;
  ~WipeOnExit() {
    vexa::SecureWipe(s.data(), s.size());
    s.clear();
  }
};

QString Number(CK_ULONG v) {
  // Module fields reported as CK_UNAVAILABLE_INFORMATION show N\A instead of the sentinel's large
  // number.
  if (v == CK_UNAVAILABLE_INFORMATION) return "N\\A";
  return QString::number(static_cast<qulonglong>(v));
}

}  // namespace

PinManager::PinManager(Pkcs11Module& module, Prompter& prompter, QObject* parent)
    : QObject(parent), m_module(module), m_prompter(prompter) {
  m_text = Text(kNoSession);
  m_title = Text(kProgramName);
}

PinManager::~PinManager() {
  // Any exception from closing or stopping the watcher is swallowed, since one escaping a
  // destructor would end the program.
  try {
    if (sessionOpen()) DoClose(false, false);
    StopWatch();
  } catch (...) {
  }
}

void PinManager::SetText(const QString& text) {
  m_text = text;
  emit changed();
}

void PinManager::ShowError(CK_RV rv, const QString& caption) {
  // The error manager knows the module's codes as 0xC0000000 + the code.
  const unsigned long code = static_cast<unsigned long>(static_cast<std::uint32_t>(rv + 0xC0000000UL));
  CString text;
  CErrorMngr mngr;
  QString shown;
  if (mngr.GetErrorMessage(code, &text)) {
    shown = QString::fromStdString(text);
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, " (0x%08lX)", static_cast<unsigned long>(rv));
    shown = Text(kErrorOccured) + hex;
  }
  m_prompter.Message(shown, caption.isEmpty() ? Text(kProgramName) : caption, Icon::Error);
}

// Returns true at once when a session is already open; otherwise each failure after C_Initialize
// goes through fail, which finalises the module before showing the reason.
bool PinManager::Open() {
  if (!m_module.ok()) {
    m_prompter.Message(Text(kInternalError) + "\n" + QString::fromStdString(m_module.error()), Text(kProgramName),
                       Icon::Error);
    return false;
  }
  if (sessionOpen()) return true;
  CK_FUNCTION_LIST_PTR f = m_module.f();
  // The watch thread calls the module beside the GUI thread: the module must lock.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = f->C_Initialize(&args);
  if (rv != CKR_OK) {
    ShowError(rv);
    return false;
  }
  auto fail = [&](CK_RV code, std::optional<UINT> text = std::nullopt) {
    f->C_Finalize(nullptr);
    if (text) {
      m_prompter.Message(Text(*text), Text(kProgramName), Icon::Error);
    } else {
      ShowError(code);
    }
    return false;
  };
  constexpr CK_ULONG kMaxSlots = 100;
  std::vector<CK_SLOT_ID> slotIds(kMaxSlots);
  CK_ULONG count = kMaxSlots;
  // The first listing counts every slot, with or without a card, to tell no reader apart from no
  // card; a general error or too-small buffer that reports zero slots is shown as no reader too.
  rv = f->C_GetSlotList(CK_FALSE, slotIds.data(), &count);
  if (rv != CKR_OK) return fail(rv, (rv == CKR_GENERAL_ERROR || rv == CKR_BUFFER_TOO_SMALL) && count == 0 ? std::optional<UINT>(kNoReader) : std::nullopt);
  if (count == 0) return fail(rv, kNoReader);
  // count was overwritten by the first call and must be reset to the buffer size before the
  // second.
  count = kMaxSlots;
  rv = f->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
  if (rv != CKR_OK) return fail(rv);
  if (count == 0) return fail(rv, kNoReaderWithCard);
  std::vector<ReaderEntry> entries;
  for (CK_ULONG i = 0; i < count && i < kMaxSlots; ++i) {
    CK_SLOT_INFO si{};
    CK_TOKEN_INFO ti{};
    if ((rv = f->C_GetSlotInfo(slotIds[i], &si)) != CKR_OK) return fail(rv);
    if ((rv = f->C_GetTokenInfo(slotIds[i], &ti)) != CKR_OK) return fail(rv);
    entries.push_back({slotIds[i], FixedText(si.slotDescription, sizeof si.slotDescription),
                       FixedText(ti.label, sizeof ti.label)});
  }
  // A cancelled choice, or an index outside the list, ends the opening quietly and finalises the
  // module.
  const auto chosen = m_prompter.ChooseReader(entries);
  if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(entries.size())) {
    f->C_Finalize(nullptr);
    return false;
  }
  const ReaderEntry& e = entries[static_cast<std::size_t>(*chosen)];
  CK_TOKEN_INFO ti{};
  // The token info is read again for the chosen slot to take its flags for the session.
  if ((rv = f->C_GetTokenInfo(e.slot, &ti)) != CKR_OK) return fail(rv);
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  if ((rv = f->C_OpenSession(e.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h)) != CKR_OK)
    return fail(rv);
  m_slot = e.slot;
  m_session = h;
  m_reader = e.reader;
  // A protected authentication path marks the card as biometric; Refresh then disables the PIN and
  // PUK menus.
  m_biometric = (ti.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  // A PIN-pad reader takes the PIN itself: the module is given none.
  m_pinPad = IsPinPadReader(m_reader);
  m_title = Text(kProgramName) + " - " + QString::fromStdString(m_reader);
  // The watcher starts only after m_slot is set, because Watch copies m_slot when it begins.
  StartWatch();
  emit changed();
  if (m_biometric) m_prompter.Message(Text(kBiometricNoOperation), Text(kProgramName), Icon::Information);
  ShowCardInfo();
  return true;
}

bool PinManager::Close() { return DoClose(true, false); }

// With removed true the result of C_CloseAllSessions is ignored, so a vanished card always ends
// the opening; otherwise token-not-present and device-removed also count as closed, and any other
// close error keeps the session and returns false.
bool PinManager::DoClose(bool showErrors, bool removed) {
  if (!sessionOpen()) return true;
  CK_FUNCTION_LIST_PTR f = m_module.f();
  CK_RV rv = f->C_CloseAllSessions(m_slot);
  if (!removed && rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_DEVICE_REMOVED) {
    // The session stays open and watched.
    if (showErrors) ShowError(rv);
    return false;
  }
  // The watcher is stopped before the finalisation that ends its wait, so
  // that end is not taken for a removal; the module is finalised here only.
  m_stop = true;
  // The wake releases a watcher napping in Nap; one blocked in C_WaitForSlotEvent is released by
  // the C_Finalize that follows.
  m_napWake.notify_all();
  rv = f->C_Finalize(nullptr);
  StopWatch();
  // Raising the generation makes queued reports from this opening stale, as OnRemoved compares it.
  ++m_generation;
  m_session = CK_INVALID_HANDLE;
  m_biometric = m_pinPad = false;
  m_reader.clear();
  m_title = Text(kProgramName);
  SetText(Text(kNoSession));
  // The state is reset even when C_Finalize fails; only the return value and the optional message
  // show the failure.
  if (rv != CKR_OK && showErrors) ShowError(rv);
  return rv == CKR_OK;
}

// Must be called only when no watcher is joinable, because assigning to a joinable std::thread
// calls std::terminate; Open reaches it only when no session is open, and DoClose has joined the
// last watcher.
void PinManager::StartWatch() {
  m_stop = false;
  m_polling = false;
  // The thread keeps the generation of the opening it watches, for OnRemoved to compare.
  m_watcher = std::thread([this, g = m_generation] {
    try {
      Watch(g);
    } catch (...) {
      // The watch ends; the session stays usable.
    }
  });
}

void PinManager::StopWatch() {
  m_stop = true;
  m_napWake.notify_all();
  if (m_watcher.joinable()) m_watcher.join();
}

// Sleeps up to ms milliseconds but wakes at once when m_stop is set and notified; returns false
// when the watch should end.
bool PinManager::Nap(int ms) {
  std::unique_lock lock(m_napLock);
  m_napWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
  return !m_stop.load();
}

// Sorts the slot into present, gone or module finalised: a clear token flag or a slot, token or
// device error means gone, and any other error counts as present.
PinManager::SlotLook PinManager::SlotState(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot) {
  CK_SLOT_INFO si{};
  const CK_RV rv = f->C_GetSlotInfo(slot, &si);
  switch (rv) {
    case CKR_OK:
      return (si.flags & CKF_TOKEN_PRESENT) != 0 ? SlotLook::kPresent : SlotLook::kGone;
    case CKR_SLOT_ID_INVALID:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
      return SlotLook::kGone;
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return SlotLook::kFinalized;
    default:
      return SlotLook::kPresent;  // a passing fault says nothing about the card
  }
}

void PinManager::Watch(unsigned generation) {
  CK_FUNCTION_LIST_PTR f = m_module.f();
  const CK_SLOT_ID slot = m_slot;
  // report posts to the GUI thread with a queued call, so OnRemoved and the messages run there and
  // never on the watcher.
  auto report = [this, generation](bool removed) {
    QMetaObject::invokeMethod(
        this,
        [this, generation, removed] {
          if (removed) {
            OnRemoved(generation);
          } else if (generation == m_generation && sessionOpen()) {
            m_prompter.Message(Text(kErrorOccured), Text(kProgramName), Icon::Error);
          }
        },
        Qt::QueuedConnection);
  };
  auto look = [&] { return SlotState(f, slot); };
  bool errorShown = false;
  while (!m_stop.load()) {
    CK_SLOT_ID event = 0;
    // Once the module has answered not supported, polling stays on for the rest of this watch and
    // the wait is never called again; StartWatch turns it off for the next opening.
    const CK_RV rv = m_polling.load() ? CKR_FUNCTION_NOT_SUPPORTED : f->C_WaitForSlotEvent(0, &event, nullptr);
    // Checked right after the wait returns, so a wait ended by DoClose's finalisation is not
    // reported as a removal.
    if (m_stop.load()) return;
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
      // The module cannot wait for events: look at the slot now and then.
      m_polling = true;
      // A module finalised under the watcher ends the watch as a removal does
      // (the event path below does the same); other errors may pass.
      if (look() != SlotLook::kPresent) {
        if (!m_stop.load()) report(true);
        return;
      }
      if (!Nap(250)) return;
      continue;
    }
    // A module finalised while the watch was not stopping is treated as a removal.
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
      report(true);
      return;
    }
    if (rv != CKR_OK) {
      // Other wait errors are reported once; errorShown is cleared only by a later good event for
      // this slot.
      if (!errorShown) report(false);
      errorShown = true;
    } else if (event == slot) {
      errorShown = false;
      if (look() != SlotLook::kPresent) {
        if (!m_stop.load()) report(true);
        return;
      }
    }
    if (!Nap(500)) return;
  }
}

void PinManager::OnRemoved(unsigned generation) {
  // A report about an opening the user has closed since is stale.
  if (generation != m_generation || !sessionOpen()) return;
  // The card is gone: the opening ends whatever the module answers.
  DoClose(false, true);
  // Shown after DoClose, so the window already shows no session when the alert appears.
  m_prompter.Message(Text(kRemoved), Text(kAlert), Icon::Warning);
}

void PinManager::ShowCardInfo() {
  if (!sessionOpen()) return;
  CK_FUNCTION_LIST_PTR f = m_module.f();
  CK_TOKEN_INFO ti{};
  const CK_RV rv = f->C_GetTokenInfo(m_slot, &ti);
  if (rv != CKR_OK) {
    ShowError(rv);
    return;
  }
  // Up to 99 objects are counted with an empty template, which matches every object the session
  // can see; a failed search counts 0.
  CK_ULONG objects = 0;
  if (f->C_FindObjectsInit(m_session, nullptr, 0) == CKR_OK) {
    CK_OBJECT_HANDLE found[99];
    if (f->C_FindObjects(m_session, found, 99, &objects) != CKR_OK) objects = 0;
    f->C_FindObjectsFinal(m_session);
  }
  auto s = [](const CK_UTF8CHAR* p, std::size_t n) { return QString::fromStdString(FixedText(p, n)); };
  QStringList lines;
  lines << Text(kInfoTitle) << QString();
  lines << Text(kLabelLine) + " " + s(ti.label, sizeof ti.label);
  lines << Text(kManufacturerLine) + " " + s(ti.manufacturerID, sizeof ti.manufacturerID);
  lines << Text(kModelLine) + " " + s(ti.model, sizeof ti.model);
  lines << Text(kSerialLine) + " " + s(ti.serialNumber, sizeof ti.serialNumber);
  lines << Text(kMinPinLine) + " " + QString::number(static_cast<qulonglong>(ti.ulMinPinLen));
  lines << Text(kMaxPinLine) + " " + QString::number(static_cast<qulonglong>(ti.ulMaxPinLen));
  lines << Text(kTotalPublic) + Number(ti.ulTotalPublicMemory);
  lines << Text(kFreePublic) + " " + Number(ti.ulFreePublicMemory);
  lines << Text(kTotalPrivate) + " " + Number(ti.ulTotalPrivateMemory);
  lines << Text(kFreePrivate) + " " + Number(ti.ulFreePrivateMemory);
  lines << Text(kPublicObjects) + " " + QString::number(static_cast<qulonglong>(objects));
  SetText(lines.join("\n"));
}

CK_RV PinManager::Login(CK_USER_TYPE who, const vexa::SecureString& pin) {
  // An empty secret is passed as a null pointer with length 0, which is what a PIN-pad reader
  // gets, since VerifyPin and VerifyPuk skip the dialog there.
  CK_UTF8CHAR_PTR p = pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
  return m_module.f()->C_Login(m_session, who, p, static_cast<CK_ULONG>(pin.size()));
}

void PinManager::VerifyPin() {
  if (!sessionOpen()) return;
  vexa::SecureString pin;
  WipeOnExit wipe{pin};
  const unsigned opening = m_generation;
  // On a PIN-pad reader no dialog is shown and pin stays empty.
  if (!m_pinPad && !m_prompter.AskPin(PinDialog::kPinMode, pin)) return;
  // The card may have gone while the dialog was open: the removal has been
  // shown and the module finalised (what was typed is wiped on the way out).
  if (!StillOpen(opening)) return;
  // The biometric check runs only after the dialog; Refresh also disables this command for such
  // cards.
  if (m_biometric) {
    m_prompter.Message(Text(kBiometricNoVerify), Text(kPinManagement), Icon::Warning);
    return;
  }
  const CK_RV rv = Login(CKU_USER, pin);
  if (rv == CKR_OK) {
    m_prompter.Message(Text(kPinVerified), Text(kPinManagement), Icon::Information);
    // Logout is skipped when the opening ended while the message box was shown.
    if (StillOpen(opening)) m_module.f()->C_Logout(m_session);
  } else {
    ShowError(rv, Text(kPinManagement));
  }
}

void PinManager::VerifyPuk() {
  if (!sessionOpen()) return;
  vexa::SecureString puk;
  WipeOnExit wipe{puk};
  const unsigned opening = m_generation;
  if (!m_pinPad && !m_prompter.AskPin(PinDialog::kPukMode, puk)) return;
  // The card may have gone while the dialog was open: the removal has been
  // shown and the module finalised (what was typed is wiped on the way out).
  if (!StillOpen(opening)) return;
  const CK_RV rv = Login(CKU_SO, puk);
  if (rv == CKR_OK) {
    m_prompter.Message(Text(kPukVerified), Text(kPukManagement), Icon::Information);
    if (StillOpen(opening)) m_module.f()->C_Logout(m_session);
  } else if (rv == CKR_PIN_INCORRECT) {
    m_prompter.Message(Text(kWrongPuk), Text(kPukManagement), Icon::Error);
  } else if (rv == CKR_PIN_LOCKED) {
    m_prompter.Message(Text(kPukLocked), Text(kPinManagement), Icon::Error);
  } else {
    ShowError(rv, Text(kPukManagement));
  }
}

void PinManager::ChangePin() {
  if (!sessionOpen()) return;
  vexa::SecureString oldPin, newPin;
  WipeOnExit w1{oldPin}, w2{newPin};
  const unsigned opening = m_generation;
  // Unlike verifying, changing always asks for both values, even on a PIN-pad reader.
  if (!m_prompter.AskChange(ChangeDialog::kChangePin, oldPin, newPin)) return;
  // The card may have gone while the dialog was open: the removal has been
  // shown and the module finalised (what was typed is wiped on the way out).
  if (!StillOpen(opening)) return;
  CK_FUNCTION_LIST_PTR f = m_module.f();
  // The user logs in with the old PIN first, and C_SetPIN is then called in that logged-in session
  // with the old and new values.
  CK_RV rv = Login(CKU_USER, oldPin);
  if (rv != CKR_OK) {
    ShowError(rv, Text(kPinManagement));
    return;
  }
  rv = f->C_SetPIN(m_session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size(),
                   reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size());
  if (rv == CKR_OK) {
    m_prompter.Message(Text(kOperationSuccessful), Text(kPinManagement), Icon::Information);
  } else {
    ShowError(rv, Text(kPinManagement));
  }
  if (StillOpen(opening)) f->C_Logout(m_session);  // not on a finalised module
}

void PinManager::ChangePuk() {
  if (!sessionOpen()) return;
  vexa::SecureString oldPuk, newPuk;
  WipeOnExit w1{oldPuk}, w2{newPuk};
  const unsigned opening = m_generation;
  if (!m_prompter.AskChange(ChangeDialog::kChangePuk, oldPuk, newPuk)) return;
  // The card may have gone while the dialog was open: the removal has been
  // shown and the module finalised (what was typed is wiped on the way out).
  if (!StillOpen(opening)) return;
  CK_FUNCTION_LIST_PTR f = m_module.f();
  CK_RV rv = Login(CKU_SO, oldPuk);
  if (rv != CKR_OK) {
    ShowError(rv, Text(kPukManagement));
    return;
  }
  rv = f->C_SetPIN(m_session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPuk.data()), oldPuk.size(),
                   reinterpret_cast<CK_UTF8CHAR_PTR>(newPuk.data()), newPuk.size());
  if (rv == CKR_OK) {
    m_prompter.Message(Text(kOperationSuccessful), Text(kPukManagement), Icon::Information);
  } else {
    ShowError(rv, Text(kPukManagement));
  }
  if (StillOpen(opening)) f->C_Logout(m_session);  // not on a finalised module
}

void PinManager::InitPin() {
  if (!sessionOpen()) return;
  vexa::SecureString puk, newPin;
  WipeOnExit w1{puk}, w2{newPin};
  const unsigned opening = m_generation;
  if (!m_prompter.AskChange(ChangeDialog::kInitPin, puk, newPin)) return;
  // The card may have gone while the dialog was open: the removal has been
  // shown and the module finalised (what was typed is wiped on the way out).
  if (!StillOpen(opening)) return;
  CK_FUNCTION_LIST_PTR f = m_module.f();
  // Initialising needs a security-officer login with the PUK; C_InitPIN then sets the new user
  // PIN.
  const CK_RV rv = Login(CKU_SO, puk);
  if (rv == CKR_PIN_INCORRECT) {
    m_prompter.Message(Text(kWrongPuk), Text(kInitPin), Icon::Error);
  } else if (rv == CKR_PIN_LOCKED) {
    m_prompter.Message(Text(kPukLocked), Text(kInitPin), Icon::Error);
  } else if (rv != CKR_OK) {
    ShowError(rv, Text(kInitPin));
  } else {
    const CK_RV r2 = f->C_InitPIN(m_session, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size());
    if (r2 == CKR_OK) {
      m_prompter.Message(Text(kPinInitialized), Text(kInitPin), Icon::Information);
    } else {
      ShowError(r2, Text(kInitPin));
    }
  }
  if (StillOpen(opening)) f->C_Logout(m_session);  // not on a finalised module
}

void PinManager::ShowApiInfo() {
  // m_libDir, when set, wins; otherwise the module path's folder is used, and a path with no slash
  // such as "(in process)" or a bare library name falls back to VEXAPIN_LIBDIR.
  std::string libDir = m_libDir;
  if (libDir.empty()) {
    const std::string& p = m_module.path();
    const auto slash = p.rfind('/');
    libDir = slash == std::string::npos ? std::string(VEXAPIN_LIBDIR) : p.substr(0, slash);
  }
  std::string progDir;
  std::vector<BYTE> data;
  const int rc = RegReadValue(HKEY_LOCAL_MACHINE, VEXA_REG_KEY, "Path", data);
  if (rc == 0) {
    // Trailing NULs of the stored string are dropped.
    progDir.assign(data.begin(), data.end());
    while (!progDir.empty() && progDir.back() == '\0') progDir.pop_back();
  } else {
    // The system's text for a key that cannot be opened.
    CString text;
    CErrorMngr mngr;
    if (!mngr.GetErrorMessage(static_cast<unsigned long>(ENOENT), &text)) text = "ENOENT";
    // A missing Path only adds this message; the listing still runs with an empty program folder.
    m_prompter.Message(QString::fromStdString(text), Text(kProgramName), Icon::Error);
  }
  QStringList lines;
  lines << Text(kApiInfoTitle);
  bool missing = false;
  for (const auto& m : InstalledModules()) {
    const std::string dir = m.inProgramFolder ? progDir : libDir;
    std::optional<FileVersion> v;
    // An empty folder or an unreadable note leaves the version absent, shown as not available, and
    // adds the misplaced-modules hint at the end.
    if (!dir.empty()) v = ReadVersionNote(dir + "/" + m.fileName);
    if (!v) missing = true;
    lines << QString::fromStdString(m.fileName) + " version : " +
                 (v ? QString::fromStdString(v->Text()) : Text(kNotAvailable));
  }
  if (missing) lines << QString() << Text(kModulesMisplaced);
  SetText(lines.join("\n"));
}

// ---- the main window -------------------------------------------------------------

MainWindow::MainWindow(Pkcs11Module& module, QWidget* parent)
    : QMainWindow(parent), m_ownPrompter(std::make_unique<DialogPrompter>(this)), m_prompter(m_ownPrompter.get()) {
  // This constructor owns a DialogPrompter; the other uses the prompter it is given without owning
  // it.
  m_manager = new PinManager(module, *m_prompter, this);
  Build();
}

MainWindow::MainWindow(Pkcs11Module& module, Prompter& prompter, QWidget* parent)
    : QMainWindow(parent), m_prompter(&prompter) {
  m_manager = new PinManager(module, *m_prompter, this);
  Build();
}

MainWindow::~MainWindow() {
  delete m_manager;  // closes the session and stops the watcher before the window goes
  m_manager = nullptr;
}

// Linear search by command id; nullptr for an id Build never added, which Refresh would
// dereference, so every id it uses must be added there.
QAction* MainWindow::action(int commandId) const {
  for (const auto& [id, a] : m_actions)
    if (id == commandId) return a;
  return nullptr;
}

void MainWindow::Build() {
  setObjectName("dialog102");
  m_textArea = new QPlainTextEdit(this);
  m_textArea->setObjectName("text1003");
  m_textArea->setReadOnly(true);
  m_textArea->setLineWrapMode(QPlainTextEdit::NoWrap);
  setCentralWidget(m_textArea);
  // Each action is named cmd followed by its id, e.g. cmd5 for id 5, and is recorded in m_actions
  // for action().
  auto add = [this](QMenu* menu, int id, UINT text, auto slot) {
    QAction* a = menu->addAction(Text(text));
    a->setObjectName(QString("cmd%1").arg(id));
    // A command that fails unexpectedly shows a message and leaves the
    // program running.
    connect(a, &QAction::triggered, this, [this, slot] {
      try {
        slot();
      } catch (...) {
        try {
          m_prompter->Message(Text(kErrorOccured), Text(kProgramName), Icon::Error);
        } catch (...) {
        }
      }
    });
    m_actions.emplace_back(id, a);
  };
  QMenu* card = menuBar()->addMenu(Text(kMenuCard));
  add(card, kCmdOpen, kMenuOpen, [this] { m_manager->Open(); });
  add(card, kCmdClose, kMenuClose, [this] { m_manager->Close(); });
  add(card, kCmdInfo, kMenuInfo, [this] { m_manager->ShowCardInfo(); });
  card->addSeparator();
  add(card, kCmdExit, kMenuExit, [this] { close(); });
  m_pinMenu = menuBar()->addMenu(Text(kMenuPin));
  add(m_pinMenu, kCmdVerifyPin, kMenuVerify, [this] { m_manager->VerifyPin(); });
  add(m_pinMenu, kCmdChangePin, kMenuChange, [this] { m_manager->ChangePin(); });
  add(m_pinMenu, kCmdInitPin, kMenuInit, [this] { m_manager->InitPin(); });
  m_pukMenu = menuBar()->addMenu(Text(kMenuPuk));
  add(m_pukMenu, kCmdVerifyPuk, kMenuVerify, [this] { m_manager->VerifyPuk(); });
  add(m_pukMenu, kCmdChangePuk, kMenuChange, [this] { m_manager->ChangePuk(); });
  QMenu* help = menuBar()->addMenu(Text(kMenuHelp));
  add(help, kCmdAbout, kMenuAbout, [this] { About(); });
  add(help, kCmdApiInfo, kMenuApiInfo, [this] { m_manager->ShowApiInfo(); });
  // Connected before the first Refresh, so later manager changes redraw the title, text and menu
  // states.
  connect(m_manager, &PinManager::changed, this, &MainWindow::Refresh);
  resize(560, 380);
  Refresh();
}

void MainWindow::Refresh() {
  const bool open = m_manager->sessionOpen();
  setWindowTitle(m_manager->title());
  m_textArea->setPlainText(m_manager->text());
  action(kCmdOpen)->setEnabled(!open);
  action(kCmdClose)->setEnabled(open);
  action(kCmdInfo)->setEnabled(open);
  // Biometric cards keep the PIN and PUK menus disabled even with a session open.
  const bool pins = open && !m_manager->biometric();
  m_pinMenu->setEnabled(pins);
  m_pukMenu->setEnabled(pins);
  for (int id : {kCmdVerifyPin, kCmdChangePin, kCmdInitPin, kCmdVerifyPuk, kCmdChangePuk})
    action(id)->setEnabled(pins);
}

// A modal About box closed by its OK button or Escape.
void MainWindow::About() {
  QDialog d(this);
  d.setObjectName("dialog100");
  d.setWindowTitle(Text(kAboutTitle));
  auto* text = new QLabel(Text(kAboutVersion), &d);
  auto* ok = new QPushButton(Text(kOk), &d);
  auto* all = new QVBoxLayout(&d);
  all->addWidget(text);
  all->addWidget(ok);
  connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
  d.exec();
}

}  // namespace vexapin
