// The PIN manager's windows and its work with the card: the main window with
// its menus, the reader choice, the PIN/PUK dialog, the change dialog, and the
// manager that opens the card through the PKCS#11 module, verifies, changes and
// unblocks PINs and watches for the card's removal.
//
// Secrets: PINs are typed into PinEdit fields that keep the characters in a
// wiping buffer (the field itself shows only bullets), are handed on in wiping
// strings and are wiped after every command, on cancel and on error too.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module.h"
#include "texts.h"
#include "vexa/platform/secure.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QAction;
class QMenu;

namespace vexapin {

// The most characters an entry field takes.
inline constexpr int kMaxEntry = 19;

// A blank-padded fixed-length field of the module as text: read at its length
// (up to a NUL when there is one), trailing blanks removed.
std::string FixedText(const CK_UTF8CHAR* field, std::size_t length);

// Whether a reader's name calls for its PIN pad.
bool IsPinPadReader(const std::string& readerName);

enum class Icon { Information, Warning, Error };
// Shows a message to the user.
using Notify = std::function<void(const QString& text, const QString& caption, Icon icon)>;

// A masked field for a PIN: the typed characters are kept in a wiping buffer of
// at most kMaxEntry characters; the field shows one bullet each.
class PinEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit PinEdit(QWidget* parent = nullptr);
  ~PinEdit() override;
  int length() const { return static_cast<int>(m_value.size()); }
  // Moves the value into out (out is wiped first) and empties the field.
  void Take(vexa::SecureString& out);
  // Whether both fields hold the same value (compared without copies).
  bool SameAs(const PinEdit& other) const;
  // Wipes the value and empties the field.
  void Wipe();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;

 private:
  void Show();
  vexa::SecureString m_value;
};

// Dialog 133: one PIN or PUK.
class PinDialog : public QDialog {
  Q_OBJECT
 public:
  enum Mode { kPinMode, kPukMode };
  PinDialog(Mode mode, Notify notify, QWidget* parent = nullptr);
  PinEdit* edit() const { return m_edit; }
  QPushButton* verifyButton() const { return m_verify; }
  QPushButton* cancelButton() const { return m_cancel; }
  void Take(vexa::SecureString& out) { m_edit->Take(out); }
  void done(int r) override;

 private:
  void OnVerify();
  Mode m_mode;
  Notify m_notify;
  PinEdit* m_edit;
  QPushButton* m_verify;
  QPushButton* m_cancel;
};

// Dialog 134: old (or PUK), new and confirmation.
class ChangeDialog : public QDialog {
  Q_OBJECT
 public:
  enum Mode { kChangePin = 0, kChangePuk = 1, kInitPin = 2 };
  ChangeDialog(Mode mode, Notify notify, QWidget* parent = nullptr);
  PinEdit* oldEdit() const { return m_old; }
  PinEdit* newEdit() const { return m_new; }
  PinEdit* confirmEdit() const { return m_confirm; }
  QPushButton* changeButton() const { return m_change; }
  QPushButton* cancelButton() const { return m_cancel; }
  void Take(vexa::SecureString& oldValue, vexa::SecureString& newValue);
  void done(int r) override;

 private:
  void OnChange();
  Mode m_mode;
  Notify m_notify;
  PinEdit *m_old, *m_new, *m_confirm;
  QPushButton *m_change, *m_cancel;
};

// One reader offered in the reader choice.
struct ReaderEntry {
  CK_SLOT_ID slot = 0;
  std::string reader;  // the slot description, trimmed
  std::string label;   // the token label, trimmed (empty: unsupported card)
  QString Text() const;
};

// Dialog 129: the readers with a card.
class ReaderDialog : public QDialog {
  Q_OBJECT
 public:
  ReaderDialog(const std::vector<ReaderEntry>& entries, Notify notify, QWidget* parent = nullptr);
  QTreeWidget* list() const { return m_list; }
  QPushButton* selectButton() const { return m_select; }
  QPushButton* cancelButton() const { return m_cancel; }
  int chosen() const { return m_chosen; }

 private:
  void OnSelect();
  std::vector<ReaderEntry> m_entries;
  Notify m_notify;
  QTreeWidget* m_list;
  QPushButton *m_select, *m_cancel;
  int m_chosen = -1;
};

// What the manager asks of the user. The program shows the dialogs above
// modally; tests answer them.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void Message(const QString& text, const QString& caption, Icon icon) = 0;
  // The index of the chosen entry; nullopt when cancelled.
  virtual std::optional<int> ChooseReader(const std::vector<ReaderEntry>& entries) = 0;
  // false when cancelled (value then empty).
  virtual bool AskPin(PinDialog::Mode mode, vexa::SecureString& value) = 0;
  virtual bool AskChange(ChangeDialog::Mode mode, vexa::SecureString& oldValue, vexa::SecureString& newValue) = 0;
};

// The program's prompter: modal dialogs and message boxes over parent.
class DialogPrompter : public Prompter {
 public:
  explicit DialogPrompter(QWidget* parent) : m_parent(parent) {}
  void Message(const QString& text, const QString& caption, Icon icon) override;
  std::optional<int> ChooseReader(const std::vector<ReaderEntry>& entries) override;
  bool AskPin(PinDialog::Mode mode, vexa::SecureString& value) override;
  bool AskChange(ChangeDialog::Mode mode, vexa::SecureString& oldValue, vexa::SecureString& newValue) override;

 private:
  QWidget* m_parent;
};

// The card work. Lives on the GUI thread; its watch thread only waits for slot
// events and hands a removal to the GUI thread.
class PinManager : public QObject {
  Q_OBJECT
 public:
  PinManager(Pkcs11Module& module, Prompter& prompter, QObject* parent = nullptr);
  ~PinManager() override;

  bool Open();
  // The user's Close: stops the watcher first, shows nothing on success.
  bool Close();
  void ShowCardInfo();
  void VerifyPin();
  void VerifyPuk();
  void ChangePin();
  void ChangePuk();
  void InitPin();
  void ShowApiInfo();

  bool sessionOpen() const { return m_session != CK_INVALID_HANDLE; }
  bool biometric() const { return m_biometric; }
  bool pinPad() const { return m_pinPad; }
  CK_SLOT_ID slot() const { return m_slot; }
  const QString& text() const { return m_text; }
  const QString& title() const { return m_title; }
  // True while the watcher polls the slot (the module cannot wait for events).
  bool polling() const { return m_polling.load(); }
  // The folder the information looks for the libraries in (default: the
  // module's folder) and the programs' folder (default: the registry's "Path").
  void SetLibraryFolder(std::string dir) { m_libDir = std::move(dir); }

 signals:
  // The state changed (session, text, title): the window refreshes itself.
  void changed();

 private:
  void ShowError(CK_RV rv, const QString& caption = {});
  void SetText(const QString& text);
  void StartWatch();
  void StopWatch();
  void Watch(unsigned generation);
  // Sleeps up to ms unless the watcher is stopped; false when stopped.
  bool Nap(int ms);
  void OnRemoved(unsigned generation);
  // Ends the opening. After a removal (removed) the state is reset and the
  // module finalised whatever closing the sessions answers.
  bool DoClose(bool showErrors, bool removed);
  // Whether the opening a command started on is still the open one.
  bool StillOpen(unsigned opening) const { return sessionOpen() && opening == m_generation; }
  enum class SlotLook { kPresent, kGone, kFinalized };
  // The watcher's look at the slot: gone only when the module says so.
  static SlotLook SlotState(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot);
  // C_Login; the value is wiped by the caller.
  CK_RV Login(CK_USER_TYPE who, const vexa::SecureString& pin);

  Pkcs11Module& m_module;
  Prompter& m_prompter;
  CK_SLOT_ID m_slot = 0;
  CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
  std::string m_reader;
  bool m_biometric = false;
  bool m_pinPad = false;
  QString m_text;
  QString m_title;
  std::string m_libDir;

  std::thread m_watcher;
  unsigned m_generation = 0;  // GUI thread only: which opening a watcher's report is about
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_polling{false};
  std::mutex m_napLock;  // guards nothing but the watcher's naps (with m_napWake)
  std::condition_variable m_napWake;
};

// The main window (dialog 102): menus and the read-only text area.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(Pkcs11Module& module, QWidget* parent = nullptr);
  // A window whose questions go to prompter (tests).
  MainWindow(Pkcs11Module& module, Prompter& prompter, QWidget* parent = nullptr);
  ~MainWindow() override;
  PinManager& manager() { return *m_manager; }
  QPlainTextEdit* textArea() const { return m_textArea; }
  QAction* action(int commandId) const;
  void About();

 private:
  void Build();
  void Refresh();
  std::unique_ptr<DialogPrompter> m_ownPrompter;
  Prompter* m_prompter;
  PinManager* m_manager;
  QPlainTextEdit* m_textArea = nullptr;
  QMenu* m_pinMenu = nullptr;
  QMenu* m_pukMenu = nullptr;
  std::vector<std::pair<int, QAction*>> m_actions;
};

// Command ids of the menu.
enum Command : int {
  kCmdOpen = 32771,
  kCmdClose = 32772,
  kCmdInfo = 32773,
  kCmdExit = 32774,
  kCmdVerifyPin = 32775,
  kCmdChangePin = 32776,
  kCmdInitPin = 32782,
  kCmdVerifyPuk = 32778,
  kCmdChangePuk = 32779,
  kCmdAbout = 32780,
  kCmdApiInfo = 32781,
};

}  // namespace vexapin
