/*
 * Builds the tray icon, its menu, the splash window and the About box, and runs the menu's
 * commands. TrayController owns the menu and the icon. The menu is rebuilt from the menu settings
 * each time it opens, and each action hands its command to RunCommand through a queued connection.
 * Animation requests from any thread are queued onto the object's thread, where a counter starts
 * the frame timer on the first request and stops it on the last. The windows delete themselves
 * when closed and are tracked by QPointer, so a closed one reads as null and is made afresh.
 */
#include "tray.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QStringList>
#include <QVBoxLayout>

#include "app_strings.h"
#include "icons.h"
#include "vexa/platform/trace.h"

namespace vexamon::app {
namespace {

QString Q(UINT id) { return QString::fromStdString(Text(id)); }

bool StartDetached(const Launch& l) {
  QStringList args;
  for (const std::string& a : l.args) args << QString::fromStdString(a);
  // The program runs apart from this process; false when it could not be started.
  return QProcess::startDetached(QString::fromStdString(l.program), args);
}

void CentreOnScreen(QWidget* w) {
  w->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // adjustSize runs first so that width and height match the layout. For example, an available
    // area of 1920x1040 has its centre at (960,520); a 300x100 widget then moves to (810,470).
    w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
  }
}

QLabel* Picture(int size) {
  auto* l = new QLabel;
  l->setPixmap(MonitorPixmap(kIconFirstFrame, size));
  return l;
}

}  // namespace

SplashWindow::SplashWindow(int milliseconds)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  // A closed splash frees itself, and the controller's QPointer then reads null.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("splash"));
  setWindowTitle(Q(IDS_APPNAME));
  setStyleSheet(QStringLiteral("background: white;"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->addWidget(Picture(64));
  auto* text = new QVBoxLayout;
  auto* name = new QLabel(Q(IDS_APPNAME));
  QFont f = name->font();
  f.setPointSize(f.pointSize() + 6);
  f.setBold(true);
  name->setFont(f);
  text->addWidget(name);
  text->addWidget(new QLabel(Q(IDS_ABOUT_DAEMON)));
  m_version = new QLabel(QString::fromStdString(VersionLine(kSplashVersion)));
  m_version->setObjectName(QStringLiteral("control215"));
  text->addWidget(m_version);
  layout->addLayout(text);
  CentreOnScreen(this);
  // With this window as context, the timer is dropped if the window is already gone, and close
  // then deletes it.
  QTimer::singleShot(milliseconds, this, &QWidget::close);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("about"));
  setWindowTitle(Q(IDS_ABOUT_TITLE));
  setWindowIcon(MonitorIcon(kIconFirstFrame));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(Picture(48));
  auto* names = new QVBoxLayout;
  auto* daemon = new QLabel(Q(IDS_ABOUT_DAEMON));
  QFont f = daemon->font();
  f.setBold(true);
  daemon->setFont(f);
  names->addWidget(daemon);
  names->addWidget(new QLabel(Q(IDS_ABOUT_VERSION)));
  top->addLayout(names);
  top->addStretch();
  layout->addLayout(top);
  auto* general = new QGroupBox(Q(IDS_ABOUT_GENERAL));
  auto* inner = new QVBoxLayout(general);
  m_version = new QLabel(QString::fromStdString(VersionLine(kAboutVersion)));
  m_version->setObjectName(QStringLiteral("control215"));
  inner->addWidget(m_version);
  layout->addWidget(general);
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(Q(IDS_ABOUT_OK), QDialogButtonBox::AcceptRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // The minimum width is set before centring so that the centring uses the final size.
  setMinimumWidth(320);
  CentreOnScreen(this);
}

TrayController::TrayController(QObject* parent)
    : QObject(parent), m_starter(StartDetached), m_iconId(kIconFirstFrame) {
  m_menu = std::make_unique<QMenu>();
  m_menu->setObjectName(QStringLiteral("trayMenu"));
  // Built afresh each time it opens: the registry values may have changed.
  connect(m_menu.get(), &QMenu::aboutToShow, this, &TrayController::BuildMenu);
  m_animation.setInterval(250);
  connect(&m_animation, &QTimer::timeout, this, &TrayController::Step);
  m_trayWatch.setInterval(1000);
  connect(&m_trayWatch, &QTimer::timeout, this, &TrayController::ShowIconWhenTrayIsThere);
  // Built once at construction too, so Menu() already has its actions before the menu is first
  // opened.
  BuildMenu();
}

TrayController::~TrayController() {
  // Each QPointer is null when its window already closed and deleted itself, and deleting null
  // does nothing.
  delete m_about.data();
  delete m_splash.data();
  delete m_message.data();
  // The icon is declared after the menu, so it is destroyed before the menu it refers to.
  if (m_icon) m_icon->hide();
}

void TrayController::Start(bool splash) {
  if (splash) ShowSplash();
  // With the icon hidden, m_icon stays null and the icon calls below do nothing, but the splash
  // has still been shown.
  if (!ReadMenuSettings().icon) {
    Trace(2, "vexamon: the tray icon is hidden by \"Menu_ON\"\n");
    return;
  }
  m_icon = std::make_unique<QSystemTrayIcon>();
  m_icon->setIcon(MonitorIcon(m_iconId));
  m_icon->setToolTip(Q(IDS_TOOLTIP));
  m_icon->setContextMenu(m_menu.get());
  // Tries at once. If no tray answers yet, the one-second watch keeps calling this until the icon
  // shows, and then stops itself.
  ShowIconWhenTrayIsThere();
  if (!m_icon->isVisible()) {
    Trace(2, "vexamon: no system tray; the icon shows when one appears\n");
    m_trayWatch.start();
  }
}

void TrayController::ShowIconWhenTrayIsThere() {
  if (!m_icon || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  m_icon->show();
  m_trayWatch.stop();
}

void TrayController::AnimationStartAnyThread() {
  // Queued, so the count and the timer are only touched on this object's thread.
  QMetaObject::invokeMethod(this, [this] { OnAnimationStart(); }, Qt::QueuedConnection);
}

void TrayController::AnimationStopAnyThread() {
  QMetaObject::invokeMethod(this, [this] { OnAnimationStop(); }, Qt::QueuedConnection);
}

void TrayController::OnAnimationStart() {
  // A counter lets overlapping jobs share the timer. With two jobs, the count goes 0 to 1 and
  // starts the timer, then 1 to 2 changes nothing.
  if (m_animations++ == 0) m_animation.start();
}

void TrayController::OnAnimationStop() {
  // An extra stop cannot drive the count below 0. When the count reaches 0, the icon goes back to
  // the first frame.
  if (m_animations > 0) --m_animations;
  if (m_animations == 0) {
    m_animation.stop();
    SetIcon(kIconFirstFrame);
  }
}

void TrayController::Step() {
  const int next = m_iconId + 1;
  // With frames F to F+3 (kIconFrames 4), the frame after F+3 is F+4, which is not below F+4, so
  // the icon wraps to F.
  SetIcon(next >= kIconFirstFrame + kIconFrames ? kIconFirstFrame : next);
}

void TrayController::SetIcon(int id) {
  m_iconId = id;
  if (m_icon) m_icon->setIcon(MonitorIcon(id));
}

void TrayController::BuildMenu() {
  // clear deletes the menu's old actions, and their connections go with them.
  m_menu->clear();
  for (MenuCommand c : MenuCommands(ReadMenuSettings())) {
    int picture = 0;
    UINT text = 0;
    switch (c) {
      case MenuCommand::PinPuk:
        picture = 213;
        text = IDS_MENU_PINPUK;
        break;
      case MenuCommand::ShowCert:
        picture = 220;
        text = IDS_MENU_SHOWCERT;
        break;
      case MenuCommand::About:
        picture = 221;
        text = IDS_MENU_ABOUT;
        break;
      case MenuCommand::Close:
        picture = 234;
        text = IDS_MENU_CLOSE;
        break;
    }
    QAction* a = m_menu->addAction(MonitorIcon(picture), Q(text));
    // The command is stored as an int on the action, so an action can be matched to its command.
    a->setData(static_cast<int>(c));
    // Queued: the command runs once the menu has closed.
    connect(a, &QAction::triggered, this, [this, c] { RunCommand(c); }, Qt::QueuedConnection);
  }
}

void TrayController::RunCommand(MenuCommand c) {
  switch (c) {
    case MenuCommand::PinPuk: {
      ShowSplash();
      const std::string folder = ProgramsFolder();
      if (folder.empty()) {
        Trace(1, "vexamon: no programs folder: the PIN manager cannot be started\n");
        return;
      }
      StartProgram(PinManagerLaunch(folder));
      return;
    }
    case MenuCommand::ShowCert: {
      ShowSplash();
      // With no monitor set, the decision is asked with "not busy" and zero cards.
      const bool busy = m_monitor != nullptr && m_monitor->Busy();
      const std::size_t cards = m_monitor != nullptr ? m_monitor->PresentCards() : 0;
      switch (DecideShowCert(busy, cards)) {
        case ShowCertDecision::Busy:
          ShowMessage(IDS_BUSY, IDS_ATTENTION, false);
          return;
        case ShowCertDecision::NoCard:
          ShowMessage(IDS_NO_CARD, IDS_APPNAME, true);
          return;
        case ShowCertDecision::Start:
          break;
      }
      const std::string folder = ProgramsFolder();
      if (folder.empty()) {
        Trace(1, "vexamon: no programs folder: the card tool cannot be started\n");
        return;
      }
      StartProgram(CertificateListLaunch(folder));
      return;
    }
    case MenuCommand::About:
      ShowAbout();
      return;
    case MenuCommand::Close:
      emit quitRequested();
      return;
  }
}

void TrayController::StartProgram(const Launch& l) {
  bool started = false;
  try {
    // An empty starter counts as not started without being called, and a starter that throws
    // counts as failed.
    started = m_starter && m_starter(l);
  } catch (...) {
    started = false;
  }
  if (started)
    Trace(2, "vexamon: started %s\n", l.program.c_str());
  else
    Trace(1, "vexamon: %s could not be started\n", l.program.c_str());
}

void TrayController::ShowSplash() {
  // While a splash is open no second one is made. After it closes, the pointer is null and the
  // next call shows a new one.
  if (m_splash) return;  // one is up already
  m_splash = new SplashWindow;
  m_splash->show();
}

void TrayController::ShowAbout() {
  // An open About box is raised and reused instead of being built again.
  if (!m_about) m_about = new AboutDialog;
  m_about->show();
  m_about->raise();
  m_about->activateWindow();
}

void TrayController::ShowMessage(UINT textId, UINT captionId, bool warning) {
  // The previous box is deleted first, so at most one message is open at a time.
  delete m_message.data();
  m_message = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, Q(captionId), Q(textId),
                              QMessageBox::Ok);
  m_message->setAttribute(Qt::WA_DeleteOnClose);
  m_message->show();
}

}  // namespace vexamon::app
