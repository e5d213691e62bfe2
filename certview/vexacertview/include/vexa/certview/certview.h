// Certificate viewer dialogs (libvexacertview): Qt Widgets dialogs that show
// certificates for the system's programs and for other applications.
//
//   CCertviewDlg  one certificate field by field, with a details box and the
//                 result of the issuer check
//   CShowCertList the certificates found on the cards, with the reader of each
//                 and whether it is registered in the user's stores; opens a
//                 CCertviewDlg for the chosen one
//   CSignerInfo   the signers of a signed document: view their certificates or
//                 pick recipients among them
//
// Texts are in English or Italian by the user's language (LC_ALL, LC_MESSAGES,
// LANG). The certificate texts come from libvexacertdata; each viewer copies
// what it shows, so any number of viewers may be alive at once. The viewer
// uses the process's certdata working area only while it reads a certificate:
// an area the program itself holds is read into and left to it, never freed.
//
// Widgets by object name, for programs and tests that drive the dialogs: the
// viewer's "certificateFields" (the rows), "detailsLabel", "details",
// "validityLabel" and "okButton"; the two lists' "list", "viewButton" and
// "exitButton"; every message box is "certviewMessage".
//
// A QApplication must exist before a dialog is made, and the dialogs are used
// from the GUI thread only. No exception leaves a member function: a failure
// inside shows an error box or leaves the dialog failed (DoModal gives -1).
#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

#include "vexa/platform/export.h"
#include "vexa/services/wincert.h"
#include "vexa/vexamodule/certificates.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vexa::certview {
struct ViewerTexts;  // the texts one viewer shows (its own copy)
}  // namespace vexa::certview

// The results of DoModal.
#define CERTVIEW_IDOK 1      // closed with OK
#define CERTVIEW_IDCANCEL 2  // closed otherwise (Esc, the window's close button, Exit)
#define CERTVIEW_FAILED (-1) // the dialog could not start (its certificate could not be read)

// The kinds HandleError takes: which form of the viewer failed.
#define CERTVIEW_ERROR_FILE 0     // reading the certificate file
#define CERTVIEW_ERROR_BUFFER 1   // reading the DER buffer, or making the data area
#define CERTVIEW_ERROR_CONTEXT 2  // reading the certificate context

// The images of the certificate rows (item data Qt::UserRole of column 0).
enum CertviewRowImage : int {
  CERTVIEW_IMAGE_VALUE = 0,         // a plain value
  CERTVIEW_IMAGE_HEX = 1,           // a hexadecimal value
  CERTVIEW_IMAGE_DETAILS_ONLY = 2,  // a value shown in the details box only
  CERTVIEW_IMAGE_EXTENSION = 3,     // a non-critical extension
  CERTVIEW_IMAGE_CRITICAL = 4,      // a critical extension
};

// The images of the certificate list (item data Qt::UserRole of column 0).
enum CertListImage : int {
  CERTLIST_IMAGE_USER_REGISTERED = 138,  // end-entity certificate found in the user's "MY"
  CERTLIST_IMAGE_CA_REGISTERED = 141,    // CA or root certificate found in its store
  CERTLIST_IMAGE_NOT_REGISTERED = 142,   // not found in the store of its class
};

// One certificate, field by field. Rows: key usage, serial number, version,
// subject, issuer, validity dates, algorithms, public key, hash, then the
// non-critical and the critical extensions. Selecting a row shows its details
// below the list (hexadecimal values in a fixed-pitch font).
class VEXA_API CCertviewDlg : public QDialog {
  Q_OBJECT

 public:
  // From a certificate file (DER, PEM or PKCS #7: its first certificate).
  explicit CCertviewDlg(const char* fileName, QWidget* parent = nullptr);
  // From DER bytes (copied: the caller keeps its buffer).
  CCertviewDlg(const unsigned char* der, unsigned long length, QWidget* parent = nullptr);
  // From a certificate context (the dialog reads it at once and keeps no reference).
  explicit CCertviewDlg(PCCERT_CONTEXT context, QWidget* parent = nullptr);
  // Without a certificate: an empty list; DoModal shows the empty viewer.
  explicit CCertviewDlg(QWidget* parent = nullptr);
  ~CCertviewDlg() override;

  CCertviewDlg(const CCertviewDlg&) = delete;
  CCertviewDlg& operator=(const CCertviewDlg&) = delete;

  // Shows the dialog modally: CERTVIEW_IDOK, CERTVIEW_IDCANCEL, or
  // CERTVIEW_FAILED at once (no window) when its certificate could not be read.
  int DoModal();

  // True when the certificate was read (or none was asked for).
  bool IsValid() const noexcept;
  // The code of the failure that made the dialog fail (0 when none).
  unsigned long GetErrorCode() const noexcept;

  // Writes the text of the issuer check into *text ("Signature is valid", or
  // the findings each followed by " ," with the last comma removed).
  void SetValidityString(QString* text) const;

  // Shows the error box for a failure of the given kind (CERTVIEW_ERROR_*):
  // "File string empty.", "Certificate buffer empty.", "Invalid Certificate.",
  // or the system's text for the code; afterwards the dialog is failed.
  void HandleError(unsigned long code, int kind);

  // The text with a carriage return put before every line feed that has none.
  static QString FormatExtData(const QString& text);

  // The details text of the selected row, lines ended by CR LF (empty before a
  // row is selected).
  QString GetDetails() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void OnItemchanged();
  void OnUpdateDetails();

 private:
  void Construct();
  void OnInitDialog();
  void InitCertificateView();
  void RefreshDetails();

  std::unique_ptr<vexa::certview::ViewerTexts> m_texts;  // null: no certificate
  QString m_szDetails;       // the details text, what the details box shows
  QString m_szDetailsLabel;  // the text of the details label when the dialog opens
  bool m_bFailed = false;
  bool m_bInitialised = false;
  bool m_bRefreshing = false;  // the details box is being refilled from m_szDetails
  unsigned long m_ulError = 0;
  QTreeWidget* m_list = nullptr;
  QPlainTextEdit* m_details = nullptr;
  QLabel* m_detailsLabel = nullptr;
  QLabel* m_validity = nullptr;
  QPushButton* m_ok = nullptr;
};

// The certificates of the cards: common name and reader, with an image that
// says whether the certificate is registered in the user's store of its class
// ("MY" for end-entity, "CA" for CA, "Root" for root certificates).
class VEXA_API CShowCertList : public QDialog {
  Q_OBJECT

 public:
  explicit CShowCertList(QWidget* parent = nullptr);
  ~CShowCertList() override;

  CShowCertList(const CShowCertList&) = delete;
  CShowCertList& operator=(const CShowCertList&) = delete;

  // Appends a copy of the item (the copy holds its own context reference).
  void AddCertificate(const CCertificatesList& item);
  // Shows the dialog modally: CERTVIEW_IDOK or CERTVIEW_IDCANCEL.
  int DoModal();
  // Fills the list from the items (done when the dialog is shown).
  void ShowCertificates();
  // Opens a modal viewer for the n-th item, counted from 1 (nothing when out of range).
  void ShowCertificateInList(int n);

 public slots:
  // "View Certificate": the selected row's certificate, or a warning when none is selected.
  void OnViewCert();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::vector<CCertificatesList> m_items;
  QTreeWidget* m_list = nullptr;
  QPushButton* m_view = nullptr;
  bool m_bInitialised = false;
};

// The signers of a signed document. In view mode "View Certificate" shows the
// selected signer's certificate; in recipient mode each row has a check box
// and "OK" takes the checked signers as recipients.
class VEXA_API CSignerInfo : public QDialog {
  Q_OBJECT

 public:
  // Recipient mode when recipients is non-zero.
  CSignerInfo(int recipients, QWidget* parent);
  // View mode, whatever the argument.
  explicit CSignerInfo(int recipients);
  ~CSignerInfo() override;

  CSignerInfo(const CSignerInfo&) = delete;
  CSignerInfo& operator=(const CSignerInfo&) = delete;

  // Appends a signer; the dialog takes over the caller's reference of the
  // context and frees it when it is destroyed (a null context is ignored).
  void AddSigner(PCCERT_CONTEXT signer);
  // The sign-date text of the index-th signer (from 0), shown in the third column.
  void SetSignDate(int index, const QString& text);
  QString GetSignDate(int index) const;

  // Shows the dialog modally: CERTVIEW_IDOK or CERTVIEW_IDCANCEL.
  int DoModal();
  // Fills the list from the signers (done when the dialog is shown).
  void ShowSigners();
  // Opens a modal viewer for the n-th signer, counted from 1 (nothing when out of range).
  void ShowSignerCertificate(int n);

  // The recipients chosen in recipient mode. Not in recipient mode or none
  // chosen: *count = 0, result 0. A null out: *count = their number, result 1.
  // Else *count on entry is the room of out: when it holds them all, each
  // recipient is written as a duplicated context the caller frees with
  // CertFreeCertificateContext, *count = their number, result 1; when it is too
  // small, nothing is written, *count = their number, result 0. A null count: 0.
  int GetRecipients(PCCERT_CONTEXT* out, int* count) const;

  // The status of GetSubjectMailAddress for the certificate.
  long GetSubjectEMail(PCCERT_CONTEXT cert) const;
  // Revocation lists are not consulted: 0.
  long VerifyCertCRL(PCCERT_CONTEXT cert) const;

 public slots:
  void OnViewCert();
  void OnDblclkSignerList();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Build();

  struct Signer;
  std::vector<std::unique_ptr<Signer>> m_signers;
  std::vector<QString> m_signDates;
  std::vector<PCCERT_CONTEXT> m_recipients;  // the dialog's own references
  bool m_bRecipients = false;
  bool m_bInitialised = false;
  QTreeWidget* m_list = nullptr;
  QPushButton* m_view = nullptr;
  QPushButton* m_exit = nullptr;
};
