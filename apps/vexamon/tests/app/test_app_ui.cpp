// The monitor program's own logic on the offscreen platform: the menu built
// from the registry values at each opening, the command-line words and the
// D-Bus service file they write, the icon animation driven from other
// threads, the certificate-list command's refusals and the programs the menu
// starts, the About box and the splash in English and Italian.
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_strings.h"
#include "command_line.h"
#include "fake_monitor.h"
#include "menu_settings.h"
#include "temp_dir.h"
#include "tray.h"

using namespace vexamon::app;

// Registers the Command enum with Qt's meta-type system, so the data-driven test can hold it in a
// QTest column and read it back with QFETCH.
Q_DECLARE_METATYPE(vexamon::app::Command)

namespace {

// Reads the whole file into a string through its stream buffer. A file that cannot be opened gives
// an empty string, so the tests check existence separately when that matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the entry texts in menu order, so a comparison checks both which entries are shown and
// the order they come in.
QStringList MenuTexts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << a->text();
  return out;
}

// Sets LC_ALL in this process's environment. Tests call it before they build the tray or run a
// command, so the texts they read follow the chosen language.
void SetLanguage(const char* lang) { qputenv("LC_ALL", lang); }

}  // namespace

// Each test function, and each row of a data-driven one, runs between init and cleanup, so it gets
// a fresh folder and registry and no windows left over from earlier tests.
class AppUiTest : public QObject {
  Q_OBJECT

 private:
  // Owned here: init creates it and cleanup deletes it and sets it back to null, so each row works
  // in a folder of its own.
  vexa::test::TempDir* m_dir = nullptr;

  // The machine registry of this test: the configuration key with these value lines.
  void WriteRegistry(const QStringList& lines) {
    // Opening the stream truncates the file, so each call replaces every earlier value;
    // menuIsBuiltAtEachOpening relies on this to turn entries off and then back on.
    std::ofstream reg(*m_dir / "registry.reg");
    // Every value line written after this section line belongs to the configuration key, unless a
    // row writes a section line of its own to switch to another key.
    reg << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n";
    // Lines are written verbatim, so a data row can hold raw registry syntax, section lines
    // included.
    for (const QString& l : lines) reg << l.toStdString() << "\n";
  }

  // A program at path that writes its arguments, one per line, to out.
  static void WriteRecorder(const std::string& path, const std::string& out) {
    // Creates the parent folders, so a recorder can sit in a subfolder such as VexaCSP under the
    // install folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The script writes one argument per line to out.tmp and then renames it to out. The file
    // appears only once it is complete, so a test polling for its existence never reads half of
    // it. With no arguments the loop writes nothing, and out exists but is empty.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << out << ".tmp\nmv " << out
                        << ".tmp " << out << "\n";
    ::chmod(path.c_str(), 0755);
  }

 private slots:
  // The default state for each test: an empty registry (so every menu entry is shown),
  // VEXA_REGISTRY pointing at it, and the C language.
  void init() {
    m_dir = new vexa::test::TempDir("vexamon-ui");
    WriteRegistry({});
    qputenv("VEXA_REGISTRY", QByteArray::fromStdString(*m_dir / "registry.reg"));
    SetLanguage("C");
    RegisterStrings();
  }
  // Deletes every top-level window a test opened (About box, splash, message box) so none survives
  // into the next test. It also unsets XDG_DATA_HOME, which the service-file tests set, relative
  // value included.
  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    qunsetenv("XDG_DATA_HOME");
    delete m_dir;
    m_dir = nullptr;
  }

  // ---- the menu ------------------------------------------------------------------

  void menuFollowsTheRegistry_data() {
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("entries");
    // The entries carry two leading spaces. The close entry is expected with the same text in
    // English and Italian, as menuSpeaksItalian also shows.
    const QString pin = "  PIN PUK Management", list = "  ShowCertificateList", about = "  About",
                  close = "  Termina vexamon";
    // An absent value shows its entry.
    QTest::newRow("no values: every entry") << QStringList{} << QStringList{pin, list, about, close};
    // A dword is stored low byte first, so dword 0 has first byte 0, and the entry is hidden.
    QTest::newRow("dword 0 hides") << QStringList{"\"Menu_PINPUKMANAGER\"=dword:00000000"}
                                   << QStringList{list, about, close};
    // Only a first byte of 1 shows an entry. Byte 2 is not 1, so the certificate-list entry is
    // hidden.
    QTest::newRow("first byte 2 hides") << QStringList{"\"Menu_SHOWCERT\"=hex:02"} << QStringList{pin, about, close};
    // hex:01,00,07 has first byte 1. dword:00000001 is stored as 01 00 00 00, also first byte 1.
    // Both entries stay.
    QTest::newRow("first byte 1 shows, the rest ignored")
        << QStringList{"\"Menu_ABOUT\"=hex:01,00,07", "\"Menu_CLOSE\"=dword:00000001"}
        << QStringList{pin, list, about, close};
    // dword:00000100 is stored as 00 01 00 00, so its first byte is 0 and Close is hidden, even
    // though the number is not zero.
    QTest::newRow("dword 0x100: first byte 0 hides") << QStringList{"\"Menu_CLOSE\"=dword:00000100"}
                                                     << QStringList{pin, list, about};
    // An empty binary value has no first byte, which counts as hidden.
    QTest::newRow("empty value hides") << QStringList{"\"Menu_ABOUT\"=hex:"} << QStringList{pin, list, close};
    // A string value is not a byte value, so the text "1" hides the entry just as 0 would.
    QTest::newRow("text \"1\" is not byte 1") << QStringList{"\"Menu_PINPUKMANAGER\"=\"1\""}
                                              << QStringList{list, about, close};
    // With all four hidden, the menu is left with no entries at all.
    QTest::newRow("all hidden")
        << QStringList{"\"Menu_PINPUKMANAGER\"=dword:00000000", "\"Menu_SHOWCERT\"=dword:00000000",
                       "\"Menu_ABOUT\"=dword:00000000", "\"Menu_CLOSE\"=dword:00000000"}
        << QStringList{};
    // The section line moves the Close value under another key, so the configuration key has no
    // values and all four entries remain.
    QTest::newRow("another key's value is not ours") << QStringList{"[HKEY_LOCAL_MACHINE\\Software\\Other]",
                                                                    "\"Menu_CLOSE\"=dword:00000000"}
                                                     << QStringList{pin, list, about, close};
  }
  // The registry is written after the tray is constructed, and the menu's aboutToShow is emitted
  // by hand. The expected entries can only appear if the menu is built from the registry at
  // opening time.
  void menuFollowsTheRegistry() {
    QFETCH(QStringList, values);
    QFETCH(QStringList, entries);
    TrayController tray;
    WriteRegistry(values);
    emit tray.Menu()->aboutToShow();
    QCOMPARE(MenuTexts(tray.Menu()), entries);
    // Every entry carries its picture.
    for (QAction* a : tray.Menu()->actions()) QVERIFY(!a->icon().isNull());
  }

  // One tray, opened three times: four entries, then two, then four again. This shows each opening
  // reads the registry anew and that hidden entries come back.
  void menuIsBuiltAtEachOpening() {
    TrayController tray;
    emit tray.Menu()->aboutToShow();
    QCOMPARE(tray.Menu()->actions().size(), 4);
    WriteRegistry({"\"Menu_ABOUT\"=dword:00000000", "\"Menu_SHOWCERT\"=dword:00000000"});
    emit tray.Menu()->aboutToShow();
    QCOMPARE(MenuTexts(tray.Menu()), (QStringList{"  PIN PUK Management", "  Termina vexamon"}));
    WriteRegistry({});
    emit tray.Menu()->aboutToShow();
    QCOMPARE(tray.Menu()->actions().size(), 4);
  }

  // The language is set before the tray is built, and the Italian texts keep the same two-space
  // indent.
  void menuSpeaksItalian() {
    SetLanguage("it_IT.UTF-8");
    TrayController tray;
    emit tray.Menu()->aboutToShow();
    QCOMPARE(MenuTexts(tray.Menu()), (QStringList{"  Gestione PIN PUK", "  Mostra elenco certificati",
                                                  "  Informazioni", "  Termina vexamon"}));
  }

  // Menu_ON decides whether there is a tray icon: absent or 1 gives one, 0 gives none.
  void menuOnHidesTheIcon_data() {
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<bool>("icon");
    QTest::newRow("absent") << QStringList{} << true;
    QTest::newRow("1") << QStringList{"\"Menu_ON\"=dword:00000001"} << true;
    QTest::newRow("0") << QStringList{"\"Menu_ON\"=dword:00000000"} << false;
  }
  // Checks the parsed setting directly first, then that a started tray follows it. The tooltip is
  // read only when an icon exists.
  void menuOnHidesTheIcon() {
    QFETCH(QStringList, values);
    QFETCH(bool, icon);
    WriteRegistry(values);
    QCOMPARE(ReadMenuSettings().icon, icon);
    TrayController tray;
    tray.Start(false);
    QCOMPARE(tray.Icon() != nullptr, icon);
    if (icon) QCOMPARE(tray.Icon()->toolTip(), QString("VEXA API"));
  }

  // Triggering Close must emit quitRequested exactly once and must not open an About box.
  void closeEntryAsksToQuitAndNothingElse() {
    TrayController tray;
    QSignalSpy quit(&tray, &TrayController::quitRequested);
    emit tray.Menu()->aboutToShow();
    // Close is the last entry. It is identified by the command number stored in its data, which is
    // what the check compares.
    QAction* close = tray.Menu()->actions().last();
    QCOMPARE(close->data().toInt(), static_cast<int>(MenuCommand::Close));
    close->trigger();
    // QTRY_COMPARE lets the event loop run, so the test also passes if the signal reaches the spy
    // later rather than during trigger().
    QTRY_COMPARE(quit.count(), 1);
    QVERIFY(tray.OpenAbout() == nullptr);
  }

  // ---- the command line and the service file ---------------------------------------

  void commandLineWords_data() {
    // Rows fix the rules: one hyphen, two hyphens or a slash; the word in any letter case; exact
    // length. Other arguments are skipped, and the first matching word decides.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Command>("command");
    QTest::newRow("nothing") << QStringList{} << Command::Run;
    QTest::newRow("-RegServer") << QStringList{"-RegServer"} << Command::RegServer;
    QTest::newRow("/regserver") << QStringList{"/regserver"} << Command::RegServer;
    QTest::newRow("--REGSERVER") << QStringList{"--REGSERVER"} << Command::RegServer;
    QTest::newRow("-UnregServer") << QStringList{"-UnregServer"} << Command::UnregServer;
    QTest::newRow("/UNREGSERVER") << QStringList{"/UNREGSERVER"} << Command::UnregServer;
    QTest::newRow("no hyphen or slash") << QStringList{"RegServer"} << Command::Run;
    QTest::newRow("longer word") << QStringList{"-RegServerX"} << Command::Run;
    // Three hyphens are too many, so the argument is skipped and the program just runs.
    QTest::newRow("three hyphens") << QStringList{"---RegServer"} << Command::Run;
    QTest::newRow("only a slash") << QStringList{"/"} << Command::Run;
    // -foo and x match no word and are passed over, so the later /unregserver decides.
    QTest::newRow("others skipped") << QStringList{"-foo", "x", "/unregserver"} << Command::UnregServer;
    QTest::newRow("the first word wins") << QStringList{"-unregserver", "-regserver"} << Command::UnregServer;
  }
  // ParseCommandLine takes standard strings, so the Qt list is converted first.
  void commandLineWords() {
    QFETCH(QStringList, args);
    QFETCH(Command, command);
    std::vector<std::string> a;
    for (const QString& s : args) a.push_back(s.toStdString());
    QCOMPARE(ParseCommandLine(a), command);
  }

  // With XDG_DATA_HOME set, the file goes to its dbus-1/services folder and holds three lines: the
  // section, the bus name and Exec with the program path.
  void serviceFileNamesTheProgram() {
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(m_dir->str()));
    const std::string file = *m_dir / "dbus-1/services/Vexamon.CertMonitor.service";
    QCOMPARE(ServiceFilePath(), file);
    std::string err;
    QVERIFY(WriteServiceFile("/opt/vexa/bin/vexamon", err));
    QCOMPARE(ReadFile(file), std::string("[D-BUS Service]\nName=Vexamon.CertMonitor\nExec=/opt/vexa/bin/vexamon\n"));
    // A path with a blank, a quote and a backslash is quoted for the bus.
    QVERIFY(WriteServiceFile("/opt/my vexa/a\"b\\c/vexamon", err));
    QCOMPARE(ReadFile(file),
             std::string("[D-BUS Service]\nName=Vexamon.CertMonitor\nExec=\"/opt/my vexa/a\\\"b\\\\c/vexamon\"\n"));
    // No leftover .tmp file remains next to the service file after a write.
    QVERIFY(!std::filesystem::exists(file + ".tmp"));
    // Not an absolute path, or one that would add a line: refused, the file untouched.
    for (const char* bad : {"vexamon", "", "/bin/vexamon\nExec=/bin/sh"}) {
      // Each refusal must set an error text. The next check then confirms the file still holds the
      // quoted path from before.
      QVERIFY(!WriteServiceFile(bad, err));
      QVERIFY(!err.empty());
    }
    QVERIFY(ReadFile(file).find("my vexa") != std::string::npos);
    QVERIFY(RemoveServiceFile(err));
    QVERIFY(!std::filesystem::exists(file));
    // Removing a file that is already absent still reports success.
    QVERIFY(RemoveServiceFile(err));  // already gone: fine
  }

  // Without XDG_DATA_HOME, the folder is HOME/.local/share. A relative XDG_DATA_HOME is treated as
  // unset. HOME is restored at the end; cleanup unsets the relative XDG_DATA_HOME.
  void serviceFileDefaultsToTheHomeDataFolder() {
    qunsetenv("XDG_DATA_HOME");
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(m_dir->str()));
    QCOMPARE(ServiceFilePath(), *m_dir / ".local/share/dbus-1/services/Vexamon.CertMonitor.service");
    qputenv("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
    QCOMPARE(ServiceFilePath(), *m_dir / ".local/share/dbus-1/services/Vexamon.CertMonitor.service");
    qputenv("HOME", home);
  }

  // Runs the real program with two spellings of the words and DISPLAY removed. Each run must exit
  // 0.
  void theProgramRegistersAndUnregisters() {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", QString::fromStdString(m_dir->str()));
    env.remove("DISPLAY");
    p.setProcessEnvironment(env);
    const std::string file = *m_dir / "dbus-1/services/Vexamon.CertMonitor.service";
    p.start(VEXAMON_PROGRAM, {"/RegServer"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    // Exec must name the program by its canonical path, with links resolved, not by the path it
    // was started with.
    const std::string program = std::filesystem::canonical(VEXAMON_PROGRAM).string();
    QCOMPARE(ReadFile(file), "[D-BUS Service]\nName=Vexamon.CertMonitor\nExec=" + program + "\n");
    p.start(VEXAMON_PROGRAM, {"-unregserver"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(!std::filesystem::exists(file));
  }

  // ---- the animation -------------------------------------------------------------

  void animationFollowsTheHooksFromAnyThread() {
    // 200 is the resting icon. Each start and stop comes from a separate thread that is joined at
    // once, and QTRY waits while the change reaches the GUI thread.
    TrayController tray;
    QCOMPARE(tray.IconId(), 200);
    std::thread([&] { tray.AnimationStartAnyThread(); }).join();
    QTRY_VERIFY(tray.Animating());
    // The frames walk 200..207 and start again at 200.
    QTRY_COMPARE_WITH_TIMEOUT(tray.IconId(), 207, 10000);
    // After frame 207 the next frame is 200 again, then 201: the animation wraps instead of
    // stopping at the end.
    QTRY_COMPARE_WITH_TIMEOUT(tray.IconId(), 200, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(tray.IconId(), 201, 2000);
    // Two works at once: the icon stops with the last of them.
    std::thread([&] { tray.AnimationStartAnyThread(); }).join();
    std::thread([&] { tray.AnimationStopAnyThread(); }).join();
    QTest::qWait(300);
    QVERIFY(tray.Animating());
    std::thread([&] { tray.AnimationStopAnyThread(); }).join();
    QTRY_VERIFY(!tray.Animating());
    // Resting puts the icon back on frame 200, wherever the animation was.
    QCOMPARE(tray.IconId(), 200);
    // A stop too many leaves it resting.
    std::thread([&] { tray.AnimationStopAnyThread(); }).join();
    QTest::qWait(50);
    QVERIFY(!tray.Animating());
    std::thread([&] { tray.AnimationStartAnyThread(); }).join();
    QTRY_VERIFY(tray.Animating());
  }

  // ---- the commands -----------------------------------------------------------------

  void certificateListCommand_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("started");
    // Busy is checked before cards: with no card as well, the busy message is the one shown.
    QTest::newRow("busy") << "C" << true << 1 << "Attention"
                          << "The application is busy. Retry when the icon stops." << false;
    QTest::newRow("busy, no card: busy first") << "C" << true << 0 << "Attention"
                                               << "The application is busy. Retry when the icon stops." << false;
    QTest::newRow("no card") << "C" << false << 0 << "vexamon"
                             << "No smart card reader or no Tavrix smart card detected." << false;
    QTest::newRow("occupata") << "it_IT.UTF-8" << true << 1 << "Attenzione"
                              << "L'applicazione è occupata. Riprovare quando l'icona si ferma." << false;
    QTest::newRow("nessuna carta") << "it_IT.UTF-8" << false << 0 << "vexamon"
                                   << "Nessun lettore di smart card o nessuna smart card Tavrix rilevata." << false;
    QTest::newRow("a card: the card tool starts") << "C" << false << 2 << "" << "" << true;
  }
  // The registry Path points at the test folder. The starter is replaced by one that records each
  // launch and reports success, so nothing is really run.
  void certificateListCommand() {
    QFETCH(QString, lang);
    QFETCH(bool, busy);
    QFETCH(int, cards);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    QFETCH(bool, started);
    SetLanguage(lang.toUtf8().constData());
    WriteRegistry({QString("\"Path\"=\"%1\"").arg(QString::fromStdString(m_dir->str()))});
    vexamon::test::FakeMonitor monitor;
    monitor.busy = busy;
    monitor.cards = static_cast<std::size_t>(cards);
    TrayController tray;
    tray.SetMonitor(&monitor);
    std::vector<Launch> launches;
    tray.SetStarter([&](const Launch& l) {
      launches.push_back(l);
      return true;
    });
    tray.RunCommand(MenuCommand::ShowCert);
    QVERIFY(tray.OpenSplash() != nullptr);  // the splash shows either way
    if (started) {
      QCOMPARE(launches.size(), std::size_t{1});
      // No card tool exists in this folder, yet the program expected is Path/VexaCSP/vexainst,
      // with the single argument showcert.
      QCOMPARE(launches[0].program, *m_dir / "VexaCSP/vexainst");
      QCOMPARE(launches[0].args, std::vector<std::string>{"showcert"});
      QVERIFY(tray.OpenMessage() == nullptr);
    } else {
      QVERIFY(launches.empty());
      QVERIFY(tray.OpenMessage() != nullptr);
      QCOMPARE(tray.OpenMessage()->windowTitle(), caption);
      QCOMPARE(tray.OpenMessage()->text(), text);
    }
  }

  // No starter is set, so real programs are started, from a folder whose name contains a blank.
  // Detached processes finish in their own time, hence the long polls.
  void menuStartsTheProgramsFromTheInstallFolder() {
    // Real programs started detached, with their arguments only.
    const std::string folder = *m_dir / "inst dir";
    WriteRecorder(folder + "/vexapin", *m_dir / "pin.out");
    WriteRecorder(folder + "/VexaCSP/vexainst", *m_dir / "inst.out");
    WriteRegistry({QString("\"Path\"=\"%1/\"").arg(QString::fromStdString(folder))});  // a trailing slash is fine
    vexamon::test::FakeMonitor monitor;
    monitor.cards = 1;
    TrayController tray;
    tray.SetMonitor(&monitor);
    tray.RunCommand(MenuCommand::PinPuk);
    tray.RunCommand(MenuCommand::ShowCert);
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(*m_dir / "pin.out"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(*m_dir / "inst.out"), 20000);
    // PIN management gets no arguments, so its recorder leaves an empty file. The card tool gets
    // only showcert.
    QCOMPARE(ReadFile(*m_dir / "pin.out"), std::string(""));
    QCOMPARE(ReadFile(*m_dir / "inst.out"), std::string("showcert\n"));
  }

  // Without a usable "Path" the programs are looked for next to the monitor
  // program (here: this test program's folder, which holds neither).
  void menuWithoutInstallFolderOrProgramGoesOn_data() {
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("folder");
    // The folder of the running test binary, with links resolved. The expected programs are looked
    // for there.
    const QString own =
        QString::fromStdString(std::filesystem::canonical("/proc/self/exe").parent_path().string());
    QTest::newRow("no Path: the program's folder") << QStringList{} << own;
    // A relative Path is treated as having no Path.
    QTest::newRow("relative Path: the program's folder") << QStringList{"\"Path\"=\"relative\""} << own;
    // An absolute Path is used even when the folder does not exist.
    QTest::newRow("Path without the programs") << QStringList{"\"Path\"=\"/nonexistent/vexa\""}
                                               << "/nonexistent/vexa";
  }
  // The starter fails exactly when the file is missing, so both starts fail here. Both are still
  // attempted in order, and no message box opens.
  void menuWithoutInstallFolderOrProgramGoesOn() {
    QFETCH(QStringList, values);
    QFETCH(QString, folder);
    WriteRegistry(values);
    vexamon::test::FakeMonitor monitor;
    monitor.cards = 1;
    TrayController tray;
    tray.SetMonitor(&monitor);
    std::vector<std::string> started;
    tray.SetStarter([&](const Launch& l) {
      started.push_back(l.program);
      return std::filesystem::exists(l.program);  // as the real start: fails without the file
    });
    tray.RunCommand(MenuCommand::PinPuk);
    tray.RunCommand(MenuCommand::ShowCert);
    const std::string f = folder.toStdString();
    QCOMPARE(started, (std::vector<std::string>{f + "/vexapin", f + "/VexaCSP/vexainst"}));
    QVERIFY(tray.OpenMessage() == nullptr);  // traced, no box
  }

  // The card tool is looked for in its own folder under the programs' folder
  // first, then next to the monitor (an installation with every program in bin/).
  void cardToolIsFoundInEitherInstallLayout_data() {
    // Which card-tool files exist under bin, and which one must be the one started.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("started");
    QTest::newRow("its own folder") << QStringList{"VexaCSP/vexainst"} << "VexaCSP/vexainst";
    QTest::newRow("every program in one folder") << QStringList{"vexainst"} << "vexainst";
    QTest::newRow("both: its own folder first") << QStringList{"VexaCSP/vexainst", "vexainst"}
                                                << "VexaCSP/vexainst";
  }
  void cardToolIsFoundInEitherInstallLayout() {
    QFETCH(QStringList, present);
    QFETCH(QString, started);
    const std::string folder = *m_dir / "bin";
    WriteRecorder(folder + "/vexapin", *m_dir / "pin.out");
    for (const QString& p : present)
      WriteRecorder(folder + "/" + p.toStdString(), *m_dir / (p == started ? "inst.out" : "wrong.out"));
    WriteRegistry({QString("\"Path\"=\"%1\"").arg(QString::fromStdString(folder))});
    // Checks the lookup directly, then through a real run from the menu.
    QCOMPARE(CertificateListLaunch(folder).program, folder + "/" + started.toStdString());
    vexamon::test::FakeMonitor monitor;
    monitor.cards = 1;
    TrayController tray;
    tray.SetMonitor(&monitor);
    tray.RunCommand(MenuCommand::PinPuk);
    tray.RunCommand(MenuCommand::ShowCert);
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(*m_dir / "pin.out"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(*m_dir / "inst.out"), 20000);
    QCOMPARE(ReadFile(*m_dir / "inst.out"), std::string("showcert\n"));
    QVERIFY(!std::filesystem::exists(*m_dir / "wrong.out"));
  }

  // ---- the About box and the splash ------------------------------------------------

  void aboutBoxTexts_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("English") << "C" << "About..."
                             << QStringList{"Smart Card Daemon", "vexamon v.1.0.2.0", "VEXA API ver. 1.0.2.0"};
    QTest::newRow("Italian") << "it_IT.UTF-8" << "Informazioni..."
                             << QStringList{"Servizio smart card", "vexamon v.1.0.2.0", "VEXA API ver. 1.0.2.0"};
  }
  void aboutBoxTexts() {
    QFETCH(QString, lang);
    QFETCH(QString, title);
    QFETCH(QStringList, labels);
    SetLanguage(lang.toUtf8().constData());
    TrayController tray;
    tray.RunCommand(MenuCommand::About);
    // qobject_cast returns null if the open window is not an AboutDialog, which the next check
    // catches.
    auto* about = qobject_cast<AboutDialog*>(tray.OpenAbout());
    QVERIFY(about != nullptr);
    QVERIFY(about->isVisible());
    QCOMPARE(about->windowTitle(), title);
    QCOMPARE(about->VersionLabel()->text(), QString("VEXA API ver. 1.0.2.0"));
    QStringList texts;
    // Collects every non-empty label text, so the expected labels only have to be present; their
    // order is not checked.
    for (QLabel* l : about->findChildren<QLabel*>())
      if (!l->text().isEmpty()) texts << l->text();
    for (const QString& l : labels) QVERIFY2(texts.contains(l), qPrintable(l));
    // A second About command shows the same box, not a second one.
    tray.RunCommand(MenuCommand::About);
    // The second command returns the same pointer, so the open box is reused.
    QCOMPARE(tray.OpenAbout(), about);
    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Only the horizontal centre is compared, within two pixels of the screen's available area.
    QVERIFY(qAbs(about->geometry().center().x() - screen.center().x()) <= 2);
  }

  void splashShowsItsVersionAndClosesAfterOneAndAHalfSeconds() {
    TrayController tray;
    // Start(true) shows the splash; menuOnHidesTheIcon passes false and expects no splash check.
    tray.Start(true);
    auto* splash = qobject_cast<SplashWindow*>(tray.OpenSplash());
    QVERIFY(splash != nullptr);
    QVERIFY(splash->isVisible());
    QCOMPARE(splash->VersionLabel()->text(), QString("VEXA API ver. 1.0.2.1"));
    // A timer never fires early: at one second it is still there.
    QTest::qWait(1000);
    QVERIFY(tray.OpenSplash() != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(tray.OpenSplash() == nullptr, 10000);
  }
};

// QTEST_MAIN creates a QApplication, which the widgets in these tests need.
QTEST_MAIN(AppUiTest)
#include "test_app_ui.moc"
