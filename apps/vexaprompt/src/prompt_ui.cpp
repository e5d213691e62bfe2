// The prompt program's dialogs and request loop.
#include "prompt_ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QScreen>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QHeaderView>
#include <QSocketNotifier>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <climits>

#include "vexa/enroll/enroll.h"
#include "vexa/platform/prompt_finger.h"
#include "vexa/platform/scope_wipe.h"
#include "vexa/platform/secure.h"
#include "vexa/platform/widebytes.h"

namespace vexaprompt {

using vexa::Language;
using vexa::PromptAnswer;
using vexa::PromptButtons;
namespace str = vexa::promptstr;
namespace fstr = vexa::fingerstr;
namespace wire = vexa::promptwire;

// Builds the QString from the loaded bytes with their explicit size, so the text is not cut at a
// zero byte; a missing entry shows as, for example, "[42]" rather than as a blank.
QString Text(UINT id, Language lang) {
  const auto t = vexa::LoadString(vexa::kPromptStringModule, id, lang);
  if (!t) return QStringLiteral("[%1]").arg(id);
  return QString::fromUtf8(t->data(), static_cast<qsizetype>(t->size()));
}

namespace {

// Passes the explicit size, so a std::string holding zero bytes converts whole.
QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Appends the UTF-8 form of text to out (a wiping string reserved by the caller
// when the text is a secret); unpaired surrogates become U+FFFD.
void AppendUtf8(const QString& text, vexa::SecureString& out) {
  // The length is taken once; the loop may step over two UTF-16 units in one pass when it joins a
  // surrogate pair.
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    char32_t cp = text.at(i).unicode();
    // A high surrogate followed by a low one is one code point. For example, D83D DE00 gives
    // U+1F600, and the extra ++i skips the low unit.
    if (QChar::isHighSurrogate(cp) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(static_cast<char16_t>(cp), text.at(i + 1).unicode());
      ++i;
    } else if (QChar::isSurrogate(cp)) {
      // Any other surrogate, such as a high one at the end or a low one on its own, is replaced.
      // This matches Utf8Length, which counts such a unit as 3 bytes.
      cp = 0xFFFD;
    }
    // Writes into the caller's reserved SecureString. Because TakeAnswer reserves enough for the
    // longest result, the buffer never reallocates and leaves no copy of the PIN behind.
    vexa::AppendUtf8(cp, out);
  }
}

// The number of UTF-8 bytes of text (the unit of the PIN's length limits).
std::size_t Utf8Length(const QString& text) {
  // Counts per UTF-16 unit: under 0x80 one byte, under 0x800 two, a surrogate pair four, anything
  // else (lone surrogates included) three. For example, "12€" gives 1+1+3 = 5 and "é" gives 2.
  std::size_t n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text.at(i).unicode();
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      n += 4;
      ++i;
    } else n += 3;
  }
  return n;
}

// Error maps to Qt's Critical. None, and any value outside the enum, fall through to NoIcon.
QMessageBox::Icon IconOf(vexa::PromptIcon icon) {
  switch (icon) {
    case vexa::PromptIcon::Information: return QMessageBox::Information;
    case vexa::PromptIcon::Warning: return QMessageBox::Warning;
    case vexa::PromptIcon::Error: return QMessageBox::Critical;
    case vexa::PromptIcon::Question: return QMessageBox::Question;
    case vexa::PromptIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

// The stay-on-top hint and application modality are set before show(), so the window appears with
// them. The raise and activate steps then ask the window system for focus.
void BringForward(QWidget& w, bool onTop) {
  if (onTop) {
    w.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    w.setWindowModality(Qt::ApplicationModal);
  }
  w.show();
  w.raise();
  w.activateWindow();
}

// Runs dialog modally; when the client closes its end (or writes out of turn)
// meanwhile, the dialog is closed and peerGone set.
int RunWatched(QDialog& dialog, int fd, bool& peerGone) {
  // The notifier fires when the fd becomes readable. That happens both on end of file (the client
  // closed) and on any byte sent while a dialog is up, and both end the dialog the same way.
  QSocketNotifier watch(static_cast<qintptr>(fd), QSocketNotifier::Read);
  QObject::connect(&watch, &QSocketNotifier::activated, &dialog, [&] {
    peerGone = true;
    // Disabled at once because the fd stays readable; otherwise every pass of the event loop would
    // fire the notifier again before exec() returns.
    watch.setEnabled(false);
    dialog.reject();
  });
  // exec() spins a nested event loop, which is where the notifier's activations are handled.
  // Callers read peerGone and the dialog's state rather than this return value.
  return dialog.exec();
}

}  // namespace

// A caption id wins over the literal caption, and an empty result falls back to the default
// caption. The extra text goes on its own line, and plain-text format keeps '<' in any text from
// being read as markup.
std::unique_ptr<QMessageBox> BuildMessageBox(const vexa::MessageBoxRequest& r, Language lang) {
  auto box = std::make_unique<QMessageBox>();
  QString caption = r.captionId != 0 ? Text(r.captionId, lang) : FromUtf8(r.caption);
  if (caption.isEmpty()) caption = Text(str::kDefaultCaption, lang);
  QString text = r.textId != 0 ? Text(r.textId, lang) : FromUtf8(r.text);
  if (!r.extra.empty()) text += QLatin1Char('\n') + FromUtf8(r.extra);
  box->setWindowTitle(caption);
  box->setText(text);
  box->setTextFormat(Qt::PlainText);
  box->setIcon(IconOf(r.icon));
  // Any buttons value other than RetryCancel or YesNo gets a single OK button. Each branch sets an
  // escape button, so Escape or the window's close button gives Cancel, No or OK.
  if (r.buttons == PromptButtons::RetryCancel) {
    QPushButton* retry = box->addButton(QMessageBox::Retry);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    retry->setText(Text(str::kButtonRetry, lang));
    cancel->setText(Text(str::kButtonCancel, lang));
    box->setDefaultButton(retry);
    box->setEscapeButton(cancel);
  } else if (r.buttons == PromptButtons::YesNo) {
    QPushButton* yes = box->addButton(QMessageBox::Yes);
    QPushButton* no = box->addButton(QMessageBox::No);
    yes->setText(Text(str::kButtonYes, lang));
    no->setText(Text(str::kButtonNo, lang));
    box->setDefaultButton(yes);
    box->setEscapeButton(no);
  } else {
    QPushButton* ok = box->addButton(QMessageBox::Ok);
    ok->setText(Text(str::kButtonOk, lang));
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
  }
  // Only the hint is set here; Serve also passes systemModal to BringForward, which adds
  // application modality.
  if (r.systemModal) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return box;
}

// Anything other than the Retry or Yes button counts as the negative answer, including a null
// clicked button. An OK box always answers Ok.
PromptAnswer AnswerOf(QMessageBox& box, PromptButtons buttons) {
  QAbstractButton* clicked = box.clickedButton();
  switch (buttons) {
    case PromptButtons::RetryCancel:
      return clicked != nullptr && clicked == box.button(QMessageBox::Retry) ? PromptAnswer::Retry
                                                                             : PromptAnswer::Cancel;
    case PromptButtons::YesNo:
      return clicked != nullptr && clicked == box.button(QMessageBox::Yes) ? PromptAnswer::Yes : PromptAnswer::No;
    case PromptButtons::Ok: break;
  }
  return PromptAnswer::Ok;
}

// The request is copied into m_request because UpdateOk and TakeAnswer read its length limits
// later, after the caller's request may be gone.
PinDialog::PinDialog(const vexa::PinRequest& r, Language lang, QWidget* parent)
    : QDialog(parent), m_request(r), m_lang(lang) {
  setMinimumWidth(320);
  auto* layout = new QVBoxLayout(this);
  m_info = new QLabel(FromUtf8(r.info), this);
  m_info->setWordWrap(true);
  m_info->setTextFormat(Qt::PlainText);
  layout->addWidget(m_info);
  if (r.pinPad) {
    auto* hint = new QLabel(Text(str::kPinPadHint, lang), this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
  } else {
    layout->addWidget(new QLabel(Text(r.labelId, lang), this));
    m_pin = new QLineEdit(this);
    m_pin->setEchoMode(QLineEdit::Password);
    // setMaxLength counts UTF-16 units, while the limits are in UTF-8 bytes. UpdateOk checks the
    // bytes: with maxLen 8, eight "é" fit in the field but make 16 bytes, so OK stays disabled.
    m_pin->setMaxLength(r.maxLen);
    // No context menu, and no input-method composition, for the field that holds the secret.
    m_pin->setContextMenuPolicy(Qt::NoContextMenu);
    m_pin->setAttribute(Qt::WA_InputMethodEnabled, false);
    layout->addWidget(m_pin);
    // The hint is shown only when the limits differ from the defaults (a minimum above 1 or a
    // maximum under kPromptMaxPin). A minimum of 0 is shown as 1; for min 5 and max 8 the hint
    // gets 5 and 8.
    if (r.minLen > 1 || r.maxLen < vexa::kPromptMaxPin) {
      auto* limits = new QLabel(Text(str::kPinLengthHint, lang).arg(std::max<int>(r.minLen, 1)).arg(r.maxLen), this);
      layout->addWidget(limits);
    }
    // Each edit recomputes whether OK may be pressed.
    connect(m_pin, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
  }
  m_unblock = new QCheckBox(Text(str::kUnblockCheckBox, lang), this);
  m_unblock->setEnabled(r.unblockEnabled);
  m_unblock->setChecked(r.unblockChecked);
  layout->addWidget(m_unblock);
  // Connected after setChecked, so a request that starts with unblock checked gets no notice at
  // construction; UpdateTitle below still picks up the state.
  connect(m_unblock, &QCheckBox::toggled, this, [this](bool on) { UnblockToggled(on); });

  auto* buttons = new QDialogButtonBox(this);
  m_ok = buttons->addButton(QDialogButtonBox::Ok);
  m_ok->setText(Text(str::kButtonOk, lang));
  // As the default button, OK is pressed by Enter, but only while UpdateOk keeps it enabled.
  m_ok->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel)->setText(Text(str::kButtonCancel, lang));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // UpdateTitle reads m_unblock, so it has to run after the check box exists. UpdateOk sets OK's
  // initial state from the empty field.
  UpdateTitle();
  UpdateOk();
  if (m_pin != nullptr) m_pin->setFocus();
}

// Wipes the field even when TakeAnswer was never called.
PinDialog::~PinDialog() { WipeField(); }

void PinDialog::UpdateTitle() {
  const QString insert = Text(m_request.titleId, m_lang);
  // With unblock checked, "PUK" replaces the request's PIN name. For example, "Insert" with "PIN"
  // gives "Insert PIN", and with the box checked it gives "Insert PUK"; an empty name leaves just
  // the title text.
  const QString what = m_unblock != nullptr && m_unblock->isChecked() ? QStringLiteral("PUK") : FromUtf8(m_request.pinName);
  setWindowTitle(what.isEmpty() ? insert : insert + QLatin1Char(' ') + what);
}

void PinDialog::UpdateOk() {
  // With a PIN pad there is no field to check, so OK is always enabled.
  if (m_pin == nullptr) {
    m_ok->setEnabled(true);
    return;
  }
  const std::size_t n = Utf8Length(m_pin->text());
  // The byte count must lie in [max(minLen,1), maxLen]. With min 5 and max 8, "1234" (4 bytes)
  // disables OK and "12345678" enables it, and an empty field never does.
  m_ok->setEnabled(n >= std::max<std::size_t>(m_request.minLen, 1) && n <= m_request.maxLen);
}

void PinDialog::UnblockToggled(bool checked) {
  UpdateTitle();
  // Unticking only restores the title; the notice appears only on ticking.
  if (!checked) return;
  // Tells that the PUK is expected now; not modal to the PIN dialog's answer.
  auto* notice = new QMessageBox(QMessageBox::Information, Text(str::kProductCaption, m_lang),
                                 Text(str::kUnblockSelected, m_lang), QMessageBox::Ok, this);
  notice->button(QMessageBox::Ok)->setText(Text(str::kButtonOk, m_lang));
  // The notice deletes itself on close. As a child of the dialog, it also goes with the dialog.
  // open() does not block, so this slot returns at once.
  notice->setAttribute(Qt::WA_DeleteOnClose);
  // The object name lets the notice be found with findChild.
  notice->setObjectName(QStringLiteral("unblockNotice"));
  notice->open();
}

void PinDialog::WipeField() {
  if (m_pin == nullptr) return;
  // The copy shares the field's implicitly shared buffer, so writing through const_cast overwrites
  // the characters the field holds.
  const QString text = m_pin->text();  // shares the field's buffer: wiping it wipes the field's text
  // Wipes size × 2 bytes, for example 16 bytes for an 8-character PIN.
  if (!text.isEmpty()) vexa::SecureWipe(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  m_pin->setText(QString());  // also drops the field's edit history
}

void PinDialog::TakeAnswer(vexa::PinAnswer& out) {
  // Clears anything already in out, so a reused answer never carries an earlier PIN.
  out.Wipe();
  // The unblock choice is reported whether the dialog was accepted or not.
  out.unblock = m_unblock->isChecked();
  // Only an accepted dialog counts as entered. With a PIN pad this gives entered with an empty
  // pin.
  out.entered = result() == QDialog::Accepted;
  if (out.entered && m_pin != nullptr) {
    const QString text = m_pin->text();
    // Four bytes per UTF-16 unit bounds the result: a single unit needs at most 3 bytes and a pair
    // of units needs 4.
    out.pin.reserve(static_cast<std::size_t>(text.size()) * 4);  // no growth: no stray copies
    AppendUtf8(text, out.pin);
    // Rechecks the byte length, because the field's own limit counts characters. An out-of-range
    // PIN is wiped and reported as not entered.
    if (out.pin.size() < std::max<std::size_t>(m_request.minLen, 1) || out.pin.size() > m_request.maxLen) {
      out.Wipe();
      out.entered = false;
    }
  }
  // Runs on every path, cancelled or not, so the field never keeps the text.
  WipeField();
}

ReaderDialog::ReaderDialog(const vexa::ReaderRequest& r, Language lang, QWidget* parent) : QDialog(parent) {
  setMinimumWidth(380);
  QString title = FromUtf8(r.title);
  if (title.isEmpty()) title = Text(str::kDefaultCaption, lang);
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  m_text = new QLabel(Text(r.textId, lang), this);
  m_text->setWordWrap(true);
  m_text->setTextFormat(Qt::PlainText);
  layout->addWidget(m_text);

  m_list = new QTreeWidget(this);
  m_list->setObjectName(QStringLiteral("readers"));
  m_list->setColumnCount(2);
  // The second column, for the card state, has no header text.
  m_list->setHeaderLabels({Text(str::kReadersColumn, lang), QString()});
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->header()->setStretchLastSection(false);
  m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  QTreeWidgetItem* first = nullptr;
  for (const vexa::ReaderChoice& c : r.readers) {
    auto* item = new QTreeWidgetItem(m_list);
    item->setText(0, FromUtf8(c.name));
    item->setText(1, Text(c.cardPresent ? str::kCardInReader : str::kNoCardInReader, lang));
    // Stores the name's raw bytes, so Chosen returns exactly the client's name even when it is not
    // valid UTF-8 and would change in a QString round trip.
    item->setData(0, Qt::UserRole, QByteArray(c.name.data(), static_cast<qsizetype>(c.name.size())));
    // Readers without a card show their state in the palette's disabled text colour.
    if (!c.cardPresent) item->setForeground(1, palette().brush(QPalette::Disabled, QPalette::Text));
    if (first == nullptr && c.cardPresent) first = item;
  }
  layout->addWidget(m_list);

  auto* buttons = new QDialogButtonBox(this);
  m_select = buttons->addButton(Text(str::kButtonSelect, lang), QDialogButtonBox::AcceptRole);
  m_select->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel)->setText(Text(str::kButtonCancel, lang));
  // Select and Enter accept only while a reader is selected; with nothing selected they do
  // nothing.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (!m_list->selectedItems().isEmpty()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateSelect(); });
  // A double-click makes that reader current and accepts in one step, so Chosen returns it.
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item != nullptr) {
      m_list->setCurrentItem(item);
      accept();
    }
  });
  // In single-selection mode, making the first card reader current also selects it. UpdateSelect
  // then brings Select's enabled state in line.
  if (first != nullptr) m_list->setCurrentItem(first);
  UpdateSelect();
  m_list->setFocus();
}

void ReaderDialog::UpdateSelect() { m_select->setEnabled(!m_list->selectedItems().isEmpty()); }

// Returns the bytes stored under Qt::UserRole rather than the shown text. The result is empty when
// the dialog was rejected or nothing is selected.
std::string ReaderDialog::Chosen() const {
  if (result() != QDialog::Accepted) return {};
  const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
  if (selected.isEmpty()) return {};
  const QByteArray name = selected.front()->data(0, Qt::UserRole).toByteArray();
  return std::string(name.constData(), static_cast<std::size_t>(name.size()));
}

VerifyFingerDialog::VerifyFingerDialog(int defaultFinger, const QString& text, Language lang, QWidget* parent)
    : QDialog(parent), m_lang(lang), m_chosen(defaultFinger == 0 ? 0 : 1) {
  setWindowTitle(Text(fstr::kVerifyFinger, lang));
  setMinimumWidth(360);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* layout = new QVBoxLayout(this);
  m_text = new QLineEdit(text, this);
  m_text->setReadOnly(true);
  m_text->setObjectName(QStringLiteral("fingerText"));
  m_text->setCursorPosition(0);
  layout->addWidget(m_text);

  m_finger = new QComboBox(this);
  m_finger->setObjectName(QStringLiteral("fingerChoice"));
  if (m_chosen == 0) {
    m_finger->addItem(Text(fstr::kFirstDefault, lang));
    m_finger->addItem(Text(fstr::kSecond, lang));
  } else {
    m_finger->addItem(Text(fstr::kFirst, lang));
    m_finger->addItem(Text(fstr::kSecondDefault, lang));
  }
  // The current index is set before the change handler is connected, so construction emits no
  // fingerChosen.
  m_finger->setCurrentIndex(m_chosen);
  layout->addWidget(m_finger);

  m_group = new QGroupBox(Text(fstr::kVerificationStatus, lang), this);
  auto* groupLayout = new QVBoxLayout(m_group);
  m_status = new QLabel(m_group);
  m_status->setObjectName(QStringLiteral("fingerStatus"));
  m_status->setTextFormat(Qt::PlainText);
  m_status->setWordWrap(true);
  // Keeps room for two lines, so a longer status does not make the dialog grow.
  m_status->setMinimumHeight(m_status->fontMetrics().height() * 2);
  groupLayout->addWidget(m_status);
  layout->addWidget(m_group);

  auto* buttons = new QDialogButtonBox(this);
  m_ok = buttons->addButton(QDialogButtonBox::Ok);
  m_ok->setText(Text(str::kButtonOk, lang));
  // Only the rejected signal is connected below, so OK never closes the dialog and Cancel is the
  // default Enter action.
  m_ok->setEnabled(false);
  m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
  m_cancel->setText(Text(str::kButtonCancel, lang));
  m_cancel->setDefault(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  m_finger->setFocus();  // the keys choose the finger; Escape cancels
  // Only a change to the other finger is news (the entry already chosen is not).
  connect(m_finger, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Ignores an index outside 0..1 (such as -1) and the entry already chosen. Starting at 0,
    // choosing 0, then 1, then 0 emits 1 and then 0.
    if (index < 0 || index > 1 || index == m_chosen) return;
    m_chosen = index;
    emit fingerChosen(index);
  });
}

void VerifyFingerDialog::SetStatus(UINT textId, const QString& text) {
  // A nonzero id wins; the text is used only for id 0.
  m_status->setText(textId != 0 ? Text(textId, m_lang) : text);
}

void VerifyFingerDialog::CloseQuietly() {
  // Setting m_quiet before the base reject() means neither this close nor any later reject() emits
  // cancelled.
  m_quiet = true;
  QDialog::reject();
}

void VerifyFingerDialog::reject() {
  // The first reject() emits cancelled and sets m_quiet; Cancel, Escape and the close button all
  // end up here.
  if (!m_quiet) {
    m_quiet = true;  // one cancel, however the window goes
    emit cancelled();
  }
  QDialog::reject();
}

QPoint VerifyFingerDialog::PlaceOn(const QRect& screen) const {
  // Takes the larger of the frame size and the size hint, since the frame may not be laid out
  // before the first show.
  const QSize size = frameGeometry().size().expandedTo(sizeHint());
  // Centred across, with one third of the spare height above. For a screen at (100,50) of 1200×900
  // and a 400×300 dialog this gives (500,250); a dialog taller than the screen starts at the
  // screen's top.
  return QPoint(screen.x() + (screen.width() - size.width()) / 2,
                screen.y() + std::max(0, (screen.height() - size.height()) / 3));
}

void VerifyFingerDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Moved after the base showEvent, within the available geometry of the screen the dialog is on.
  if (QScreen* screen = this->screen(); screen != nullptr) move(PlaceOn(screen->availableGeometry()));
}

void RunEnrolment(std::uint64_t hCard, wire::EnrolAnswerFrame& out) {
  // Swapping with empty buffers drops any earlier records together with their storage.
  vexa::SecureBytes().swap(out.reference);
  vexa::SecureBytes().swap(out.propData);
  unsigned char* reference = nullptr;
  unsigned char* prop = nullptr;
  unsigned long referenceLen = 0, propLen = 0;
  // A handle that does not fit an unsigned long is not passed to EnrollEx; the result is set to 5
  // without calling it.
  const long rc = hCard > ULONG_MAX ? 5 : EnrollEx(static_cast<unsigned long>(hCard), &reference, &referenceLen, &prop, &propLen);
  out.result = static_cast<std::uint32_t>(rc);
  if (rc == 0) {
    // A success is only passed on when both records are present, non-empty and within kMaxRecord;
    // otherwise the result becomes 2 and out stays empty.
    if (reference == nullptr || prop == nullptr || referenceLen == 0 || propLen == 0 ||
        referenceLen > wire::kMaxRecord || propLen > wire::kMaxRecord) {
      out.result = 2;  // nothing the client can take
    } else {
      out.reference.assign(reference, reference + referenceLen);  // one allocation each: no stray copies
      out.propData.assign(prop, prop + propLen);
    }
  }
  // Both buffers are handed back to EnrollFree on every path, including failures.
  EnrollFree(reference, referenceLen);
  EnrollFree(prop, propLen);
}

namespace {

// Runs the verification dialog of an open request until the client takes it
// down, the person cancels or the client goes. Returns -1 to go on serving, or
// the program's exit code.
int RunFingerDialog(int fd, int defaultFinger, const std::string& text, Language lang) {
  VerifyFingerDialog dialog(defaultFinger, FromUtf8(text), lang);
  // -1 means serving goes on. Any value of 0 or more is the program's exit code, and the first one
  // set is kept.
  int exitCode = -1;
  auto send = [&](const wire::FingerEventFrame& e) {
    // Only the first failed write sets the code and closes the dialog; a later failure leaves the
    // code as it is.
    if (!wire::WriteFrame(fd, wire::EncodeFingerEvent(e)) && exitCode < 0) {
      exitCode = 0;  // the client is gone
      dialog.CloseQuietly();
    }
  };
  QObject::connect(&dialog, &VerifyFingerDialog::fingerChosen, &dialog,
                   [&](int finger) { send({wire::FingerEventKind::FingerChanged, finger}); });
  // A cancel goes out as a Cancel event with finger 0. After it the dialog is closed, and Serve
  // handles the client's late statuses and close.
  QObject::connect(&dialog, &VerifyFingerDialog::cancelled, &dialog,
                   [&] { send({wire::FingerEventKind::Cancel, 0}); });
  QSocketNotifier watch(static_cast<qintptr>(fd), QSocketNotifier::Read);
  QObject::connect(&watch, &QSocketNotifier::activated, &dialog, [&] {
    vexa::SecureBytes body;
    // With a wait limit rather than the loop's unbounded -1, a partial frame cannot hold the
    // dialog indefinitely.
    const auto rr = wire::ReadFrame(fd, body, 2000);
    wire::FingerStatusFrame status;
    // A status frame only updates the label; the notifier stays on for the next one.
    if (rr == wire::ReadResult::Ok && wire::DecodeFingerStatus(body, status)) {
      dialog.SetStatus(status.textId, FromUtf8(status.text));
      return;
    }
    // Disabled before the close, so no further activation runs on the same readable fd.
    watch.setEnabled(false);
    if (rr == wire::ReadResult::Ok && wire::DecodeFingerClose(body)) {
      dialog.CloseQuietly();  // serving goes on
    } else {
      // End of file exits with 0. A timeout, a read error or any frame other than a status or
      // close exits with 2.
      exitCode = rr == wire::ReadResult::Closed ? 0 : 2;  // the client went, or spoke nonsense
      dialog.CloseQuietly();
    }
  });
  BringForward(dialog, true);
  // The opened acknowledgement goes out only once the dialog is shown. If it cannot be written,
  // the program ends with 0 and the dialog never runs.
  if (!wire::WriteFrame(fd, wire::EncodeFingerOpened())) return 0;
  dialog.exec();
  return exitCode;
}

}  // namespace

int Serve(int fd, Language lang) {
  for (;;) {
    vexa::SecureBytes body;
    // Waits without a limit for the next request.
    const auto rr = wire::ReadFrame(fd, body, -1);
    if (rr == wire::ReadResult::Closed) return 0;
    // Any read result other than a frame or a close is fatal.
    if (rr != wire::ReadResult::Ok) return 2;
    bool peerGone = false;
    vexa::SecureBytes reply;
    if (body[0] == wire::kBoxRequest) {
      vexa::MessageBoxRequest r;
      if (!wire::DecodeBoxRequest(body, r)) return 2;
      auto box = BuildMessageBox(r, lang);
      // Message boxes stay on top only when the request asks for it; the other dialogs always do.
      BringForward(*box, r.systemModal);
      RunWatched(*box, fd, peerGone);
      // When the client left, no answer is written.
      if (peerGone) return 0;
      reply = wire::EncodeBoxAnswer(AnswerOf(*box, r.buttons));
    } else if (body[0] == wire::kPinRequest) {
      vexa::PinRequest r;
      if (!wire::DecodePinRequest(body, r)) return 2;
      PinDialog dialog(r, lang);
      BringForward(dialog, true);
      RunWatched(dialog, fd, peerGone);
      vexa::PinAnswer answer;
      // TakeAnswer runs before the peerGone check, so the PIN leaves the field on every path.
      dialog.TakeAnswer(answer);
      if (peerGone) return 0;
      reply = wire::EncodePinAnswer(answer);
    } else if (body[0] == wire::kReaderRequest) {
      vexa::ReaderRequest r;
      if (!wire::DecodeReaderRequest(body, r)) return 2;
      ReaderDialog dialog(r, lang);
      BringForward(dialog, true);
      RunWatched(dialog, fd, peerGone);
      if (peerGone) return 0;
      reply = wire::EncodeReaderAnswer(dialog.Chosen());
    } else if (body[0] == wire::kFingerOpen) {
      int defaultFinger = 0;
      std::string text;
      if (!wire::DecodeFingerOpen(body, defaultFinger, text)) return 2;
      if (const int code = RunFingerDialog(fd, defaultFinger, text, lang); code >= 0) return code;
      // RunFingerDialog's -1 means the client closed the dialog or the person cancelled; the
      // events already sent were the replies.
      continue;  // no answer: the opening was acknowledged
    } else if (body[0] == wire::kFingerStatus || body[0] == wire::kFingerClose) {
      // The dialog was cancelled already: the client's late statuses and its
      // close need no window.
      wire::FingerStatusFrame status;
      // Either a status or a close is accepted here; anything that decodes as neither ends the
      // program.
      if (!wire::DecodeFingerStatus(body, status) && !wire::DecodeFingerClose(body)) return 2;
      continue;
    } else if (body[0] == wire::kEnrolRequest) {
      std::uint64_t hCard = 0;
      if (!wire::DecodeEnrolRequest(body, hCard)) return 2;
      wire::EnrolAnswerFrame answer;  // the records: wiped when it goes
      // Shows no dialog of its own and is not watched for the client going.
      RunEnrolment(hCard, answer);
      reply = wire::EncodeEnrolAnswer(answer);
    } else {
      return 2;
    }
    // A failed write means the client is gone, which counts as a clean end.
    if (!wire::WriteFrame(fd, reply)) return 0;  // the client is gone
  }
}

}  // namespace vexaprompt
