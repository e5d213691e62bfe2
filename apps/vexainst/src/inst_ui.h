// The card tool's windows: the main dialog (Start, Exit, the card picture and
// the caption), the borderless status window, the message boxes of an
// installation, and the three ways the program runs (main dialog, silent
// installation, certificate list).
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QWidget>

#include "installer.h"

class QLabel;
class QPushButton;

namespace vexainst {

// Object names tests look windows up by.
inline constexpr const char* kMainDialogName = "vexainst_main";
inline constexpr const char* kStatusName = "vexainst_status";
inline constexpr const char* kBoxName = "vexainst_box";

// The status window: a borderless pop-up with one centred text.
class CStatusWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CStatusWnd(QWidget* parent = nullptr);
  void SetText(const QString& text);
  QString Text() const;

 private:
  QLabel* m_text = nullptr;  // the text control 1004
};

// The message boxes and the status window of an installation, shown over the
// parent (the main dialog, or none in a silent run).
class QtInstallUi : public InstallUi {
 public:
  QtInstallUi(QWidget* parent, CStatusWnd* status) : m_parent(parent), m_status(status) {}
  void ShowStatus(const std::string& text) override;
  void HideStatus() override;
  bool Ask(const std::string& text) override;
  void Message(const std::string& text, Icon icon) override;

 private:
  QWidget* m_parent;
  CStatusWnd* m_status;  // may be null: nothing shown
};

// The main dialog.
class CVexainstDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CVexainstDlg(QWidget* parent = nullptr);
  // False when the provider is not registered: string 102 has been shown and
  // the dialog is not to be shown.
  bool Initialise();
  QPushButton* StartButton() const { return m_start; }
  QPushButton* ExitButton() const { return m_exit; }
  CStatusWnd* Status() const { return m_status; }
  const RunResult& LastRun() const { return m_lastRun; }

 public slots:
  // "Start": one interactive installation run.
  void OnStart();

 private:
  QPushButton* m_start = nullptr;  // button 1
  QPushButton* m_exit = nullptr;   // button 2
  CStatusWnd* m_status = nullptr;
  RunResult m_lastRun;
};

// The picture of the main dialog: a smart card with its chip.
QPixmap CardPicture(int width, int height);

// The program's three ways (the QApplication exists). Exit codes: 0 done; 1 a
// silent run that ended on a failure or found no reader; the main dialog
// closed after string 102 gives 0 as the dialog closing always does.
int RunMainDialog();
int RunSilent();
int RunShowCert();

}  // namespace vexainst
