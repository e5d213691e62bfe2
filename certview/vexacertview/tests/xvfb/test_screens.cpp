// The three dialogs on a real X server (run under xvfb-run): each is shown in
// English and in Italian and photographed with ImageMagick's `import` into
// <build>/screenshots/certview_<language>_<window>.png.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <filesystem>
#include <string>

#include "dialog_bed.h"
#include "view_helpers.h"

namespace vexa::test {
namespace {

// Runs a program while the dialogs go on painting; its exit code (-1 when it
// did not end within the bound) and its output.
int RunProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(10000)) return -1;
  QElapsedTimer clock;
  clock.start();
  // The process may end while a nested event loop runs (a modal window the
  // program's action opened): then it is no longer running and there is no
  // finish left to wait for.
  while (p.state() != QProcess::NotRunning && !p.waitForFinished(20)) {
    QApplication::processEvents();
    if (clock.elapsed() > 30000) {
      p.kill();
      p.waitForFinished(5000);
      return -1;
    }
  }
  if (out != nullptr) *out = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Shows the window, waits (bounded) until it is on the screen with its
// contents painted, and photographs it.
void Shoot(QWidget* w, const std::string& language, const std::string& name) {
  w->show();
  w->raise();
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w, 10000)) << name;
  const QString id = QString::number(w->winId());
  // Painted: the window shows more than a few colours.
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    QByteArray colours;
    QApplication::processEvents();
    if (RunProgram("import", {"-window", id, "-format", "%k", "info:"}, &colours) == 0 && colours.trimmed().toInt() > 8) break;
    ASSERT_LT(clock.elapsed(), 20000) << name << " never painted";
  }
  std::filesystem::create_directories(VEXA_SCREENSHOT_DIR);
  const std::string file = std::string(VEXA_SCREENSHOT_DIR) + "/certview_" + language + "_" + name + ".png";
  ASSERT_EQ(RunProgram("import", {"-window", id, QString::fromStdString(file)}), 0) << file;
  EXPECT_GT(std::filesystem::file_size(file), 2000u) << file;
}

class CertviewScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    qputenv("QT_QPA_PLATFORM", "xcb");
    App();
  }
  PrivateStores m_stores;
};

TEST_F(CertviewScreens, DialogsInEachLanguage) {
  const Ca ca = MakeCa("Prova Root CA");
  Spec s;
  s.subject = {{"C", "IT", Str::Printable}, {"O", "Banca Prova"}, {"CN", "Mario Rossi"},
               {"emailAddress", "mario@example.com", Str::Ia5}};
  s.serial = {0x4A, 0x01, 0xBC, 0x7F};
  s.digest = "SHA1";
  s.extensions = {{"subjectAltName", "email:mario@example.com"},
                  {"basicConstraints", "critical,CA:FALSE"},
                  {"keyUsage", "critical,digitalSignature,nonRepudiation"}};
  s.issuerDer = ca.der;
  s.issuerKey = ca.key;
  const Der user = MakeCert(s);
  Spec o = s;
  o.subject = {{"C", "IT", Str::Printable}, {"CN", "Luisa Bianchi"}};
  o.extensions.clear();
  o.serial = {0x77};
  const Der other = MakeCert(o);
  ASSERT_TRUE(PrivateStores::Add("CA", CERT_SYSTEM_STORE_CURRENT_USER, ca.der));
  ASSERT_TRUE(PrivateStores::Add("MY", CERT_SYSTEM_STORE_CURRENT_USER, user));

  const struct {
    const char* locale;
    const char* name;
  } languages[] = {{"C", "en"}, {"it_IT.UTF-8", "it"}};
  for (const auto& l : languages) {
    SCOPED_TRACE(l.name);
    ::setenv("LANG", l.locale, 1);
    ::setenv("LC_ALL", l.locale, 1);
    {
      CCertviewDlg viewer(user.data(), user.size());
      viewer.move(20, 20);
      viewer.show();
      auto* list = Child<QTreeWidget>(&viewer, "certificateFields");
      list->setCurrentItem(list->topLevelItem(3));  // Subject
      Shoot(&viewer, l.name, "viewer");
      list->setCurrentItem(list->topLevelItem(8));  // Public Key, fixed pitch
      Shoot(&viewer, l.name, "viewer_publickey");
    }
    {
      CShowCertList certs;
      Context u = MakeContext(user), c = MakeContext(ca.der), x = MakeContext(other);
      certs.AddCertificate(CCertificatesList(CCertificatesList::CLASS_END_ENTITY, "Virtual Reader A 00 00", u.get()));
      certs.AddCertificate(CCertificatesList(CCertificatesList::CLASS_CA, "Virtual Reader A 00 00", c.get()));
      certs.AddCertificate(CCertificatesList(CCertificatesList::CLASS_END_ENTITY, "Virtual Reader B 01 00", x.get()));
      certs.move(20, 20);
      certs.show();
      Child<QTreeWidget>(&certs, "list")->setCurrentItem(Child<QTreeWidget>(&certs, "list")->topLevelItem(0));
      Shoot(&certs, l.name, "certlist");

      // A real click on "View Certificate" opens the viewer of the chosen row.
      bool viewed = false;
      ModalAnswerer answer([&](QWidget* w) {
        auto* viewer = qobject_cast<CCertviewDlg*>(w);
        if (viewer == nullptr) return false;
        QMetaObject::invokeMethod(
            viewer,
            [&, viewer] {
              Shoot(viewer, l.name, "certlist_viewer");
              EXPECT_EQ(Child<QTreeWidget>(viewer, "certificateFields")->topLevelItem(1)->text(1),
                        QStringLiteral("4A 01 BC 7F"));
              viewed = true;
              viewer->accept();
            },
            Qt::QueuedConnection);
        return true;
      });
      QPushButton* view = Child<QPushButton>(&certs, "viewButton");
      const QPoint at = view->mapTo(&certs, view->rect().center());
      ASSERT_EQ(RunProgram("xdotool", {"mousemove", "--window", QString::number(certs.winId()), QString::number(at.x()),
                                QString::number(at.y()), "click", "1"}),
                0);
      QElapsedTimer clock;
      clock.start();
      while (!viewed && clock.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 20);
      EXPECT_TRUE(viewed) << "the click opened no viewer";
      EXPECT_FALSE(answer.timedOut());
    }
    {
      CSignerInfo signers(1, nullptr);
      signers.AddSigner(MakeContext(user).release());
      signers.AddSigner(MakeContext(other).release());
      signers.SetSignDate(0, "13/12/2026 10:15");
      signers.SetSignDate(1, "13/12/2026 11:40");
      signers.move(20, 20);
      signers.show();
      Child<QTreeWidget>(&signers, "list")->topLevelItem(0)->setCheckState(0, Qt::Checked);
      Shoot(&signers, l.name, "signers");
    }
  }
}

}  // namespace
}  // namespace vexa::test
