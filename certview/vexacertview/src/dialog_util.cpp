/*
 * Builds what the dialogs share: a modal message box with only OK, the select-a-certificate
 * warning, the list window, equal column widths and the mapping of exec's result. BuildListWindow
 * parents every widget to the dialog, directly or through the group box, so Qt frees them with it.
 * It hands back plain pointers that callers keep as members and wire to their own handlers.
 */
#include "dialog_util.h"

#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "icons.h"
#include "texts.h"
#include "vexa/certview/certview.h"

namespace vexa::certview {

void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("certviewMessage"));
  box.exec();
}

void ShowSelectWarning(QWidget* parent) {
  ShowBox(parent, QMessageBox::Warning, Text(IDS_WARNING), Text(IDS_SELECT_CERTIFICATE));
}

ListWindow BuildListWindow(QDialog* dialog) {
  ListWindow w;
  // The title always starts as the signers' title; CShowCertList::ShowCertificates replaces it
  // when the list is filled.
  dialog->setWindowTitle(Text(IDS_SIGNERS_TITLE));
  dialog->setWindowIcon(Icon(IconId::Dialog));
  dialog->resize(520, 300);

  auto* group = new QGroupBox(dialog);
  w.list = new QTreeWidget(group);
  w.list->setObjectName(QStringLiteral("list"));
  w.list->setRootIsDecorated(false);
  w.list->setSelectionMode(QAbstractItemView::SingleSelection);
  w.list->setSelectionBehavior(QAbstractItemView::SelectRows);
  w.list->setUniformRowHeights(true);
  w.list->setIconSize(QSize(16, 16));
  // Without this, the last column would stretch and override the equal widths that ShareColumns
  // sets.
  w.list->header()->setStretchLastSection(false);
  auto* groupLayout = new QVBoxLayout(group);
  groupLayout->addWidget(w.list);

  w.view = new QPushButton(Text(IDS_VIEW_CERTIFICATE), dialog);
  w.view->setObjectName(QStringLiteral("viewButton"));
  w.view->setDefault(true);
  w.exit = new QPushButton(Text(IDS_EXIT), dialog);
  w.exit->setObjectName(QStringLiteral("exitButton"));
  // Exit only rejects, so exec returns Rejected and ModalResult turns that into CERTVIEW_IDCANCEL.
  // Each dialog connects the view button itself.
  QObject::connect(w.exit, &QPushButton::clicked, dialog, &QDialog::reject);

  // This layout has no parent here; addLayout below puts it under the dialog's layout.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(w.view);
  buttons->addWidget(w.exit);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(group, 1);
  layout->addLayout(buttons);
  return w;
}

void ShareColumns(QTreeWidget* list) {
  const int n = list->columnCount();
  if (n <= 0) return;
  const int width = list->viewport()->width();
  // Example: a 400-pixel viewport with 3 columns gives 400/3 - 2 = 131 pixels each. A very narrow
  // viewport still gets at least 20 pixels per column.
  for (int c = 0; c < n; ++c) list->setColumnWidth(c, std::max(width / n - 2, 20));
}

// Every result other than Accepted counts as cancel, including a window closed from its frame.
int ModalResult(int execResult) { return execResult == QDialog::Accepted ? CERTVIEW_IDOK : CERTVIEW_IDCANCEL; }

}  // namespace vexa::certview
