// Test support for the viewer dialogs: the application object on the offscreen
// platform, an answerer that closes the modal windows a call opens (recording
// what they showed), and readers of the dialogs' widgets.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vexa/certview/certview.h"

namespace vexa::test {

// The application object, made once for the whole test program on the
// offscreen platform (unless the environment names another one).
inline QApplication& App() {
  static int argc = 1;
  static char name[] = "certview-test";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The offscreen platform says at every window that it cannot pass size hints on.
  static const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.contains(QLatin1String("propagateSizeHints"))) return;
        if (previous != nullptr) previous(type, context, message);
      });
  static QApplication* app = new QApplication(argc, argv);  // lives to the program's end
  return *app;
}

inline std::string S(const QString& s) { return s.toStdString(); }

// One row of a list: its texts and its image number (Qt::UserRole of column 0).
struct Row {
  std::vector<std::string> texts;
  int image = -1;
  bool operator==(const Row&) const = default;
};

inline std::vector<Row> Rows(const QTreeWidget* list) {
  std::vector<Row> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list->topLevelItem(i);
    Row r;
    for (int c = 0; c < list->columnCount(); ++c) r.texts.push_back(S(item->text(c)));
    r.image = item->data(0, Qt::UserRole).toInt();
    out.push_back(r);
  }
  return out;
}

inline std::vector<std::string> Headers(const QTreeWidget* list) {
  std::vector<std::string> out;
  for (int c = 0; c < list->columnCount(); ++c) out.push_back(S(list->headerItem()->text(c)));
  return out;
}

template <class W>
W* Child(QWidget* parent, const char* name) {
  return parent->findChild<W*>(QString::fromLatin1(name));
}

// What a modal window showed before the answerer closed it.
struct Seen {
  std::string kind;     // "box" or "viewer"
  std::string title;    // window title
  std::string text;     // a box's text
  int icon = 0;         // a box's QMessageBox::Icon
  std::vector<Row> rows;  // a viewer's rows
};

// Closes every modal window that opens while it lives: message boxes with OK,
// viewers after an optional action, other dialogs by the handler given. Each
// window is recorded in seen(). After the bound every modal window is closed
// whatever it is, so a test that expected none fails instead of hanging.
class ModalAnswerer {
 public:
  using Handler = std::function<bool(QWidget*)>;  // true: handled (and closed) it
  explicit ModalAnswerer(Handler other = {}, std::chrono::milliseconds bound = std::chrono::seconds(20))
      : m_other(std::move(other)), m_bound(bound.count()) {
    m_clock.start();
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
    m_timer.start(10);
  }
  const std::vector<Seen>& seen() const { return m_seen; }
  bool timedOut() const { return m_timedOut; }

 private:
  void Tick() {
    QWidget* w = QApplication::activeModalWidget();
    if (w == nullptr || !w->isVisible()) return;
    if (m_other && m_handled.count(w) == 0 && m_other(w)) {
      m_handled.insert(w);
      return;
    }
    if (m_handled.count(w) != 0 && m_clock.elapsed() <= m_bound) return;  // the handler's own window
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      m_seen.push_back({"box", S(box->windowTitle()), S(box->text()), static_cast<int>(box->icon()), {}});
      box->done(QMessageBox::Ok);
      return;
    }
    if (auto* viewer = qobject_cast<CCertviewDlg*>(w)) {
      Seen s{"viewer", S(viewer->windowTitle()), {}, 0, {}};
      if (auto* list = Child<QTreeWidget>(viewer, "certificateFields")) s.rows = Rows(list);
      m_seen.push_back(s);
      viewer->reject();
      return;
    }
    if (m_clock.elapsed() > m_bound) {
      m_timedOut = true;
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    }
  }

  Handler m_other;
  qint64 m_bound;
  QElapsedTimer m_clock;
  QTimer m_timer;
  std::vector<Seen> m_seen;
  std::set<QWidget*> m_handled;  // windows the handler took
  bool m_timedOut = false;
};

}  // namespace vexa::test
