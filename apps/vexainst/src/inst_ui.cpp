/*
 * Qt windows of the installer. CStatusWnd is a borderless, always-on-top tool window with one
 * label. QtInstallUi carries out an installation's callbacks: status text goes to that window, and
 * questions and messages go to modal message boxes labelled from the string table. CVexainstDlg
 * builds the main dialog; its Start button runs RunInstallation interactively through a
 * QtInstallUi over the dialog and its status window. RunMainDialog, RunSilent and RunShowCert are
 * the program's three entry points.
 */
#include "inst_ui.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "vexa/certview/certview.h"
#include "vexa/vexamodule/certificates.h"

namespace vexainst {
namespace {

// The explicit length means no terminator is needed and embedded NUL bytes are kept.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString QText(UINT id) { return Q(Text(id)); }

QMessageBox::Icon BoxIcon(Icon icon) {
  switch (icon) {
    case Icon::Information:
      return QMessageBox::Information;
    case Icon::Warning:
      return QMessageBox::Warning;
    case Icon::Error:
      return QMessageBox::Critical;
    case Icon::Question:
      return QMessageBox::Question;
  }
  // Reached only for a value outside the four Icon cases, which then gets no icon.
  return QMessageBox::NoIcon;
}

// Lets the status window paint before the card work blocks the thread.
void Flush() {
  // User input is held back, so no click is handled while the status window is brought up; only
  // pending non-input events run.
  for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

// ---- the status window ------------------------------------------------------------

CStatusWnd::CStatusWnd(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(kStatusName);
  // The window appears without taking focus from the dialog.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  auto* layout = new QVBoxLayout(this);
  m_text = new QLabel(this);
  m_text->setObjectName("status_text");
  m_text->setAlignment(Qt::AlignCenter);
  // Plain text, so the status string is never read as rich text; word wrap keeps long texts inside
  // the fixed 360×70 size.
  m_text->setTextFormat(Qt::PlainText);
  m_text->setWordWrap(true);
  layout->addWidget(m_text);
  setFixedSize(360, 70);
}

void CStatusWnd::SetText(const QString& text) { m_text->setText(text); }
QString CStatusWnd::Text() const { return m_text->text(); }

// ---- the boxes of an installation ---------------------------------------------------

void QtInstallUi::ShowStatus(const std::string& text) {
  // A silent run passes no status window, so nothing is shown and nothing is flushed.
  if (m_status == nullptr) return;
  m_status->SetText(Q(text));
  // Centred on the screen, as a borderless pop-up has no place of its own.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // For example, an available area of 1920×1040 at the origin has centre (959,519); minus
    // (180,35) this puts the window at (779,484).
    m_status->move(area.center() - QPoint(m_status->width() / 2, m_status->height() / 2));
  }
  m_status->show();
  m_status->raise();
  // The window must paint now, because the card work that follows blocks the thread.
  Flush();
}

void QtInstallUi::HideStatus() {
  if (m_status != nullptr) m_status->hide();
}

bool QtInstallUi::Ask(const std::string& text) {
  // With a null parent, as in a silent run, the box is a top-level window.
  QMessageBox box(QMessageBox::Question, QText(IDS_TITLE), Q(text), QMessageBox::Yes | QMessageBox::No, m_parent);
  box.setObjectName(kBoxName);
  box.setTextFormat(Qt::PlainText);  // a container name from the card is text, never markup
  // Enter answers Yes.
  box.setDefaultButton(QMessageBox::Yes);
  box.button(QMessageBox::Yes)->setText(QText(IDS_YES));
  box.button(QMessageBox::No)->setText(QText(IDS_NO));
  // Any way of closing other than Yes counts as No.
  return box.exec() == QMessageBox::Yes;
}

void QtInstallUi::Message(const std::string& text, Icon icon) {
  QMessageBox box(BoxIcon(icon), QText(IDS_TITLE), Q(text), QMessageBox::Ok, m_parent);
  box.setObjectName(kBoxName);
  box.setTextFormat(Qt::PlainText);
  box.button(QMessageBox::Ok)->setText(QText(IDS_OK));
  box.exec();
}

// ---- the main dialog ------------------------------------------------------------------

QPixmap CardPicture(int width, int height) {
  // Every size is a fraction of width and height. For 200×126, the card is 192×118 at (4,4) with
  // corner radius 10.08, and the chip is 38.4×35.4 at (27.04,41.76).
  QPixmap pm(width, height);
  pm.fill(Qt::white);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card(4, 4, width - 8, height - 8);
  QLinearGradient body(card.topLeft(), card.bottomRight());
  body.setColorAt(0, QColor(0x2a, 0x5d, 0xa8));
  body.setColorAt(1, QColor(0x16, 0x35, 0x66));
  p.setPen(QPen(QColor(0x10, 0x25, 0x48), 1.5));
  p.setBrush(body);
  p.drawRoundedRect(card, height * 0.08, height * 0.08);
  // The chip: gold contacts with their separating lines.
  const QRectF chip(card.left() + card.width() * 0.12, card.top() + card.height() * 0.32, card.width() * 0.2,
                    card.height() * 0.3);
  QLinearGradient gold(chip.topLeft(), chip.bottomRight());
  gold.setColorAt(0, QColor(0xf4, 0xd6, 0x7a));
  gold.setColorAt(1, QColor(0xc8, 0x9b, 0x2c));
  p.setBrush(gold);
  p.setPen(QPen(QColor(0x8a, 0x6a, 0x1a), 1));
  p.drawRoundedRect(chip, 4, 4);
  // One vertical line and two horizontal lines split the chip into six contacts.
  p.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
  for (double f : {1.0 / 3, 2.0 / 3})
    p.drawLine(QPointF(chip.left(), chip.top() + chip.height() * f), QPointF(chip.right(), chip.top() + chip.height() * f));
  // A certificate ribbon at the right.
  const QPointF seal(card.left() + card.width() * 0.75, card.top() + card.height() * 0.45);
  // The ribbon is drawn before the disc, so the disc covers its top edge.
  const double r = card.height() * 0.16;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd2, 0x3b, 0x3b));
  QPainterPath ribbon;
  ribbon.moveTo(seal + QPointF(-r * 0.6, 0));
  ribbon.lineTo(seal + QPointF(-r * 0.9, r * 2.0));
  ribbon.lineTo(seal + QPointF(-r * 0.3, r * 1.6));
  ribbon.lineTo(seal + QPointF(0, r * 2.1));
  ribbon.lineTo(seal + QPointF(r * 0.3, r * 1.6));
  ribbon.lineTo(seal + QPointF(r * 0.9, r * 2.0));
  ribbon.lineTo(seal + QPointF(r * 0.6, 0));
  p.drawPath(ribbon);
  p.setBrush(QColor(0xf2, 0xc1, 0x3b));
  p.drawEllipse(seal, r, r);
  // Lines of text on the card.
  p.setBrush(QColor(255, 255, 255, 170));
  // Three bars at 50%, 40% and 30% of the card width.
  for (int i = 0; i < 3; ++i)
    p.drawRoundedRect(QRectF(card.left() + card.width() * 0.12, card.top() + card.height() * (0.72 + i * 0.08),
                             card.width() * (0.5 - i * 0.1), card.height() * 0.035),
                      2, 2);
  return pm;
}

CVexainstDlg::CVexainstDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(kMainDialogName);
  setWindowTitle(QText(IDS_TITLE));
  setWindowIcon(QIcon(CardPicture(64, 42)));
  // A white background for the dialog and its controls.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  pal.setColor(QPalette::Base, Qt::white);
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  // The widgets are children of the dialog or the frame, so Qt deletes them with the dialog.
  auto* frame = new QGroupBox(QText(IDD_MAIN_CAPTION), this);
  frame->setObjectName("caption");
  auto* inner = new QHBoxLayout(frame);
  auto* picture = new QLabel(frame);
  picture->setObjectName("picture");
  picture->setPixmap(CardPicture(200, 126));
  inner->addWidget(picture);
  auto* buttons = new QVBoxLayout;
  m_start = new QPushButton(QText(IDS_BUTTON_START), frame);
  m_start->setObjectName("start");
  m_exit = new QPushButton(QText(IDS_BUTTON_EXIT), frame);
  m_exit->setObjectName("exit");
  m_start->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(m_start);
  buttons->addWidget(m_exit);
  buttons->addStretch();
  inner->addLayout(buttons);
  outer->addWidget(frame);

  // The status window starts hidden; only ShowStatus shows it.
  m_status = new CStatusWnd(this);
  m_status->hide();
  connect(m_start, &QPushButton::clicked, this, &CVexainstDlg::OnStart);
  connect(m_exit, &QPushButton::clicked, this, &QDialog::reject);
}

bool CVexainstDlg::Initialise() {
  // The error box is shown over the dialog with no status window.
  if (!ProviderRegistered()) {
    QtInstallUi(this, nullptr).Message(Text(IDS_CSP_NOT_INSTALLED), Icon::Error);
    return false;
  }
  return true;
}

void CVexainstDlg::OnStart() {
  // Start stays disabled for the whole run and is enabled again after success or an exception.
  m_start->setEnabled(false);
  QtInstallUi ui(this, m_status);
  try {
    m_lastRun = RunInstallation(ui, true);
  } catch (...) {
    // Nothing may escape into the event loop: the run counts as failed.
    ui.HideStatus();
    // A failed result with empty text and status E_FAIL.
    m_lastRun = RunResult{Outcome::Failed, std::string(), static_cast<long>(E_FAIL)};
  }
  m_start->setEnabled(true);
}

// ---- the program's ways ------------------------------------------------------------------

int RunMainDialog() {
  CVexainstDlg dlg;
  // An unregistered provider ends here with exit code 0, the same as a normal close.
  if (!dlg.Initialise()) return 0;
  dlg.exec();
  return 0;
}

int RunSilent() {
  QtInstallUi ui(nullptr, nullptr);
  const RunResult r = RunInstallation(ui, false);
  // A silent run succeeds only on Complete or Empty; every other outcome gives 1.
  return r.outcome == Outcome::Complete || r.outcome == Outcome::Empty ? 0 : 1;
}

int RunShowCert() {
  CCertificatesListList list;
  // The return value is ignored: the list holds whatever could be read.
  GetAllCertContext(list);  // what could be read is listed
  {
    // The block ends the dialog while the contexts it was given still exist; the list is cleared
    // only afterwards.
    CShowCertList dlg;
    for (const auto& item : list) dlg.AddCertificate(item);
    dlg.DoModal();
  }
  list.clear();  // the items release their contexts
  return 0;
}

}  // namespace vexainst
