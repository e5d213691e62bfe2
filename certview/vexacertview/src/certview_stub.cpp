// Placeholder bodies: the dialogs are being built.
#include "vexa/certview/certview.h"

namespace vexa::certview {
// Gives ViewerTexts an empty body, so the type is complete in this translation unit.
struct ViewerTexts {};
}  // namespace vexa::certview

// Gives CSignerInfo::Signer an empty body; in this file no signer holds a certificate reference.
struct CSignerInfo::Signer {};

// Each constructor ignores its certificate source and passes only parent on to QDialog.
CCertviewDlg::CCertviewDlg(const char*, QWidget* parent) : QDialog(parent) {}
CCertviewDlg::CCertviewDlg(const unsigned char*, unsigned long, QWidget* parent) : QDialog(parent) {}
CCertviewDlg::CCertviewDlg(PCCERT_CONTEXT, QWidget* parent) : QDialog(parent) {}
CCertviewDlg::CCertviewDlg(QWidget* parent) : QDialog(parent) {}
CCertviewDlg::~CCertviewDlg() = default;
// DoModal never shows a window and always reports CERTVIEW_FAILED.
int CCertviewDlg::DoModal() { return CERTVIEW_FAILED; }
// IsValid and GetErrorCode read the two fields that HandleError sets.
bool CCertviewDlg::IsValid() const noexcept { return !m_bFailed; }
unsigned long CCertviewDlg::GetErrorCode() const noexcept { return m_ulError; }
void CCertviewDlg::SetValidityString(QString* text) const { if (text) text->clear(); }
// HandleError records the code and marks the dialog failed. It ignores its second argument and
// shows nothing.
void CCertviewDlg::HandleError(unsigned long code, int) { m_bFailed = true; m_ulError = code; }
// Returns its input unchanged.
QString CCertviewDlg::FormatExtData(const QString& text) { return text; }
void CCertviewDlg::showEvent(QShowEvent* event) { QDialog::showEvent(event); }
void CCertviewDlg::OnItemchanged() {}
void CCertviewDlg::OnUpdateDetails() {}
void CCertviewDlg::Construct() {}
void CCertviewDlg::OnInitDialog() {}
void CCertviewDlg::InitCertificateView() {}
void CCertviewDlg::Load(int, long) {}

CShowCertList::CShowCertList(QWidget* parent) : QDialog(parent) {}
CShowCertList::~CShowCertList() = default;
// Items are stored in m_items, but DoModal here returns CERTVIEW_IDCANCEL without displaying them.
void CShowCertList::AddCertificate(const CCertificatesList& item) { m_items.push_back(item); }
int CShowCertList::DoModal() { return CERTVIEW_IDCANCEL; }
void CShowCertList::ShowCertificates() {}
void CShowCertList::ShowCertificateInList(int) {}
void CShowCertList::OnViewCert() {}
void CShowCertList::showEvent(QShowEvent* event) { QDialog::showEvent(event); }

// Any non-zero recipients sets m_bRecipients; the one-argument form below does not set it.
CSignerInfo::CSignerInfo(int recipients, QWidget* parent) : QDialog(parent), m_bRecipients(recipients != 0) {}
CSignerInfo::CSignerInfo(int) : QDialog(nullptr) {}
CSignerInfo::~CSignerInfo() = default;
void CSignerInfo::AddSigner(PCCERT_CONTEXT) {}
void CSignerInfo::SetSignDate(int, const QString&) {}
QString CSignerInfo::GetSignDate(int) const { return {}; }
int CSignerInfo::DoModal() { return CERTVIEW_IDCANCEL; }
void CSignerInfo::ShowSigners() {}
void CSignerInfo::ShowSignerCertificate(int) {}
// Writes zero through count when count is given, and returns 0.
int CSignerInfo::GetRecipients(PCCERT_CONTEXT*, int* count) const { if (count) *count = 0; return 0; }
long CSignerInfo::GetSubjectEMail(PCCERT_CONTEXT) const { return 0; }
long CSignerInfo::VerifyCertCRL(PCCERT_CONTEXT) const { return 0; }
void CSignerInfo::OnViewCert() {}
void CSignerInfo::OnDblclkSignerList() {}
void CSignerInfo::showEvent(QShowEvent* event) { QDialog::showEvent(event); }
void CSignerInfo::Build() {}
