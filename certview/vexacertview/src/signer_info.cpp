// The signers of a signed document: their certificates to view, or recipients
// to pick among them.
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>

#include "cert_read.h"
#include "dialog_util.h"
#include "icons.h"
#include "texts.h"
#include "vexa/certdata/certdata.h"
#include "vexa/certview/certview.h"

using namespace vexa::certview;

// One signer: the dialog's own reference of its certificate.
struct CSignerInfo::Signer {
  // Takes over the caller's reference without duplicating it, and the destructor releases it once.
  // Copying is deleted, so two Signers never free the same context.
  explicit Signer(PCCERT_CONTEXT c) noexcept : context(c) {}
  ~Signer() { CertFreeCertificateContext(context); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  PCCERT_CONTEXT context;
};

// Recipient mode adds check boxes and an OK button, and keeps the checked certificates for
// GetRecipients.
CSignerInfo::CSignerInfo(int recipients, QWidget* parent) : QDialog(parent), m_bRecipients(recipients != 0) {
  Guard([&] { Build(); });
}

// The one-argument form has always opened in view mode.
CSignerInfo::CSignerInfo(int /*recipients*/) : QDialog(nullptr), m_bRecipients(false) {
  Guard([&] { Build(); });
}

CSignerInfo::~CSignerInfo() {
  // m_recipients holds duplicated references of its own. The signers' references are released by
  // Signer's destructor when m_signers is destroyed.
  for (PCCERT_CONTEXT r : m_recipients) CertFreeCertificateContext(r);
}

void CSignerInfo::Build() {
  const ListWindow w = BuildListWindow(this);
  m_list = w.list;
  m_view = w.view;
  m_exit = w.exit;
  connect(m_view, &QPushButton::clicked, this, &CSignerInfo::OnViewCert);
  // The lambda drops the item and column arguments of itemDoubleClicked.
  connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] { OnDblclkSignerList(); });
}

void CSignerInfo::AddSigner(PCCERT_CONTEXT signer) {
  // A null signer is ignored, and no reference is taken.
  if (signer == nullptr) return;
  try {
    // Reserving first means push_back cannot throw after the Signer exists. If reserve or
    // make_unique throws, the catch releases the reference, so the caller never keeps it.
    m_signers.reserve(m_signers.size() + 1);
    m_signers.push_back(std::make_unique<Signer>(signer));
  } catch (...) {
    // The dialog took the reference over: without room it is released here.
    CertFreeCertificateContext(signer);
  }
}

void CSignerInfo::SetSignDate(int index, const QString& text) {
  Guard([&] {
    if (index < 0) return;
    // Grows the list with empty strings as needed: setting index 3 on an empty list gives four
    // entries, the first three empty.
    if (static_cast<size_t>(index) >= m_signDates.size()) m_signDates.resize(static_cast<size_t>(index) + 1);
    m_signDates[static_cast<size_t>(index)] = text;
  });
}

QString CSignerInfo::GetSignDate(int index) const {
  return Guard(QString(), [&] {
    // An index out of range gives an empty string, so a signer without a date shows a blank cell.
    if (index < 0 || static_cast<size_t>(index) >= m_signDates.size()) return QString();
    return m_signDates[static_cast<size_t>(index)];
  });
}

int CSignerInfo::DoModal() {
  return Guard(CERTVIEW_FAILED, [&] {
    if (m_list == nullptr) return CERTVIEW_FAILED;
    return ModalResult(exec());
  });
}

void CSignerInfo::showEvent(QShowEvent* event) {
  Guard([&] {
    // Rows are built on the first show only, as in CShowCertList.
    if (!m_bInitialised && m_list != nullptr) {
      m_bInitialised = true;
      ShowSigners();
    }
  });
  QDialog::showEvent(event);
}

void CSignerInfo::ShowSigners() {
  Guard([&] {
    if (m_list == nullptr) return;
    // In recipient mode, the view button confirms the checked rows instead of opening a viewer.
    if (m_bRecipients) m_view->setText(Text(IDS_OK));
    m_list->clear();
    m_list->setColumnCount(3);
    m_list->setHeaderLabels({Text(IDS_SUBJECT), Text(IDS_VALIDITY), Text(IDS_SIGN_DATE)});
    ShareColumns(m_list);
    const QIcon icon = Icon(IconId::UserRegistered);
    for (size_t i = 0; i < m_signers.size(); ++i) {
      PCCERT_CONTEXT cert = m_signers[i]->context;
      auto* row = new QTreeWidgetItem(m_list);
      row->setIcon(0, icon);
      row->setData(0, Qt::UserRole, static_cast<int>(CERTLIST_IMAGE_USER_REGISTERED));
      row->setText(0, CommonName(cert));
      if (m_bRecipients) row->setCheckState(0, Qt::Unchecked);
      const ReadResult read = ReadFromContext(cert);
      // The validity cell stays blank when the certificate cannot be read.
      if (read.texts) row->setText(1, ValidityText(read.texts->issuerCheck));
      // Dates go with signers by position: the date set at index i belongs to the signer added
      // (i+1)-th.
      row->setText(2, GetSignDate(static_cast<int>(i)));
    }
  });
}

void CSignerInfo::ShowSignerCertificate(int n) {
  Guard([&] {
    // n is 1-based, as in ShowCertificateInList; out-of-range values do nothing.
    if (n < 1 || static_cast<size_t>(n) > m_signers.size()) return;
    CCertviewDlg viewer(m_signers[static_cast<size_t>(n) - 1]->context, this);
    viewer.DoModal();
  });
}

void CSignerInfo::OnViewCert() {
  Guard([&] {
    if (m_list == nullptr) return;
    if (m_bRecipients) {
      // Each press rebuilds the choice from scratch, releasing the previous duplicates first.
      for (PCCERT_CONTEXT r : m_recipients) CertFreeCertificateContext(r);
      m_recipients.clear();
      // The loop stops at the shorter of rows and signers, so m_signers is never indexed past its
      // end.
      for (int i = 0; i < m_list->topLevelItemCount() && static_cast<size_t>(i) < m_signers.size(); ++i) {
        if (m_list->topLevelItem(i)->checkState(0) != Qt::Checked) continue;
        // Reserving before duplicating means push_back cannot throw while it holds a new
        // reference.
        m_recipients.reserve(m_recipients.size() + 1);
        m_recipients.push_back(CertDuplicateCertificateContext(m_signers[static_cast<size_t>(i)]->context));
      }
      // With nothing checked, the dialog stays open and shows a warning.
      if (!m_recipients.empty()) {
        accept();
      } else {
        ShowSelectWarning(this);
      }
      return;
    }
    QTreeWidgetItem* row = m_list->currentItem();
    if (row == nullptr || !row->isSelected()) {
      ShowSelectWarning(this);
      return;
    }
    ShowSignerCertificate(m_list->indexOfTopLevelItem(row) + 1);
    // In view mode, the dialog closes as accepted once the viewer returns, whatever the viewer's
    // result.
    accept();
  });
}

// A double click acts like the button, so in recipient mode it also confirms the checked rows.
void CSignerInfo::OnDblclkSignerList() { OnViewCert(); }

int CSignerInfo::GetRecipients(PCCERT_CONTEXT* out, int* count) const {
  return Guard(0, [&] {
    // A null count returns 0 and writes nothing.
    if (count == nullptr) return 0;
    if (!m_bRecipients || m_recipients.empty()) {
      *count = 0;
      return 0;
    }
    const int have = static_cast<int>(m_recipients.size());
    // A null out asks only for the size: count is set and 1 returned. Example: with 2 recipients
    // and *count = 1, count becomes 2 and the call returns 0; a second call with room for 2 fills
    // out with duplicates, which the caller must release.
    if (out == nullptr) {
      *count = have;
      return 1;
    }
    if (*count < have) {
      *count = have;
      return 0;
    }
    for (int i = 0; i < have; ++i) out[i] = CertDuplicateCertificateContext(m_recipients[static_cast<size_t>(i)]);
    *count = have;
    return 1;
  });
}

long CSignerInfo::GetSubjectEMail(PCCERT_CONTEXT cert) const {
  // If the body throws, the result is ERROR_NOT_ENOUGH_MEMORY. The address itself is discarded;
  // only the status is returned.
  return Guard(static_cast<long>(ERROR_NOT_ENOUGH_MEMORY), [&] {
    char address[CERTVIEW_MAIL_ADDRESS_SIZE] = {};
    return static_cast<long>(GetSubjectMailAddress(cert, address));
  });
}

// Ignores cert and always returns 0.
long CSignerInfo::VerifyCertCRL(PCCERT_CONTEXT /*cert*/) const { return 0; }
