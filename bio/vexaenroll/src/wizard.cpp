/*
 * Builds the enrolment pages and the wizard that steps through them. Each page shows two hands
 * with finger buttons, six step lines with marks and a fingerprint display, and it runs one
 * EnrollWorker thread per visit. The worker's reports arrive as queued calls tagged with a
 * generation number, so reports from a stopped worker are dropped. initializePage starts the
 * sequence, and OnFinished stores its records in WizardData and then either completes the page or
 * cancels the wizard. cleanupPage, validatePage and the wizard's done all stop and join the
 * thread, while the wizard numbers pages in the order added and skips inactive ones.
 */
#include "wizard.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include "display.h"
#include "texts.h"
#include "worker.h"

namespace vexa::enroll {
namespace {

// The same value sizes the mark pixmaps and fixes the size of the mark labels, so the pictures
// fill their labels exactly.
constexpr int kMarkSize = 16;

// The mark of the current step: an arrow.
QPixmap CurrentStepBitmap() {
  QPixmap p(kMarkSize, kMarkSize);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  QPainterPath arrow;
  // The triangle points right inside the 16 by 16 square: (3,2), (13,8), (3,14).
  arrow.moveTo(3, 2);
  arrow.lineTo(13, 8);
  arrow.lineTo(3, 14);
  arrow.closeSubpath();
  g.fillPath(arrow, QColor(0, 70, 200));
  return p;
}

// The mark of a finished step: a tick.
QPixmap DoneStepBitmap() {
  QPixmap p(kMarkSize, kMarkSize);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(0, 140, 40), 2.5);
  g.setPen(pen);
  g.drawLine(QPointF(2.5, 8.5), QPointF(6.5, 12.5));
  g.drawLine(QPointF(6.5, 12.5), QPointF(13.5, 3.5));
  return p;
}

// A hand drawn as a palm and five fingers (mirrored for the right hand).
QPixmap HandBitmap(bool right) {
  QPixmap p(90, 110);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  if (right) {
    // Translating then scaling by -1 maps x to 90 - x, so the palm spanning x 15 to 70 is drawn at
    // 20 to 75.
    g.translate(90, 0);
    g.scale(-1, 1);
  }
  g.setPen(QPen(QColor(120, 80, 50), 1.5));
  g.setBrush(QColor(240, 205, 170));
  g.drawRoundedRect(QRectF(15, 50, 55, 55), 14, 14);                 // palm
  // Each finger rectangle is height + 14 tall, so {30, 8, 44} spans y 8 to 66 and overlaps the
  // palm, which starts at y 50.
  const double fingers[4][3] = {{17, 22, 30}, {30, 8, 44}, {43, 6, 46}, {56, 16, 36}};  // x, top, height
  for (const auto& f : fingers) g.drawRoundedRect(QRectF(f[0], f[1], 11, f[2] + 14), 5.5, 5.5);
  g.save();
  g.translate(72, 62);
  g.rotate(-35);
  g.drawRoundedRect(QRectF(-5, -28, 11, 32), 5.5, 5.5);              // thumb
  g.restore();
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------

PrecisePropertyPage::PrecisePropertyPage(QWidget* parent) : QWizardPage(parent) {}

void PrecisePropertyPage::SetComplete(bool complete) {
  // completeChanged goes out only on a real change, which is when QWizard reads isComplete again
  // to enable Next or Finish.
  if (m_complete == complete) return;
  m_complete = complete;
  emit completeChanged();
}

// ---------------------------------------------------------------------------

EnrollmentPage::EnrollmentPage(int fingerIndex, QWidget* parent)
    : PrecisePropertyPage(parent), m_fingerIndex(fingerIndex) {
  setObjectName(QStringLiteral("enrollmentPage%1").arg(fingerIndex));
  setTitle(Text(IDS_ENROLLMENT_WIZARD));
  setSubTitle(Text(IDS_ENROLL_SELECTED));

  auto* outer = new QVBoxLayout(this);

  // The two hands with their finger buttons (finger pages only).
  auto* hands = new QHBoxLayout;
  // h 0 is the left hand and h 1 the mirrored right hand, and finger = h * 5 + i gives 0 to 4 and
  // then 5 to 9, matching IDS_FINGER_0 + finger. Buttons start disabled; initializePage enables
  // only the page's own finger.
  for (int h = 0; h < 2; ++h) {
    auto* column = new QVBoxLayout;
    auto* picture = new QLabel(this);
    picture->setPixmap(HandBitmap(h == 1));
    picture->setObjectName(QStringLiteral("hand%1").arg(h));
    m_hands[static_cast<std::size_t>(h)] = picture;
    column->addWidget(picture, 0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    for (int i = 0; i < 5; ++i) {
      const int finger = h * 5 + i;
      auto* b = new QPushButton(QString::number(finger), this);
      b->setObjectName(QStringLiteral("finger%1").arg(finger));
      b->setToolTip(Text(IDS_FINGER_0 + static_cast<UINT>(finger)));
      b->setFixedWidth(28);
      b->setEnabled(false);
      m_fingerButtons[static_cast<std::size_t>(finger)] = b;
      buttons->addWidget(b);
    }
    column->addLayout(buttons);
    hands->addLayout(column);
  }
  outer->addLayout(hands);

  // The sequence's steps beside the fingerprint display.
  auto* row = new QHBoxLayout;
  m_group = new QGroupBox(this);
  m_group->setObjectName(QStringLiteral("sequenceGroup"));
  auto* grid = new QGridLayout(m_group);
  // Six lines cover the longest layout, which happens after a resampling; the stretch on row 6
  // keeps them at the top.
  for (int i = 0; i < 6; ++i) {
    auto* mark = new QLabel(m_group);
    mark->setFixedSize(kMarkSize, kMarkSize);
    mark->setObjectName(QStringLiteral("stepMark%1").arg(i));
    auto* text = new QLabel(m_group);
    text->setObjectName(QStringLiteral("stepText%1").arg(i));
    text->setMinimumWidth(200);
    m_marks[static_cast<std::size_t>(i)] = mark;
    m_texts[static_cast<std::size_t>(i)] = text;
    grid->addWidget(mark, i, 0);
    grid->addWidget(text, i, 1);
  }
  grid->setRowStretch(6, 1);
  row->addWidget(m_group, 1);
  m_display = new FingerprintDisplay(this);
  row->addWidget(m_display, 0, Qt::AlignTop);
  outer->addLayout(row);
}

// The thread is joined here, before the display it draws on is destroyed with the page.
EnrollmentPage::~EnrollmentPage() { StopWorker(); }

bool EnrollmentPage::IsActive() const {
  if (m_data == nullptr) return false;
  bool any = false;
  for (const bool s : m_data->selected) any = any || s;
  // Page 11 is active only when no finger is selected, and any other index outside 0 to 9 is never
  // active. For example, with selected[3] set, page 3 is active and page 11 is not.
  if (m_fingerIndex == kPlainEnrolment) return !any;
  if (m_fingerIndex < 0 || m_fingerIndex > 9) return false;
  return m_data->selected[static_cast<std::size_t>(m_fingerIndex)];
}

QString EnrollmentPage::StepText(int line) const {
  if (line < 0 || line > 5) return {};
  return m_texts[static_cast<std::size_t>(line)]->text();
}

int EnrollmentPage::StepMark(int line) const {
  if (line < 0 || line > 5) return 0;
  return m_markState[static_cast<std::size_t>(line)];
}

void EnrollmentPage::SetMark(int line, int mark) {
  if (line < 0 || line > 5) return;
  m_markState[static_cast<std::size_t>(line)] = mark;
  QLabel* l = m_marks[static_cast<std::size_t>(line)];
  // Any mark other than 1 or 2 clears the label, but the stored state keeps the value given.
  if (mark == 1) {
    l->setPixmap(CurrentStepBitmap());
  } else if (mark == 2) {
    l->setPixmap(DoneStepBitmap());
  } else {
    l->clear();
  }
}

// Which page is last active is set by AddEnrollmentPage, so the line reads Finish only on the last
// page the wizard will show.
QString EnrollmentPage::PressText() const { return Text(IsLastActive() ? IDS_PRESS_FINISH : IDS_PRESS_NEXT); }

void EnrollmentPage::OnStep(int step) {
  m_step = step;
  // Marks: every line before the current one is done.
  auto current = [this](int line) {
    // For example, current(2) sets the marks to 2, 2, 1, 0, 0, 0.
    for (int i = 0; i < 6; ++i) SetMark(i, i < line ? 2 : (i == line ? 1 : 0));
  };
  switch (step) {
    case kStepClear:
      for (int i = 0; i < 6; ++i) {
        m_texts[static_cast<std::size_t>(i)]->clear();
        SetMark(i, 0);
      }
      break;
    case kStepPlace: {
      const UINT ids[] = {IDS_PLACE_SELECTED, IDS_FIRST_SAMPLE, IDS_SECOND_SAMPLE, IDS_QUALITY_CHECK};
      for (int i = 0; i < 4; ++i) m_texts[static_cast<std::size_t>(i)]->setText(Text(ids[i]));
      m_texts[4]->setText(PressText());
      m_texts[5]->clear();
      current(0);
      break;
    }
    case kStepFirst:
      current(1);
      break;
    case kStepSecond:
      current(2);
      break;
    case kStepQuality:
      current(m_resampling ? 4 : 3);
      break;
    case kStepResampling:
      // The flag stays set until the next initializePage, so every later quality check in the same
      // sequence uses the shifted lines.
      m_resampling = true;
      m_texts[3]->setText(Text(IDS_RESAMPLING));
      m_texts[4]->setText(Text(IDS_QUALITY_CHECK));
      m_texts[5]->setText(PressText());
      current(3);
      break;
    case kStepDone:
      current(m_resampling ? 5 : 4);
      break;
    default:
      break;
  }
  // The signal goes out for every step value, including ones the switch ignores.
  emit stepChanged(step);
}

void EnrollmentPage::initializePage() {
  if (m_data == nullptr) return;
  // Each visit resets the result to 2; only a failure in OnFinished or an accepted done changes
  // it.
  m_data->result = 2;
  const std::size_t entry = static_cast<std::size_t>(m_fingerIndex);
  // A negative index converts to a huge size_t and fails the bounds test. An entry that already
  // holds records leaves the page as it was, with no new sequence started.
  if (entry < m_data->results.size() && m_data->results[entry].Stored()) return;

  m_group->setTitle(Text(IDS_ENROLLMENT_SEQUENCE));
  const bool plain = m_fingerIndex == kPlainEnrolment;
  // The plain page hides both hands and all buttons, while a finger page shows only the selected
  // fingers' buttons and enables just its own.
  for (QLabel* h : m_hands) h->setVisible(!plain);
  for (int f = 0; f < 10; ++f) {
    QPushButton* b = m_fingerButtons[static_cast<std::size_t>(f)];
    b->setVisible(!plain && m_data->selected[static_cast<std::size_t>(f)]);
    b->setEnabled(f == m_fingerIndex);
  }
  m_resampling = false;
  // Blanks all six lines before the worker's first step fills them in.
  OnStep(kStepClear);
  m_display->SetFinger(m_fingerIndex, m_data->displayMode);
  m_display->EnablePlaceHint(false);
  m_display->SetHint(QString());
  m_display->SetIdlePicture(m_data->idle);
  // Next and Finish stay disabled from here until OnFinished reports success.
  SetComplete(false);
  StartWorker();
}

void EnrollmentPage::StartWorker() {
  StopWorker();
  // StopWorker also bumps the counter. For example, a worker started as 3 and then stopped makes
  // the counter 4, so its queued reports tagged 3 are ignored.
  const unsigned generation = ++m_generation;
  EnrollWorker::Events events;
  // The thread only posts; the reports of an older worker are dropped.
  events.step = [this, generation](int step) {
    QMetaObject::invokeMethod(
        this, [this, generation, step] { if (generation == m_generation) OnStep(step); }, Qt::QueuedConnection);
  };
  events.refresh = [this, generation] {
    QMetaObject::invokeMethod(
        this, [this, generation] { if (generation == m_generation) emit completeChanged(); }, Qt::QueuedConnection);
  };
  events.finished = [this, generation](long result) {
    // OnFinished checks the generation itself, because it must also find the worker still owned.
    QMetaObject::invokeMethod(this, [this, generation, result] { OnFinished(generation, result); },
                              Qt::QueuedConnection);
  };
  try {
    m_worker = std::make_unique<EnrollWorker>(m_data->session, m_data->purpose, m_display, std::move(events));
    m_worker->Start();
  } catch (...) {
    // No thread (std::system_error) or no memory: never out through Qt's event
    // handling. The wizard ends with the code of the failure.
    m_worker.reset();
    // The same code stands for both failures, and done keeps it because the wizard is rejected,
    // not accepted.
    m_data->result = PBB_E_MEMORY;
    try {
      // Queued, so the reject runs only after initializePage has returned.
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (QWizard* w = wizard(); w != nullptr) w->reject();
          },
          Qt::QueuedConnection);
    } catch (...) {
      // Not even that: the page stays incomplete; the person's Cancel ends it.
    }
  }
}

void EnrollmentPage::StopWorker() {
  if (!m_worker) return;
  ++m_generation;  // whatever it still posts is not for this page any more
  m_worker->Stop();
  m_worker->Join();
  m_worker.reset();
}

bool EnrollmentPage::WorkerRunning() const { return m_worker != nullptr && m_worker->Running(); }

void EnrollmentPage::OnFinished(unsigned generation, long result) {
  // A page whose worker was already stopped and released ignores a late finish.
  if (generation != m_generation || !m_worker) return;
  // The thread's last report: it ends right after posting it.
  m_worker->Join();
  EnrollOutcome outcome = m_worker->TakeOutcome();
  m_worker.reset();
  if (result == 0 && m_data != nullptr) {
    // The plain page writes entry 11. The quality value is shared, so the last successful page
    // overwrites it.
    auto& entry = m_data->results[static_cast<std::size_t>(m_fingerIndex)];
    entry.first = std::move(outcome.first);
    entry.second = std::move(outcome.second);
    m_data->quality = outcome.quality;
    SetComplete(true);
    // Return now goes on (Finish or Next), not to the Cancel button that kept
    // the focus while the other buttons were disabled.
    if (QWizard* w = wizard(); w != nullptr) {
      QAbstractButton* go = w->button(IsLastActive() ? QWizard::FinishButton : QWizard::NextButton);
      if (go != nullptr && go->isVisible() && go->isEnabled()) go->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  // The sequence failed (it was not stopped by the page): keep its code and
  // cancel the wizard.
  if (m_data != nullptr) m_data->result = result;
  if (QWizard* w = wizard(); w != nullptr) {
    if (QAbstractButton* cancel = w->button(QWizard::CancelButton); cancel != nullptr) {
      // Clicking Cancel goes through QWizard's reject into the done override, which stops every
      // page and keeps the failure code because the result is not Accepted.
      cancel->click();
    } else {
      w->reject();
    }
  }
}

void EnrollmentPage::cleanupPage() {
  // Back: stop the sequence and forget what it stored.
  StopWorker();
  if (m_data != nullptr) {
    auto& entry = m_data->results[static_cast<std::size_t>(m_fingerIndex)];
    // With both records empty, Stored() is false and the next initializePage runs the sequence
    // again.
    entry.first.clear();
    entry.second.clear();
  }
  SetComplete(false);
}

bool EnrollmentPage::validatePage() {
  // Next and Finish: the sequence has ended (the page is complete); wait for
  // its thread.
  StopWorker();
  // StopWorker runs even on an incomplete page, but the move is refused unless the sequence had
  // already succeeded.
  return isComplete();
}

// ---------------------------------------------------------------------------

EnrollmentWizard::EnrollmentWizard(WizardData* data, QWidget* parent) : QWizard(parent), m_data(data) {
  setObjectName(QStringLiteral("enrollmentWizard"));
  setWindowTitle(Text(IDS_ENROLLMENT_WIZARD));
  setWizardStyle(QWizard::ModernStyle);
  setOption(QWizard::HaveHelpButton, false);
  setOption(QWizard::NoBackButtonOnStartPage, false);
  setButtonText(QWizard::BackButton, Text(IDS_BUTTON_BACK));
  setButtonText(QWizard::NextButton, Text(IDS_BUTTON_NEXT));
  setButtonText(QWizard::FinishButton, Text(IDS_BUTTON_FINISH));
  setButtonText(QWizard::CancelButton, Text(IDS_BUTTON_CANCEL));
  // Return must never cancel an enrolment: Cancel keeps the focus while the
  // other buttons are disabled, and a focused auto-default button takes Return.
  if (auto* cancel = qobject_cast<QPushButton*>(button(QWizard::CancelButton)); cancel != nullptr)
    cancel->setAutoDefault(false);
}

EnrollmentWizard::~EnrollmentWizard() { StopAll(); }

void EnrollmentWizard::AddEnrollmentPage(EnrollmentPage* page) {
  page->SetWizardData(m_data);
  // Page ids follow the order of adding: 0, 1, 2 and so on.
  const int id = static_cast<int>(pageIds().size());
  setPage(id, page);
  // The first and last active pages.
  int first = -1;
  EnrollmentPage* last = nullptr;
  for (const int pid : pageIds()) {
    // This cast relies on every page of the wizard being an EnrollmentPage.
    auto* p = static_cast<EnrollmentPage*>(QWizard::page(pid));
    // Every add clears and recomputes the flags. For example, with fingers 3 and 6 selected and
    // pages added for 0 to 9 and then 11, the start is page 3's id and page 6 becomes last active.
    p->SetLastActive(false);
    if (!p->IsActive()) continue;
    if (first < 0) first = pid;
    last = p;
  }
  if (last != nullptr) last->SetLastActive(true);
  // When no page is active, the start id stays as QWizard chose it.
  if (first >= 0) setStartId(first);
}

EnrollmentPage* EnrollmentWizard::Page(int fingerIndex) const {
  for (const int pid : pageIds()) {
    auto* p = static_cast<EnrollmentPage*>(QWizard::page(pid));
    if (p->FingerIndex() == fingerIndex) return p;
  }
  return nullptr;
}

void EnrollmentWizard::StopAll() {
  for (const int pid : pageIds()) static_cast<EnrollmentPage*>(QWizard::page(pid))->StopWorker();
}

int EnrollmentWizard::nextId() const {
  // pageIds is in ascending order, so the first active page after the current one is returned.
  // Returning -1 makes the current page the final one, and the wizard then offers Finish there.
  const QList<int> ids = pageIds();
  bool after = false;
  for (const int pid : ids) {
    if (after && static_cast<EnrollmentPage*>(QWizard::page(pid))->IsActive()) return pid;
    if (pid == currentId()) after = true;
  }
  return -1;
}

void EnrollmentWizard::done(int result) {
  // Cancel, close and Finish: no sequence is left inside the library.
  StopAll();
  // A rejected wizard keeps its result: 2 as set on page entry, or a failure code stored by
  // OnFinished or StartWorker.
  if (result == QDialog::Accepted && m_data != nullptr) m_data->result = 0;
  QWizard::done(result);
}

}  // namespace vexa::enroll
