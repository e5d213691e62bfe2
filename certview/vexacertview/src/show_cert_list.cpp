// The certificates of the cards, each with its reader and whether the user's
// stores hold it.
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>

#include "cert_read.h"
#include "dialog_util.h"
#include "icons.h"
#include "texts.h"
#include "vexa/certview/certview.h"

using namespace vexa::certview;

namespace {

// Whether the current user's store of the certificate's class holds it.
bool Registered(const CCertificatesList& item) {
  PCCERT_CONTEXT cert = item.get_CertContext();
  // A null context counts as not registered rather than as an error.
  if (cert == nullptr) return false;
  // The default provider serves MY and CA; only Root switches to the system-store provider.
  LPCSTR provider = CERT_STORE_PROV_SYSTEM_REGISTRY_A;
  const char* name = nullptr;
  switch (item.get_Class()) {
    case CCertificatesList::CLASS_END_ENTITY:
      name = "MY";
      break;
    case CCertificatesList::CLASS_CA:
      name = "CA";
      break;
    case CCertificatesList::CLASS_ROOT:
      provider = CERT_STORE_PROV_SYSTEM_A;
      name = "Root";
      break;
    // Any other class counts as not registered, and no store is opened.
    default:
      return false;
  }
  // A store is opened and closed for each certificate, so every row costs one open.
  HCERTSTORE store = CertOpenStore(provider, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
  if (store == nullptr) return false;
  // CERT_FIND_EXISTING matches an identical certificate. The context it returns is a new
  // reference, released just below.
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, cert, nullptr);
  const bool registered = found != nullptr;
  if (found != nullptr) CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  return registered;
}

}  // namespace

CShowCertList::CShowCertList(QWidget* parent) : QDialog(parent) {
  // Guard keeps a failing build from escaping the constructor. DoModal refuses to run while m_list
  // is null.
  Guard([&] {
    const ListWindow w = BuildListWindow(this);
    m_list = w.list;
    m_view = w.view;
    connect(m_view, &QPushButton::clicked, this, &CShowCertList::OnViewCert);
  });
}

CShowCertList::~CShowCertList() = default;

void CShowCertList::AddCertificate(const CCertificatesList& item) {
  Guard([&] { m_items.push_back(item); });
}

int CShowCertList::DoModal() {
  return Guard(CERTVIEW_FAILED, [&] {
    if (m_list == nullptr) return CERTVIEW_FAILED;
    return ModalResult(exec());
  });
}

void CShowCertList::showEvent(QShowEvent* event) {
  Guard([&] {
    // The list is filled only on the first show; m_bInitialised stops a later show, after a hide,
    // from rebuilding the rows.
    if (!m_bInitialised && m_list != nullptr) {
      m_bInitialised = true;
      ShowCertificates();
    }
  });
  // The base handler is called outside Guard, so it runs even when filling the list throws.
  QDialog::showEvent(event);
}

void CShowCertList::ShowCertificates() {
  Guard([&] {
    if (m_list == nullptr) return;
    setWindowTitle(Text(IDS_CERTIFICATES_TITLE));
    m_list->clear();
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({Text(IDS_CERTIFICATE), Text(IDS_READER)});
    ShareColumns(m_list);
    for (const CCertificatesList& c : m_items) {
      // A registered end-entity certificate gets the user image, a registered CA or root gets the
      // CA image, and anything else gets the not-registered image.
      int image = CERTLIST_IMAGE_NOT_REGISTERED;
      if (Registered(c)) {
        image = c.get_Class() == CCertificatesList::CLASS_END_ENTITY ? CERTLIST_IMAGE_USER_REGISTERED
                                                                      : CERTLIST_IMAGE_CA_REGISTERED;
      }
      auto* row = new QTreeWidgetItem(m_list);
      row->setText(0, CommonName(c.get_CertContext()));
      // The row's image code is stored under UserRole next to its icon.
      row->setData(0, Qt::UserRole, image);
      row->setIcon(0, Icon(image == CERTLIST_IMAGE_USER_REGISTERED ? IconId::UserRegistered
                           : image == CERTLIST_IMAGE_CA_REGISTERED ? IconId::CaRegistered
                                                                   : IconId::NotRegistered));
      row->setText(1, QString::fromStdString(c.get_Reader()));
    }
  });
}

void CShowCertList::ShowCertificateInList(int n) {
  Guard([&] {
    // n is 1-based: n = 1 opens m_items[0]. Zero, negative and too-large values do nothing.
    if (n < 1 || static_cast<size_t>(n) > m_items.size()) return;
    // The viewer runs modally on top of this dialog and is destroyed when it closes.
    CCertviewDlg viewer(m_items[static_cast<size_t>(n) - 1].get_CertContext(), this);
    viewer.DoModal();
  });
}

void CShowCertList::OnViewCert() {
  Guard([&] {
    QTreeWidgetItem* row = m_list == nullptr ? nullptr : m_list->currentItem();
    // currentItem can stay set after the selection is cleared, so the row must also be selected.
    if (row == nullptr || !row->isSelected()) {
      ShowSelectWarning(this);
      return;
    }
    // Rows are created in m_items order, so the row index plus 1 is the item number that
    // ShowCertificateInList expects.
    ShowCertificateInList(m_list->indexOfTopLevelItem(row) + 1);
  });
}
