// The prompt program's dialogs and its request loop. The program is started by
// the platform's prompt client (vexa/platform/prompt.h, which documents the
// protocol) with its end of a socketpair; it shows one dialog per request and
// answers, until the client closes its end. The verification dialog stays up
// while the client sends statuses and the program sends the person's events.
//
// The enrolment wizard: the program links libvexaenroll.so and runs its
// EnrollEx for an enrolment request. Loading that library installs the
// biometric library's enrolment hook (its constructor calls BioSetEnrollHook),
// so in this program the BioMatch device's enrolment without a notification
// object shows the same wizard.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>

#include <memory>
#include <string>

#include "vexa/platform/prompt.h"
#include "vexa/platform/stringtable.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace vexaprompt {

// The text of a prompt string id in lang (RegisterPromptStrings must have run);
// the id in brackets when the table has no such text.
QString Text(UINT id, vexa::Language lang);

// The message box a request asks for, not yet shown. Its buttons carry the
// table's texts; the answer of a finished box is AnswerOf(box).
std::unique_ptr<QMessageBox> BuildMessageBox(const vexa::MessageBoxRequest& r, vexa::Language lang);
// The answer for the button that closed the box (Escape or the window's close
// button: Cancel for a Retry/Cancel box, No for a Yes/No box, OK for an OK box).
vexa::PromptAnswer AnswerOf(QMessageBox& box, vexa::PromptButtons buttons);

// The PIN dialog: title, information text, a password field limited to the
// request's lengths (OK only enabled within them), the unblock check box. With a
// PIN pad there is no field: OK confirms that the PIN is typed on the reader.
class PinDialog : public QDialog {
  Q_OBJECT
 public:
  PinDialog(const vexa::PinRequest& r, vexa::Language lang, QWidget* parent = nullptr);
  ~PinDialog() override;

  // The answer after exec(): the PIN moves out of the field into the answer and
  // the field's text is wiped.
  void TakeAnswer(vexa::PinAnswer& out);

  QLineEdit* pinField() const { return m_pin; }
  QCheckBox* unblockBox() const { return m_unblock; }
  QPushButton* okButton() const { return m_ok; }
  QLabel* infoLabel() const { return m_info; }

 private:
  void UpdateTitle();
  void UpdateOk();
  void UnblockToggled(bool checked);
  // Overwrites the field's text in place (the characters the field holds) and
  // clears it.
  void WipeField();

  vexa::PinRequest m_request;
  vexa::Language m_lang;
  QLineEdit* m_pin = nullptr;
  QCheckBox* m_unblock = nullptr;
  QPushButton* m_ok = nullptr;
  QLabel* m_info = nullptr;
};

// The reader choice: the request's text above a list of the readers (header
// "Smart Card Readers"; each entry the reader's name and whether a card is in
// it), Select and Cancel. Select is enabled while a reader is selected; a
// double-click on a reader selects it too. The first reader holding a card
// starts selected (none when no reader holds one).
class ReaderDialog : public QDialog {
  Q_OBJECT
 public:
  ReaderDialog(const vexa::ReaderRequest& r, vexa::Language lang, QWidget* parent = nullptr);

  // The reader chosen after exec(): empty unless the dialog was accepted.
  std::string Chosen() const;

  QTreeWidget* readerList() const { return m_list; }
  QPushButton* selectButton() const { return m_select; }
  QLabel* textLabel() const { return m_text; }

 private:
  void UpdateSelect();

  QTreeWidget* m_list = nullptr;
  QPushButton* m_select = nullptr;
  QLabel* m_text = nullptr;
};

// The verification dialog ("Verify Fingerprint"): title "Verify Finger", the
// request's text in a read-only field, the finger choice (the default finger's
// entry says so and starts selected), the group "Verification Status" with the
// latest status, OK (disabled: the verification ends by itself) and Cancel.
// Kept above other windows, centred, one third from the top of the screen.
class VerifyFingerDialog : public QDialog {
  Q_OBJECT
 public:
  VerifyFingerDialog(int defaultFinger, const QString& text, vexa::Language lang, QWidget* parent = nullptr);

  // Shows a status: a string id (0: the text itself).
  void SetStatus(UINT textId, const QString& text);
  // Closes the dialog without a cancel (the client took it down).
  void CloseQuietly();
  // Where the dialog goes on a screen of that geometry.
  QPoint PlaceOn(const QRect& screen) const;

  QLineEdit* textField() const { return m_text; }
  QComboBox* fingerBox() const { return m_finger; }
  QGroupBox* statusGroup() const { return m_group; }
  QLabel* statusLabel() const { return m_status; }
  QPushButton* okButton() const { return m_ok; }
  QPushButton* cancelButton() const { return m_cancel; }

  // Cancel, Escape or the window's close button.
  void reject() override;

 signals:
  // The person chose the other finger (0 first, 1 second).
  void fingerChosen(int finger);
  // The person cancelled (the dialog then closes).
  void cancelled();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  vexa::Language m_lang;
  int m_chosen;
  bool m_quiet = false;
  QLineEdit* m_text = nullptr;
  QComboBox* m_finger = nullptr;
  QGroupBox* m_group = nullptr;
  QLabel* m_status = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
};

// Runs the enrolment wizard for the card handle (EnrollEx of libvexaenroll.so)
// and gives the answer frame's contents; the wizard's buffers are wiped and
// freed before it returns.
void RunEnrolment(std::uint64_t hCard, vexa::promptwire::EnrolAnswerFrame& out);

// Serves requests on fd until the client closes it or a frame is malformed.
// While a dialog is up, the client closing its end closes the dialog. Returns the
// program's exit code (0 after a clean close).
int Serve(int fd, vexa::Language lang);

}  // namespace vexaprompt
