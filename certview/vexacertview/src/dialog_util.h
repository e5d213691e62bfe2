// What the three dialogs share: the exception barrier of their members, the
// message boxes and the signer-list window (list in a group box, "View
// Certificate" and "Exit").
#pragma once

#include <QMessageBox>
#include <QString>

#include <exception>

class QDialog;
class QGroupBox;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace vexa::certview {

// Runs body and stops every exception: the member's result on success,
// fallback when body threw.
template <class R, class Body>
R Guard(R fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <class Body>
void Guard(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// A modal message box with one OK button (object name "certviewMessage").
void ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text);

// "You must select a certificate before viewing its properties." (warning box).
void ShowSelectWarning(QWidget* parent);

// The widgets of the signer-list window.
struct ListWindow {
  QTreeWidget* list = nullptr;  // object name "list"
  QPushButton* view = nullptr;  // "viewButton": "View &Certificate"
  QPushButton* exit = nullptr;  // "exitButton": "&Exit", rejects the dialog
};
ListWindow BuildListWindow(QDialog* dialog);

// Sets the widths of the list's columns to an equal share of its width, less 2 pixels each.
void ShareColumns(QTreeWidget* list);

// DoModal's result for QDialog::exec's.
int ModalResult(int execResult);

}  // namespace vexa::certview
