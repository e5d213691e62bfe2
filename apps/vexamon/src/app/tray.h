// The monitor's face: the tray icon with its animation and its menu, the
// splash and the About box. Lives on the GUI thread; the animation hooks may
// be called from any thread.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

#include "menu_settings.h"
#include "monitor_calls.h"

#include <QLabel>
#include <QMessageBox>

namespace vexamon::app {

// Dialog 224: the program's picture and "VEXA API ver. 1.0.2.1"; it closes
// itself after 1.5 seconds.
class SplashWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SplashWindow(int milliseconds = 1500);
  QLabel* VersionLabel() const { return m_version; }  // control 215

 private:
  QLabel* m_version = nullptr;
};

// Dialog 204, "About...".
class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
  QLabel* VersionLabel() const { return m_version; }  // control 215

 private:
  QLabel* m_version = nullptr;
};

class TrayController : public QObject {
  Q_OBJECT
 public:
  // Starts a program from the menu; true when it started.
  using Starter = std::function<bool(const Launch&)>;

  explicit TrayController(QObject* parent = nullptr);
  ~TrayController() override;

  // The monitor the menu asks (busy, cards present); may be set after Start.
  void SetMonitor(MonitorCalls* monitor) { m_monitor = monitor; }
  // Replaces the way programs are started (the default: detached, with the
  // launch's arguments only).
  void SetStarter(Starter s) { m_starter = std::move(s); }

  // Shows the splash and, unless "Menu_ON" hides it, the icon (at once when a
  // tray is there, otherwise as soon as one appears).
  void Start(bool splash = true);

  // The hooks the monitor calls around each copy or deletion (any thread).
  void AnimationStartAnyThread();
  void AnimationStopAnyThread();

  // Rebuilds the menu from the registry values (done at each opening).
  void BuildMenu();
  // Runs a menu command.
  void RunCommand(MenuCommand c);

  // For tests and the Xvfb run.
  QMenu* Menu() const { return m_menu.get(); }
  QSystemTrayIcon* Icon() const { return m_icon.get(); }
  int IconId() const { return m_iconId; }
  bool Animating() const { return m_animation.isActive(); }
  QWidget* OpenAbout() const { return m_about; }
  QWidget* OpenSplash() const { return m_splash; }
  QMessageBox* OpenMessage() const { return m_message; }

 signals:
  void quitRequested();

 private:
  void ShowSplash();
  void ShowAbout();
  void ShowMessage(UINT textId, UINT captionId, bool warning);
  void StartProgram(const Launch& l);
  void SetIcon(int id);
  void OnAnimationStart();
  void OnAnimationStop();
  void Step();
  void ShowIconWhenTrayIsThere();

  MonitorCalls* m_monitor = nullptr;
  Starter m_starter;
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_icon;
  QTimer m_animation;   // 250 ms, steps the icon through the frames
  QTimer m_trayWatch;   // looks for a tray until one appears
  int m_iconId;
  int m_animations = 0;  // copies or deletions under way (GUI thread only)
  QPointer<AboutDialog> m_about;
  QPointer<SplashWindow> m_splash;
  QPointer<QMessageBox> m_message;
};

}  // namespace vexamon::app
