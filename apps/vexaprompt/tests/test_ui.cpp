// The prompt program's dialogs and request loop on the offscreen platform: the
// texts and buttons a request shows, the answer each button gives, the PIN
// dialog's limits and wiping, and the loop over a real socketpair.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QTemporaryDir>
#include <QWizard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "prompt_ui.h"
#include "vexa/platform/fd.h"
#include "vexa/platform/prompt_finger.h"

using vexa::Language;
using vexa::MessageBoxRequest;
using vexa::PinAnswer;
using vexa::PinRequest;
using vexa::PromptAnswer;
using vexa::PromptButtons;
using vexa::PromptIcon;
namespace str = vexa::promptstr;
namespace fstr = vexa::fingerstr;
namespace wire = vexa::promptwire;

// Registers Language as a metatype, so it can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(vexa::Language)

namespace {

// Runs action on the first visible top-level widget of type W once one shows
// (polled from the event loop of whatever modal dialog is running).
template <class W>
void WhenShown(std::function<void(W*)> action) {
  // The timer has no parent, so deleteLater is what frees it. It fires from whatever event loop
  // runs, including the nested exec() of a modal dialog.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, action] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // Hidden widgets are skipped, so a dialog that is no longer visible but not yet destroyed
      // does not match.
      if (auto* d = qobject_cast<W*>(w); d != nullptr && d->isVisible()) {
        timer->stop();
        timer->deleteLater();
        // The timer is stopped before action runs. The action may therefore click a button that
        // ends an exec() or register the next WhenShown.
        action(d);
        return;
      }
    }
  });
  timer->start();
}

// Runs action once cond holds (polled from whatever event loop runs).
void WhenTrue(std::function<bool()> cond, std::function<void()> action) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, cond, action] {
    // Polled every 10 until cond holds; action runs once after the timer has been stopped.
    if (!cond()) return;
    timer->stop();
    timer->deleteLater();
    action();
  });
  timer->start();
}

QStringList ButtonTexts(QMessageBox& box) {
  QStringList texts;
  for (QAbstractButton* b : box.buttons()) texts << b->text();
  // Sorted, so the comparison does not depend on the order in which the platform style lays out
  // the buttons.
  texts.sort();
  return texts;
}

}  // namespace

class PromptUiTest : public QObject {
  Q_OBJECT

 private slots:
  // Text needs the string table registered before any dialog is built.
  void initTestCase() { QVERIFY(vexa::RegisterPromptStrings()); }

  void boxShowsTheRequestedTexts_data() {
    QTest::addColumn<quint32>("textId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("captionId");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<vexa::Language>("lang");
    QTest::addColumn<QString>("wantTitle");
    QTest::addColumn<QString>("wantText");
    QTest::addColumn<QStringList>("wantButtons");
    QTest::addColumn<int>("wantIcon");

    // The extra text is appended after a newline to the table text, and the caption comes from its
    // id.
    QTest::newRow("directory full, English") << quint32(str::kDirectoryFull) << QString() << quint32(str::kAttention)
        << int(PromptButtons::Ok) << int(PromptIcon::Information) << QString("Error : 0x00006a84")
        << Language::English << QString("Attention")
        << QString("The smartcard cannot be updated due to a lack of memory in the GDO file. The last changes made "
                   "to the contents of the smartcard will not be written. Please remove the smartcard from the "
                   "reader.\nError : 0x00006a84")
        << QStringList{"OK"} << int(QMessageBox::Information);
    // With caption id 0 and no literal caption, the default caption appears in Italian. The sorted
    // buttons are Cancel's and Retry's Italian texts.
    QTest::newRow("not the same card, Italian") << quint32(str::kNotSameCard) << QString() << quint32(0)
        << int(PromptButtons::RetryCancel) << int(PromptIcon::Information) << QString("Error : 0x8010000d")
        << Language::Italian << QString("Smartcard")
        << QString::fromUtf8("La smartcard inserita non \xc3\xa8 la stessa di prima!\nError : 0x8010000d")
        << QStringList{"Annulla", "Riprova"} << int(QMessageBox::Information);
    // Text id 0 means the literal text is shown; PromptIcon::None gives no icon.
    QTest::newRow("no icon, literal text") << quint32(0) << QString("Plain words") << quint32(str::kAttention)
        << int(PromptButtons::Ok) << int(PromptIcon::None) << QString() << Language::Italian
        << QString("Attenzione") << QString("Plain words") << QStringList{"OK"} << int(QMessageBox::NoIcon);
    QTest::newRow("presence, Retry/Cancel English") << quint32(str::kVerifyPresence) << QString() << quint32(0)
        << int(PromptButtons::RetryCancel) << int(PromptIcon::Warning) << QString() << Language::English
        << QString("Smart card") << QString("Verify the presence of the smartcard")
        << QStringList{"Cancel", "Retry"} << int(QMessageBox::Warning);
    QTest::newRow("blocked PIN, Yes/No English") << quint32(0) << QString("The PIN is blocked! To unlock?")
        << quint32(0) << int(PromptButtons::YesNo) << int(PromptIcon::Question) << QString() << Language::English
        << QString("Smart card") << QString("The PIN is blocked! To unlock?") << QStringList{"No", "Yes"}
        << int(QMessageBox::Question);
    // A literal text is shown as given in any language; only the caption and the buttons are
    // translated.
    QTest::newRow("blocked PIN, Yes/No Italian") << quint32(0) << QString("The PIN is blocked! To unlock?")
        << quint32(0) << int(PromptButtons::YesNo) << int(PromptIcon::Question) << QString() << Language::Italian
        << QString("Smartcard") << QString("The PIN is blocked! To unlock?")
        << QStringList{"No", QString::fromUtf8("S\xc3\xac")} << int(QMessageBox::Question);
  }

  // Each QTEST compares against the row's column of that name.
  void boxShowsTheRequestedTexts() {
    QFETCH(quint32, textId);
    QFETCH(QString, text);
    QFETCH(quint32, captionId);
    QFETCH(int, buttons);
    QFETCH(int, icon);
    QFETCH(QString, extra);
    QFETCH(vexa::Language, lang);
    MessageBoxRequest r;
    r.textId = textId;
    r.text = text.toStdString();
    r.captionId = captionId;
    r.buttons = static_cast<PromptButtons>(buttons);
    r.icon = static_cast<PromptIcon>(icon);
    r.extra = extra.toStdString();
    auto box = vexaprompt::BuildMessageBox(r, lang);
    QTEST(box->windowTitle(), "wantTitle");
    QTEST(box->text(), "wantText");
    QTEST(ButtonTexts(*box), "wantButtons");
    QTEST(int(box->icon()), "wantIcon");
  }

  // NoButton in a case means Escape, which must give the escape button's answer: Cancel, OK or No.
  void eachButtonGivesItsAnswer() {
    struct Case {
      PromptButtons buttons;
      QMessageBox::StandardButton press;  // NoButton: Escape
      PromptAnswer want;
    } cases[] = {
        {PromptButtons::RetryCancel, QMessageBox::Retry, PromptAnswer::Retry},
        {PromptButtons::RetryCancel, QMessageBox::Cancel, PromptAnswer::Cancel},
        {PromptButtons::RetryCancel, QMessageBox::NoButton, PromptAnswer::Cancel},
        {PromptButtons::Ok, QMessageBox::Ok, PromptAnswer::Ok},
        {PromptButtons::Ok, QMessageBox::NoButton, PromptAnswer::Ok},
        {PromptButtons::YesNo, QMessageBox::Yes, PromptAnswer::Yes},
        {PromptButtons::YesNo, QMessageBox::No, PromptAnswer::No},
        {PromptButtons::YesNo, QMessageBox::NoButton, PromptAnswer::No},
    };
    for (const Case& c : cases) {
      MessageBoxRequest r;
      r.textId = str::kMustBeUpdated;
      r.buttons = c.buttons;
      auto box = vexaprompt::BuildMessageBox(r, Language::English);
      QMessageBox* b = box.get();
      // The zero-delay shot runs inside exec()'s event loop and ends the box it is scoped to.
      QTimer::singleShot(0, b, [b, c] {
        if (c.press == QMessageBox::NoButton) QTest::keyClick(b, Qt::Key_Escape);
        else b->button(c.press)->click();
      });
      box->exec();
      QCOMPARE(vexaprompt::AnswerOf(*box, c.buttons), c.want);
    }
  }

  // Limits of 5 to 8 bytes; all the digits are one byte each.
  void pinDialogKeepsToTheLimitsAndWipesTheField() {
    PinRequest r;
    r.pinName = "PIN";
    r.info = "Reader 00 00 \\ Token";
    r.minLen = 5;
    r.maxLen = 8;
    vexaprompt::PinDialog d(r, Language::English);
    QCOMPARE(d.windowTitle(), QString("Insert PIN"));
    QCOMPARE(d.infoLabel()->text(), QString("Reader 00 00 \\ Token"));
    QCOMPARE(d.pinField()->echoMode(), QLineEdit::Password);
    // The default request leaves the unblock box disabled.
    QVERIFY(!d.unblockBox()->isEnabled());
    d.show();
    QTest::keyClicks(d.pinField(), "1234");
    QVERIFY(!d.okButton()->isEnabled());  // below the minimum
    // Nine digits in all are typed, and the field's maximum of 8 drops the last one.
    QTest::keyClicks(d.pinField(), "56789");
    QCOMPARE(d.pinField()->text().size(), 8);  // the field stops at the maximum
    QVERIFY(d.okButton()->isEnabled());

    // An implicitly shared copy, so the wipe in TakeAnswer can be seen through it after the field
    // has been cleared.
    const QString held = d.pinField()->text();  // shares the field's characters
    QTimer::singleShot(0, &d, [&d] { d.okButton()->click(); });
    QCOMPARE(d.exec(), int(QDialog::Accepted));
    PinAnswer answer;
    d.TakeAnswer(answer);
    QVERIFY(answer.entered);
    // The answer carries the PIN as UTF-8 bytes.
    QCOMPARE(QByteArray(answer.pin.data(), qsizetype(answer.pin.size())), QByteArray("12345678"));
    QVERIFY(d.pinField()->text().isEmpty());
    QCOMPARE(held.size(), 8);
    for (QChar ch : held) QCOMPARE(ch.unicode(), char16_t(0));  // the characters were overwritten
  }

  void cancelledPinDialogGivesNoPin() {
    PinRequest r;
    r.pinName = "PIN";
    vexaprompt::PinDialog d(r, Language::English);
    d.show();
    QTest::keyClicks(d.pinField(), "1234");
    // Escape rejects the dialog: nothing is entered and the field is still wiped.
    QTimer::singleShot(0, &d, [&d] { QTest::keyClick(&d, Qt::Key_Escape); });
    QCOMPARE(d.exec(), int(QDialog::Rejected));
    PinAnswer answer;
    d.TakeAnswer(answer);
    QVERIFY(!answer.entered);
    QVERIFY(answer.pin.empty());
    QVERIFY(d.pinField()->text().isEmpty());
  }

  void unblockTurnsTheTitleToPukAndTellsSo() {
    PinRequest r;
    r.pinName = "PIN";
    r.unblockEnabled = true;
    vexaprompt::PinDialog d(r, Language::Italian);
    QCOMPARE(d.windowTitle(), QString("Inserire PIN"));
    d.show();
    // Ticking the box changes the title at once and opens the notice.
    d.unblockBox()->click();
    QCOMPARE(d.windowTitle(), QString("Inserire PUK"));
    auto* notice = d.findChild<QMessageBox*>("unblockNotice");
    QVERIFY(notice != nullptr);
    QCOMPARE(notice->text(), QString("Hai scelto di SBLOCCARE il PIN: devi inserire il PUK."));
    QCOMPARE(notice->windowTitle(), QString("Corvane"));
    // Pressing the notice's OK closes it, and WA_DeleteOnClose removes it before the PIN is typed.
    notice->button(QMessageBox::Ok)->click();
    QTest::keyClicks(d.pinField(), "87654321");
    QTimer::singleShot(0, &d, [&d] { d.okButton()->click(); });
    d.exec();
    PinAnswer answer;
    d.TakeAnswer(answer);
    QVERIFY(answer.entered);
    QVERIFY(answer.unblock);
    // Unticking restores the PIN title without a notice.
    d.unblockBox()->click();
    QCOMPARE(d.windowTitle(), QString("Inserire PIN"));
  }

  void pinPadDialogHasNoField() {
    PinRequest r;
    r.pinName = "PIN";
    r.pinPad = true;
    vexaprompt::PinDialog d(r, Language::English);
    QVERIFY(d.pinField() == nullptr);
    // With a PIN pad, OK is enabled from the start, since there is nothing to type.
    QVERIFY(d.okButton()->isEnabled());
    QVERIFY(d.findChildren<QLineEdit*>().isEmpty());
    QTimer::singleShot(0, &d, [&d] { d.okButton()->click(); });
    d.exec();
    PinAnswer answer;
    d.TakeAnswer(answer);
    QVERIFY(answer.entered);
    // Accepted without a field gives entered with an empty PIN.
    QVERIFY(answer.pin.empty());
  }

  void readerDialogShowsTheReadersInTheUsersLanguage_data() {
    QTest::addColumn<vexa::Language>("lang");
    QTest::addColumn<QString>("wantText");
    QTest::addColumn<QString>("wantHeader");
    QTest::addColumn<QString>("wantCard");
    QTest::addColumn<QString>("wantEmpty");
    QTest::addColumn<QString>("wantSelect");
    QTest::addColumn<QString>("wantCancel");
    QTest::newRow("English") << Language::English << QString("Select a smartcard reader")
                             << QString("Smart Card Readers") << QString("card inserted") << QString("no card")
                             << QString("Select") << QString("Cancel");
    QTest::newRow("Italian") << Language::Italian << QString("Selezionare un lettore di smartcard")
                             << QString("Lettori di smartcard") << QString("carta inserita")
                             << QString("nessuna carta") << QString("Seleziona") << QString("Annulla");
  }

  void readerDialogShowsTheReadersInTheUsersLanguage() {
    QFETCH(vexa::Language, lang);
    vexa::ReaderRequest r;
    r.title = "VexaAPI";
    // Only the second reader holds a card, so it starts selected.
    r.readers = {{"Reader A 00 00", false}, {"Reader B 00 01", true}};
    vexaprompt::ReaderDialog d(r, lang);
    QCOMPARE(d.windowTitle(), QString("VexaAPI"));
    QTEST(d.textLabel()->text(), "wantText");
    QTEST(d.readerList()->headerItem()->text(0), "wantHeader");
    QCOMPARE(d.readerList()->topLevelItemCount(), 2);
    QCOMPARE(d.readerList()->topLevelItem(0)->text(0), QString("Reader A 00 00"));
    QTEST(d.readerList()->topLevelItem(0)->text(1), "wantEmpty");
    QCOMPARE(d.readerList()->topLevelItem(1)->text(0), QString("Reader B 00 01"));
    QTEST(d.readerList()->topLevelItem(1)->text(1), "wantCard");
    QTEST(d.selectButton()->text(), "wantSelect");
    QStringList texts;
    // Cancel has no accessor, so its text is looked up among all the push buttons.
    for (QPushButton* b : d.findChildren<QPushButton*>()) texts << b->text();
    QFETCH(QString, wantCancel);
    QVERIFY(texts.contains(wantCancel));
    // The reader holding a card starts selected.
    QCOMPARE(d.readerList()->currentItem(), d.readerList()->topLevelItem(1));
    QVERIFY(d.selectButton()->isEnabled());
  }

  void readerDialogAnswersThePersonsChoice() {
    vexa::ReaderRequest r;
    // Neither reader holds a card, so each case starts with nothing selected.
    r.readers = {{"Reader A 00 00", false}, {"Reader B 00 01", false}};
    struct Case {
      const char* what;
      std::function<void(vexaprompt::ReaderDialog*)> act;
      std::string want;
    };
    const Case cases[] = {
        {"the second reader selected", [](vexaprompt::ReaderDialog* d) {
           d->readerList()->setCurrentItem(d->readerList()->topLevelItem(1));
           d->selectButton()->click();
         }, "Reader B 00 01"},
        {"a double-click", [](vexaprompt::ReaderDialog* d) {
           // Emitting the signal directly stands for the double-click; the handler makes the item
           // current and accepts.
           emit d->readerList()->itemDoubleClicked(d->readerList()->topLevelItem(0), 0);
         }, "Reader A 00 00"},
        {"Escape after a selection", [](vexaprompt::ReaderDialog* d) {
           d->readerList()->setCurrentItem(d->readerList()->topLevelItem(0));
           // Escape rejects, so Chosen is empty even though a reader was selected.
           QTest::keyClick(d, Qt::Key_Escape);
         }, ""},
    };
    for (const Case& c : cases) {
      vexaprompt::ReaderDialog d(r, Language::English);
      // No reader holds a card: nothing starts selected and Select waits.
      QVERIFY(d.readerList()->selectedItems().isEmpty());
      QVERIFY(!d.selectButton()->isEnabled());
      d.show();
      // c is captured by reference; the loop's element stays alive until exec() returns.
      QTimer::singleShot(0, &d, [&d, &c] { c.act(&d); });
      d.exec();
      QVERIFY2(d.Chosen() == c.want, c.what);
    }
  }

  // The request loop over a real socketpair: the client side runs on a thread,
  // the dialogs on this one.
  void serveAnswersEachRequestAndEndsWhenTheClientCloses() {
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);

    PromptAnswer boxAnswer{};
    PinAnswer pinAnswer;
    std::string readerAnswer;
    PromptAnswer questionAnswer{};
    bool clientOk = false;
    // Each request waits for its reply, up to 10000, before the next is written, so the dialogs
    // come one at a time in this order.
    std::thread clientThread([&] {
      MessageBoxRequest box;
      box.textId = str::kReinsertToUpdate;
      box.buttons = PromptButtons::RetryCancel;
      vexa::SecureBytes reply;
      if (!wire::WriteFrame(client.get(), wire::EncodeBoxRequest(box))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeBoxAnswer(reply, boxAnswer)) return;
      PinRequest pin;
      pin.pinName = "PIN";
      pin.minLen = 4;
      pin.maxLen = 8;
      if (!wire::WriteFrame(client.get(), wire::EncodePinRequest(pin))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodePinAnswer(reply, pinAnswer)) return;
      vexa::ReaderRequest readers;
      readers.title = "VexaAPI";
      readers.readers = {{"Reader A 00 00", true}, {"Reader B 00 01", true}};
      if (!wire::WriteFrame(client.get(), wire::EncodeReaderRequest(readers))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeReaderAnswer(reply, readerAnswer)) return;
      MessageBoxRequest question;
      question.text = "The PIN is blocked! To unlock?";
      question.buttons = PromptButtons::YesNo;
      if (!wire::WriteFrame(client.get(), wire::EncodeBoxRequest(question))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeBoxAnswer(reply, questionAnswer)) return;
      clientOk = true;
      // Closing the client's end makes Serve's next read report Closed, so Serve returns 0.
      client.reset();  // the program ends
    });
    // Registered up front, this watcher matches only the first box; the watcher for the Yes/No box
    // is registered only once the reader dialog shows.
    WhenShown<QMessageBox>([](QMessageBox* b) { b->button(QMessageBox::Retry)->click(); });
    WhenShown<vexaprompt::PinDialog>([](vexaprompt::PinDialog* d) {
      QTest::keyClicks(d->pinField(), "2468");
      d->okButton()->click();
      WhenShown<vexaprompt::ReaderDialog>([](vexaprompt::ReaderDialog* r) {
        r->readerList()->setCurrentItem(r->readerList()->topLevelItem(1));
        r->selectButton()->click();
        WhenShown<QMessageBox>([](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); });
      });
    });
    // Serve runs on the test's own thread, where the dialogs have to live.
    QCOMPARE(vexaprompt::Serve(server.get(), Language::English), 0);
    clientThread.join();
    QVERIFY(clientOk);
    QCOMPARE(boxAnswer, PromptAnswer::Retry);
    QVERIFY(pinAnswer.entered);
    // Four bytes, inside the request's limits of 4 to 8.
    QCOMPARE(QByteArray(pinAnswer.pin.data(), qsizetype(pinAnswer.pin.size())), QByteArray("2468"));
    QCOMPARE(readerAnswer, std::string("Reader B 00 01"));
    QCOMPARE(questionAnswer, PromptAnswer::Yes);
  }

  void aDialogClosesWhenTheClientGoes() {
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);
    MessageBoxRequest box;
    box.textId = str::kCardNotPresent;
    QVERIFY(wire::WriteFrame(client.get(), wire::EncodeBoxRequest(box)));
    // Once the box is up, the client closes its end instead of waiting.
    WhenShown<QMessageBox>([&client](QMessageBox*) { client.reset(); });
    QElapsedTimer t;
    t.start();
    QCOMPARE(vexaprompt::Serve(server.get(), Language::English), 0);
    // Guards against Serve waiting for a person who never comes; QElapsedTimer counts
    // milliseconds.
    QVERIFY(t.elapsed() < 10000);
  }

  void malformedRequestEndsTheProgram() {
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);
    const BYTE junk[] = {0x01, 0x00, 0x00};  // a box request cut short
    QVERIFY(wire::WriteFrame(client.get(), junk));
    // The request cannot be decoded, so Serve exits with 2 before any box is built.
    QCOMPARE(vexaprompt::Serve(server.get(), Language::English), 2);
  }

  void fingerDialogShowsItsTextsInEachLanguage_data() {
    QTest::addColumn<int>("defaultFinger");
    QTest::addColumn<vexa::Language>("lang");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("fingers");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("cancel");
    // With default finger 0, the first entry is the one marked as the default.
    QTest::newRow("English, first finger") << 0 << Language::English << "Verify Finger"
        << QStringList{"First finger (Default finger)", "Second finger"} << "Verification Status"
        << "Please put finger on the sensor..." << "Cancel";
    QTest::newRow("English, second finger") << 1 << Language::English << "Verify Finger"
        << QStringList{"First finger", "Second finger (Default finger)"} << "Verification Status"
        << "Please put finger on the sensor..." << "Cancel";
    QTest::newRow("Italian, second finger") << 1 << Language::Italian << "Verifica impronta"
        << QStringList{"Primo dito", "Secondo dito (Dito predefinito)"} << "Stato della verifica"
        << "Appoggiare il dito sul sensore..." << "Annulla";
  }

  void fingerDialogShowsItsTextsInEachLanguage() {
    QFETCH(int, defaultFinger);
    QFETCH(vexa::Language, lang);
    QFETCH(QString, title);
    QFETCH(QStringList, fingers);
    QFETCH(QString, group);
    QFETCH(QString, status);
    QFETCH(QString, cancel);
    // The backslash in the text must come through unchanged.
    vexaprompt::VerifyFingerDialog d(defaultFinger, QString::fromUtf8("Reader 00 00 \\ Token"), lang);
    QCOMPARE(d.windowTitle(), title);
    QCOMPARE(d.textField()->text(), QString::fromUtf8("Reader 00 00 \\ Token"));
    QVERIFY(d.textField()->isReadOnly());
    QStringList items;
    for (int i = 0; i < d.fingerBox()->count(); ++i) items << d.fingerBox()->itemText(i);
    QCOMPARE(items, fingers);
    QCOMPARE(d.fingerBox()->currentIndex(), defaultFinger);
    QCOMPARE(d.statusGroup()->title(), group);
    QVERIFY(d.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(!d.okButton()->isEnabled());
    QCOMPARE(d.cancelButton()->text(), cancel);
    d.SetStatus(fstr::kPutFinger, {});
    QCOMPARE(d.statusLabel()->text(), status);
    // Status id 0 takes the given text instead of a table string.
    d.SetStatus(0, QStringLiteral("own text"));
    QCOMPARE(d.statusLabel()->text(), QStringLiteral("own text"));
    // Centred across, one third from the top.
    const QRect screen(100, 50, 1200, 900);
    const QPoint at = d.PlaceOn(screen);
    const QSize size = d.frameGeometry().size().expandedTo(d.sizeHint());
    QCOMPARE(at.x(), 100 + (1200 - size.width()) / 2);
    // One third of the spare height, as PlaceOn computes it. The screen is large enough that the
    // clamp at its top plays no part.
    QCOMPARE(at.y(), 50 + (900 - size.height()) / 3);
  }

  void fingerDialogSignalsTheOtherFingerAndOneCancel() {
    vexaprompt::VerifyFingerDialog d(0, {}, Language::English);
    QList<int> chosen;
    int cancels = 0;
    connect(&d, &vexaprompt::VerifyFingerDialog::fingerChosen, [&](int f) { chosen << f; });
    connect(&d, &vexaprompt::VerifyFingerDialog::cancelled, [&] { ++cancels; });
    d.show();
    // Choosing the finger already chosen emits nothing, so only the two real changes are recorded.
    d.fingerBox()->setCurrentIndex(0);  // the finger already chosen: no news
    d.fingerBox()->setCurrentIndex(1);
    d.fingerBox()->setCurrentIndex(0);
    QCOMPARE(chosen, (QList<int>{1, 0}));
    d.cancelButton()->click();
    // The second reject() finds m_quiet set and emits nothing.
    d.reject();  // the window going as well: still one cancel
    QCOMPARE(cancels, 1);
    QVERIFY(!d.isVisible());
    vexaprompt::VerifyFingerDialog quiet(1, {}, Language::English);
    connect(&quiet, &vexaprompt::VerifyFingerDialog::cancelled, [&] { ++cancels; });
    quiet.show();
    // A quiet close sets m_quiet first, so cancelled is never emitted.
    quiet.CloseQuietly();  // the client's close is no cancel
    QCOMPARE(cancels, 1);
  }

  // The dialog over a real socketpair: statuses arrive, the finger chosen and the
  // cancel go back, the client's close takes the dialog down and serving goes on.
  void serveRunsTheFingerDialog() {
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);
    // Both events start with the wrong kind and finger 9, so the checks pass only if decoding
    // overwrote them.
    wire::FingerEventFrame first{wire::FingerEventKind::Cancel, 9}, second{wire::FingerEventKind::FingerChanged, 9};
    PromptAnswer boxAnswer{};
    bool clientOk = false;
    std::thread clientThread([&] {
      vexa::SecureBytes reply;
      if (!wire::WriteFrame(client.get(), wire::EncodeFingerOpen(0, "Reader \\ Token"))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeFingerOpened(reply)) return;
      // The reply to this status is whatever event the person causes next, here the change of
      // finger.
      if (!wire::WriteFrame(client.get(), wire::EncodeFingerStatus(fstr::kPutFinger, {}))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeFingerEvent(reply, first)) return;
      if (!wire::WriteFrame(client.get(), wire::EncodeFingerStatus(0, "Finger acquired..."))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeFingerEvent(reply, second)) return;
      // Late statuses and the close after a cancel need no window.
      if (!wire::WriteFrame(client.get(), wire::EncodeFingerStatus(fstr::kReleaseFinger, {}))) return;
      if (!wire::WriteFrame(client.get(), wire::EncodeFingerClose())) return;
      MessageBoxRequest box;
      box.textId = str::kMustBeUpdated;
      if (!wire::WriteFrame(client.get(), wire::EncodeBoxRequest(box))) return;
      if (wire::ReadFrame(client.get(), reply, 10000) != wire::ReadResult::Ok) return;
      if (!wire::DecodeBoxAnswer(reply, boxAnswer)) return;
      clientOk = true;
      client.reset();
    });
    WhenShown<vexaprompt::VerifyFingerDialog>([](vexaprompt::VerifyFingerDialog* d) {
      QCOMPARE(d->textField()->text(), QStringLiteral("Reader \\ Token"));
      // The finger is changed only once the first status has arrived, so the client's first read
      // finds the FingerChanged event.
      WhenTrue([d] { return d->statusLabel()->text() == QStringLiteral("Please put finger on the sensor..."); },
               [d] {
                 d->fingerBox()->setCurrentIndex(1);
                 WhenTrue([d] { return d->statusLabel()->text() == QStringLiteral("Finger acquired..."); },
                          [d] {
                            // Cancel sends the Cancel event and closes the dialog. Serve goes on
                            // and later shows the box answered here with OK.
                            d->cancelButton()->click();
                            WhenShown<QMessageBox>([](QMessageBox* b) { b->button(QMessageBox::Ok)->click(); });
                          });
               });
    });
    QCOMPARE(vexaprompt::Serve(server.get(), Language::English), 0);
    clientThread.join();
    QVERIFY(clientOk);
    QCOMPARE(first.kind, wire::FingerEventKind::FingerChanged);
    QCOMPARE(first.finger, 1);
    QCOMPARE(second.kind, wire::FingerEventKind::Cancel);
    QCOMPARE(boxAnswer, PromptAnswer::Ok);
  }

  void theFingerDialogClosesWhenTheClientGoes() {
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);
    QVERIFY(wire::WriteFrame(client.get(), wire::EncodeFingerOpen(1, "x")));
    // The client closing during the dialog gives the notifier's read Closed, so exit code 0.
    WhenShown<vexaprompt::VerifyFingerDialog>([&client](vexaprompt::VerifyFingerDialog*) { client.reset(); });
    QElapsedTimer t;
    t.start();
    QCOMPARE(vexaprompt::Serve(server.get(), Language::English), 0);
    QVERIFY(t.elapsed() < 10000);
  }

  // The wizard runs in the program for an enrolment request: a person puts the
  // finger on the simulated sensor and lifts it again until the wizard is
  // complete, then presses Finish; the records go back to the client.
  void enrolmentRunsTheWizardAndSendsTheRecords() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string control = dir.filePath(QStringLiteral("biosim")).toStdString();
    const QString reg = dir.filePath(QStringLiteral("registry.reg"));
    QFile f(reg);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The registry file names the simulator library, VEXA_BIOSIM_SO, as the BioMatch library;
    // VEXA_REGISTRY points at this file below.
    f.write(QByteArray("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n") +
            "\"BioMatchLibrary\"=\"" VEXA_BIOSIM_SO "\"\n");
    f.close();
    // Kept so the environment can be restored afterwards; a null value means the variable was not
    // set.
    const QByteArray savedReg = qgetenv("VEXA_REGISTRY"), savedControl = qgetenv("VEXA_BIOSIM_CONTROL");
    qputenv("VEXA_REGISTRY", reg.toUtf8());
    qputenv("VEXA_BIOSIM_CONTROL", QByteArray::fromStdString(control));
    auto sensor = [&control](bool finger) {
      {
        // Written to a side file and then renamed, so a reader of the control file never sees it
        // half written.
        std::ofstream c(control + ".new", std::ios::trunc);
        c << "person = alice\nframe_ms = 5\nfinger = " << (finger ? "3" : "none") << "\n";
      }
      std::rename((control + ".new").c_str(), control.c_str());
    };
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);
    // The request is written before Serve starts and waits in the socket buffer.
    QVERIFY(wire::WriteFrame(client.get(), wire::EncodeEnrolRequest(0x1234)));
    sensor(false);
    std::atomic<bool> done{false};
    // The person: the finger on and off the sensor, a while each.
    std::thread person([&] {
      // Alternates the finger about every 150 ms for at most 400 rounds (about 60 s), and stops as
      // soon as done is set.
      for (int i = 0; !done.load() && i < 400; ++i) {
        sensor(i % 2 == 0);
        for (int w = 0; w < 15 && !done.load(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Next and Finish as soon as the wizard allows them.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* wizard = qobject_cast<QWizard*>(w);
        if (wizard == nullptr || !wizard->isVisible()) continue;
        QAbstractButton* finish = wizard->button(QWizard::FinishButton);
        QAbstractButton* next = wizard->button(QWizard::NextButton);
        // Finish is checked before Next, so the timer stops once the wizard can be completed.
        if (finish->isVisible() && finish->isEnabled()) {
          timer->stop();
          timer->deleteLater();
          finish->click();
        } else if (next->isVisible() && next->isEnabled()) {
          next->click();
        }
      }
    });
    timer->start();
    wire::EnrolAnswerFrame answer;
    std::thread clientThread([&] {
      vexa::SecureBytes reply;
      // Waits up to 60000 for the enrolment answer, then closes its end so Serve returns 0.
      if (wire::ReadFrame(client.get(), reply, 60000) == wire::ReadResult::Ok) wire::DecodeEnrolAnswer(reply, answer);
      client.reset();
    });

    const int served = vexaprompt::Serve(server.get(), Language::English);
    // Set only after Serve returns, so the simulated person keeps acting for as long as the wizard
    // runs.
    done = true;
    clientThread.join();
    person.join();
    // Restores the environment before the checks, so a failing QCOMPARE leaves no changed
    // variables for later tests.
    if (savedReg.isNull()) qunsetenv("VEXA_REGISTRY");
    else qputenv("VEXA_REGISTRY", savedReg);
    if (savedControl.isNull()) qunsetenv("VEXA_BIOSIM_CONTROL");
    else qputenv("VEXA_BIOSIM_CONTROL", savedControl);
    QCOMPARE(served, 0);
    QCOMPARE(answer.result, 0u);
    QCOMPARE(answer.reference.size(), std::size_t{198});
    QCOMPARE(answer.propData.size(), std::size_t{48});
    // The reference of the BioMatch device's level 3.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(answer.reference.data()), 6), QByteArray("\x00\x03\x01\xBE\x00\x00", 6));
  }

  // Without a BioMatch library the wizard cannot start: the answer says so and
  // carries no record.
  void enrolmentWithoutTheLibraryAnswersItsCode() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString reg = dir.filePath(QStringLiteral("registry.reg"));
    QFile f(reg);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\VEXA_API_10]\n"
            "\"BioMatchLibrary\"=\"/nonexistent/libpbbase.so\"\n");
    f.close();
    const QByteArray saved = qgetenv("VEXA_REGISTRY");
    // The registry points the BioMatch library at a path that does not exist.
    qputenv("VEXA_REGISTRY", reg.toUtf8());
    int sv[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    vexa::UniqueFd client(sv[0]), server(sv[1]);
    QVERIFY(wire::WriteFrame(client.get(), wire::EncodeEnrolRequest(0x1234)));
    wire::EnrolAnswerFrame answer;
    std::thread clientThread([&] {
      vexa::SecureBytes reply;
      if (wire::ReadFrame(client.get(), reply, 30000) == wire::ReadResult::Ok) wire::DecodeEnrolAnswer(reply, answer);
      client.reset();
    });
    QCOMPARE(vexaprompt::Serve(server.get(), Language::English), 0);
    clientThread.join();
    if (saved.isNull()) qunsetenv("VEXA_REGISTRY");
    else qputenv("VEXA_REGISTRY", saved);
    QCOMPARE(answer.result, 6u);
    // No records come back when the wizard cannot start.
    QVERIFY(answer.reference.empty() && answer.propData.empty());
  }
};

QTEST_MAIN(PromptUiTest)
#include "test_ui.moc"
