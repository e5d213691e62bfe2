// The certificate viewer: one certificate field by field.
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "cert_read.h"
#include "dialog_util.h"
#include "icons.h"
#include "texts.h"
#include "vexa/certdata/certdata.h"
#include "vexa/certview/certview.h"

using namespace vexa::certview;

namespace {

// What a row of the list is, for its details (data Qt::UserRole + 1 of column 0).
enum RowKind : int {
  ROW_KEY_USAGE,
  ROW_SERIAL,
  ROW_VERSION,
  ROW_SUBJECT,
  ROW_ISSUER,
  ROW_VALID_FROM,
  ROW_VALID_TO,
  ROW_ALGORITHM,
  ROW_PUBLIC_KEY,
  ROW_HASH_ALGORITHM,
  ROW_HASH,
  ROW_EXTENSION,
};

// Image and kind are stored on column 0 and the full value on column 1, so kImageRole and
// kValueRole can both be Qt::UserRole without overwriting each other.
constexpr int kImageRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;
constexpr int kValueRole = Qt::UserRole;  // of column 1: the whole value text

// Any image number not listed, CERTVIEW_IMAGE_VALUE included, gets the plain-value icon.
IconId IconOfImage(int image) {
  switch (image) {
    case CERTVIEW_IMAGE_HEX:
      return IconId::HexValue;
    case CERTVIEW_IMAGE_DETAILS_ONLY:
      return IconId::DetailsOnly;
    case CERTVIEW_IMAGE_EXTENSION:
      return IconId::Extension;
    case CERTVIEW_IMAGE_CRITICAL:
      return IconId::Critical;
    default:
      return IconId::PlainValue;
  }
}

// Each call appends a row at the end of the list, so the order of the AddRow calls in
// InitCertificateView is the order of the rows.
void AddRow(QTreeWidget* list, const QString& label, int image, RowKind kind, const QString& value) {
  auto* item = new QTreeWidgetItem(list);
  item->setText(0, label);
  item->setIcon(0, Icon(IconOfImage(image)));
  item->setData(0, kImageRole, image);
  item->setData(0, kKindRole, static_cast<int>(kind));
  // The list shows one line of the value; the details box shows it whole.
  QString line = value;
  // CR LF pairs are replaced first so that each pair becomes one space rather than two; "a\r\nb"
  // and "a\nb" both show as "a b", while a lone CR is kept.
  line.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
  item->setText(1, line);
  item->setData(1, kValueRole, value);
}

// Gives one "name: value" line ended by CR LF per entry, in vector order; for example {CN, Thread
// 0} gives "CN: Thread 0\r\n", and an empty vector gives an empty string.
QString NameLines(const std::vector<NameValue>& names) {
  QString out;
  for (const NameValue& n : names) out += n.first + QStringLiteral(": ") + n.second + QStringLiteral("\r\n");
  return out;
}

}  // namespace

CCertviewDlg::CCertviewDlg(const char* fileName, QWidget* parent) : QDialog(parent) {
  Guard([&] {
    // Construct runs before the read because it clears m_bFailed at its end; if it ran after a
    // failed read, it would undo the failure set by HandleError.
    Construct();
    ReadResult r = ReadFromFile(fileName);
    if (r.texts) {
      m_texts = std::move(r.texts);
    } else {
      // m_texts stays null here, and HandleError marks the dialog failed, so DoModal returns
      // CERTVIEW_FAILED without opening a window.
      HandleError(r.code, r.kind);
    }
  });
}

CCertviewDlg::CCertviewDlg(const unsigned char* der, unsigned long length, QWidget* parent) : QDialog(parent) {
  Guard([&] {
    Construct();
    ReadResult r = ReadFromBuffer(der, length);
    if (r.texts) {
      m_texts = std::move(r.texts);
    } else {
      HandleError(r.code, r.kind);
    }
  });
}

CCertviewDlg::CCertviewDlg(PCCERT_CONTEXT context, QWidget* parent) : QDialog(parent) {
  Guard([&] {
    Construct();
    ReadResult r = ReadFromContext(context);
    if (r.texts) {
      m_texts = std::move(r.texts);
    } else {
      HandleError(r.code, r.kind);
    }
  });
}

// No read is made, so m_texts stays null and the dialog is not failed; DoModal then shows only the
// column headers.
CCertviewDlg::CCertviewDlg(QWidget* parent) : QDialog(parent) {
  Guard([&] { Construct(); });
}

CCertviewDlg::~CCertviewDlg() = default;

void CCertviewDlg::Construct() {
  // A failure while the window is built leaves the dialog failed.
  m_bFailed = true;
  setWindowTitle(Text(IDS_VIEWER_TITLE));
  resize(600, 600);

  m_list = new QTreeWidget(this);
  m_list->setObjectName(QStringLiteral("certificateFields"));
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setUniformRowHeights(true);
  m_list->setIconSize(QSize(16, 16));
  m_list->header()->setStretchLastSection(false);

  m_detailsLabel = new QLabel(Text(IDS_DATA_DETAILS), this);
  m_detailsLabel->setObjectName(QStringLiteral("detailsLabel"));
  m_details = new QPlainTextEdit(this);
  m_details->setObjectName(QStringLiteral("details"));
  m_details->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  m_details->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_validity = new QLabel(this);
  m_validity->setObjectName(QStringLiteral("validityLabel"));
  m_ok = new QPushButton(Text(IDS_OK), this);
  m_ok->setObjectName(QStringLiteral("okButton"));
  m_ok->setDefault(true);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_validity, 1);
  bottom->addWidget(m_ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_list, 3);
  layout->addWidget(m_detailsLabel);
  layout->addWidget(m_details, 2);
  layout->addLayout(bottom);

  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  // Details follow the selection (the focus alone marks a row current without choosing it).
  connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CCertviewDlg::OnItemchanged);
  connect(m_details, &QPlainTextEdit::textChanged, this, &CCertviewDlg::OnUpdateDetails);
  // Reached only after every widget and connection exists; an exception before this point leaves
  // the flag true, and the caller's Guard catches the exception.
  m_bFailed = false;
}

int CCertviewDlg::DoModal() {
  // An exception inside also yields CERTVIEW_FAILED.
  return Guard(CERTVIEW_FAILED, [&] {
    if (m_bFailed) return CERTVIEW_FAILED;
    return ModalResult(exec());
  });
}

bool CCertviewDlg::IsValid() const noexcept { return !m_bFailed; }

unsigned long CCertviewDlg::GetErrorCode() const noexcept { return m_ulError; }

QString CCertviewDlg::GetDetails() const {
  // The text is returned with its CR LF endings; the details box shows it with the CRs removed.
  return Guard(QString(), [&] { return m_szDetails; });
}

void CCertviewDlg::SetValidityString(QString* text) const {
  Guard([&] {
    if (text == nullptr) return;
    *text = m_texts ? ValidityText(m_texts->issuerCheck) : QString();
  });
}

void CCertviewDlg::HandleError(unsigned long code, int kind) {
  Guard([&] {
    m_bFailed = true;
    m_ulError = code;
    QString text;
    // CERTVIEW_NO_DATA gets a text of its own only for the file and buffer kinds; for the context
    // kind it falls through to the checks below.
    if (code == CERTVIEW_NO_DATA && kind == CERTVIEW_ERROR_FILE) {
      text = Text(IDS_FILE_EMPTY);
    } else if (code == CERTVIEW_NO_DATA && kind == CERTVIEW_ERROR_BUFFER) {
      text = Text(IDS_BUFFER_EMPTY);
    } else if (code == static_cast<unsigned long>(-1L) || code == 0xFFFFFFFFul) {
      text = Text(IDS_INVALID_CERTIFICATE);
    } else {
      text = SystemMessage(code);
    }
    // The box is parented to the dialog's parent, which may be null, because the dialog itself may
    // not be shown yet.
    ShowBox(parentWidget(), QMessageBox::Critical, Text(IDS_ERROR), text);
  });
}

QString CCertviewDlg::FormatExtData(const QString& text) {
  return Guard(QString(), [&] {
    QString out;
    // An eighth of the length is reserved for the inserted CRs; with more line feeds than that,
    // the string simply grows.
    out.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
      // A line feed at index 0 also gets a CR; for example "a\nb\r\nc" becomes "a\r\nb\r\nc", and
      // the existing pair is left as it is.
      if (text[i] == QLatin1Char('\n') && (i == 0 || text[i - 1] != QLatin1Char('\r'))) out += QLatin1Char('\r');
      out += text[i];
    }
    return out;
  });
}

void CCertviewDlg::showEvent(QShowEvent* event) {
  Guard([&] {
    // Contents are built only on the first show, so a later exec keeps the rows and the selection;
    // a failed dialog is never filled.
    if (!m_bInitialised && !m_bFailed) {
      m_bInitialised = true;
      OnInitDialog();
    }
  });
  QDialog::showEvent(event);
}

void CCertviewDlg::OnInitDialog() {
  // The original label text is saved so that each selection appends the row name to it, not to the
  // previous row's name.
  m_szDetailsLabel = m_detailsLabel->text();
  m_detailsLabel->setEnabled(false);
  QString validity;
  SetValidityString(&validity);
  m_validity->setText(validity);
  InitCertificateView();
  setWindowIcon(Icon(IconId::Dialog));
}

void CCertviewDlg::InitCertificateView() {
  m_list->clear();
  m_list->setColumnCount(2);
  m_list->setHeaderLabels({Text(IDS_DATA), Text(IDS_VALUE)});
  ShareColumns(m_list);
  // Without texts the list keeps only its headers.
  if (!m_texts) return;
  const ViewerTexts& t = *m_texts;
  // Key usage, subject and issuer rows carry no value; their details are built from the vectors
  // when the row is selected.
  AddRow(m_list, Text(IDS_KEY_USAGE), CERTVIEW_IMAGE_DETAILS_ONLY, ROW_KEY_USAGE, QString());
  AddRow(m_list, Text(IDS_SERIAL_NUMBER), CERTVIEW_IMAGE_HEX, ROW_SERIAL, t.serialNumber);
  AddRow(m_list, Text(IDS_VERSION), CERTVIEW_IMAGE_VALUE, ROW_VERSION, t.version);
  AddRow(m_list, Text(IDS_SUBJECT), CERTVIEW_IMAGE_DETAILS_ONLY, ROW_SUBJECT, QString());
  AddRow(m_list, Text(IDS_ISSUER), CERTVIEW_IMAGE_DETAILS_ONLY, ROW_ISSUER, QString());
  AddRow(m_list, Text(IDS_VALID_FROM), CERTVIEW_IMAGE_VALUE, ROW_VALID_FROM, t.validFrom);
  AddRow(m_list, Text(IDS_VALID_TO), CERTVIEW_IMAGE_VALUE, ROW_VALID_TO, t.validTo);
  // The algorithm row has always shown the signature algorithm.
  AddRow(m_list, Text(IDS_PUBLIC_KEY_ALGORITHM), CERTVIEW_IMAGE_VALUE, ROW_ALGORITHM, t.signatureAlgorithm);
  AddRow(m_list, Text(IDS_PUBLIC_KEY), CERTVIEW_IMAGE_HEX, ROW_PUBLIC_KEY, t.publicKey);
  // This value is fixed text and is not read from the certificate.
  AddRow(m_list, Text(IDS_HASH_ALGORITHM), CERTVIEW_IMAGE_VALUE, ROW_HASH_ALGORITHM, QStringLiteral("SHA 1"));
  AddRow(m_list, Text(IDS_CERTIFICATE_HASH), CERTVIEW_IMAGE_HEX, ROW_HASH, t.fingerprint);
  // Non-critical extensions come before critical ones; both use ROW_EXTENSION and differ only in
  // their image.
  for (const NameValue& e : t.extensions) AddRow(m_list, e.first, CERTVIEW_IMAGE_EXTENSION, ROW_EXTENSION, e.second);
  for (const NameValue& e : t.criticalExtensions) {
    AddRow(m_list, e.first, CERTVIEW_IMAGE_CRITICAL, ROW_EXTENSION, e.second);
  }
}

void CCertviewDlg::OnItemchanged() {
  Guard([&] {
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    // With no selection, for example after the list is cleared, the previous details stay in the
    // box.
    if (selected.isEmpty() || !m_texts) return;
    QTreeWidgetItem* item = selected.front();
    m_detailsLabel->setEnabled(true);
    m_detailsLabel->setText(m_szDetailsLabel + QLatin1Char(' ') + item->text(0));

    m_szDetails.clear();
    // The font starts again from the dialog's font for each selection, so the fixed-pitch font of
    // a hex row does not carry over to the next row.
    QFont font = this->font();
    const QString value = item->data(1, kValueRole).toString();
    switch (item->data(0, kKindRole).toInt()) {
      case ROW_SUBJECT:
        m_szDetails = NameLines(m_texts->subject);
        break;
      case ROW_ISSUER:
        m_szDetails = NameLines(m_texts->issuer);
        break;
      case ROW_KEY_USAGE:
        for (const QString& u : m_texts->keyUsages) m_szDetails += u + QStringLiteral("\r\n");
        break;
      case ROW_PUBLIC_KEY:
      case ROW_HASH:
      case ROW_SERIAL:
        font = QFont(QStringLiteral("Courier"));
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
        // The point size is copied so that the fixed-pitch text matches the size of the dialog's
        // text.
        font.setPointSizeF(this->font().pointSizeF());
        // Hex values are used as they are, without going through FormatExtData.
        m_szDetails = value;
        break;
      default:
        // Other values go through FormatExtData so that their lines end in CR LF, like the subject
        // and key-usage lines.
        m_szDetails = FormatExtData(value);
        break;
    }
    m_details->setFont(font);
    RefreshDetails();
  });
}

void CCertviewDlg::OnUpdateDetails() {
  // The details box keeps what the dialog put in it: a change typed is undone at once.
  Guard([&] {
    // This skips the textChanged emitted by RefreshDetails' own setPlainText, which would
    // otherwise call RefreshDetails again.
    if (m_bRefreshing) return;
    QString shown = m_szDetails;
    shown.remove(QLatin1Char('\r'));
    // The comparison is made without CRs because the box holds the text without them; when the
    // texts are equal nothing is set, which ends the cycle.
    if (m_details->toPlainText() != shown) RefreshDetails();
  });
}

void CCertviewDlg::RefreshDetails() {
  QString shown = m_szDetails;
  shown.remove(QLatin1Char('\r'));
  // The flag is set around setPlainText because that call emits textChanged before it returns.
  m_bRefreshing = true;
  m_details->setPlainText(shown);
  m_bRefreshing = false;
}
