// The "Enrollment Wizard": a QWizard whose enrolment pages each guide the user
// through the enrolment sequence of one finger (EnrollWorker) beside a live
// fingerprint display.
//
// Pages: finger pages (finger index 0 to 9: left little, ring, middle, index,
// thumb, then right thumb, index, middle, ring, little) are active only when
// their finger is selected in WizardData; the page of index 11 is the plain
// enrolment sequence, active when no finger is selected. EnrollEx selects none
// and builds only the index-11 page.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWizard>
#include <QWizardPage>

#include <array>
#include <memory>

#include "picture.h"
#include "vexa/bio/sensor_api.h"
#include "vexa/platform/secure.h"

class QGroupBox;

namespace vexa::enroll {

class EnrollWorker;
class FingerprintDisplay;

// The page index of the plain enrolment sequence.
inline constexpr int kPlainEnrolment = 11;
// Left and right index fingers.
inline constexpr int kLeftIndex = 3;
inline constexpr int kRightIndex = 6;

// What the pages share; owned by EnrollEx for one call. GUI thread only.
struct WizardData {
  struct Entry {
    vexa::SecureBytes first;   // proprietary-data record
    vexa::SecureBytes second;  // reference record
    bool Stored() const { return !first.empty() || !second.empty(); }
  };
  // One entry per finger index 0 to 9 and 11 (entry 10 stays unused).
  std::array<Entry, 12> results;
  long quality = 0;
  std::array<bool, 10> selected{};  // the finger selection; all false in EnrollEx
  pbb_handle session = 0;
  int displayMode = 2;
  unsigned long purpose = PBB_PURPOSE_LEVEL3;  // 65550
  long result = 2;
  GreyPicture idle;  // the sensor's idle picture at the display's size
};

// A wizard page with the shared data and the completion flags.
class PrecisePropertyPage : public QWizardPage {
  Q_OBJECT
 public:
  explicit PrecisePropertyPage(QWidget* parent = nullptr);

  void SetWizardData(WizardData* data) { m_data = data; }
  WizardData* Data() const { return m_data; }
  bool isComplete() const override { return m_complete; }
  bool IsLastActive() const { return m_lastActive; }
  void SetLastActive(bool last) { m_lastActive = last; }

 protected:
  void SetComplete(bool complete);

  WizardData* m_data = nullptr;
  bool m_lastActive = false;
  bool m_complete = false;
};

class EnrollmentPage : public PrecisePropertyPage {
  Q_OBJECT
 public:
  explicit EnrollmentPage(int fingerIndex, QWidget* parent = nullptr);
  ~EnrollmentPage() override;

  int FingerIndex() const { return m_fingerIndex; }
  // Whether the page takes part: a finger page when its finger is selected,
  // the index-11 page when no finger is.
  bool IsActive() const;

  void initializePage() override;
  void cleanupPage() override;
  bool validatePage() override;

  // Stops the sequence and waits for its thread (a stop request: keep-running
  // cleared, the running capture cancelled without the library lock).
  void StopWorker();
  bool WorkerRunning() const;
  bool Resampling() const { return m_resampling; }
  int CurrentStep() const { return m_step; }

  // What the page shows (for the tests).
  FingerprintDisplay* Display() const { return m_display; }
  QString StepText(int line) const;     // line 0 to 5
  // 0: no mark, 1: the current step, 2: a finished step.
  int StepMark(int line) const;
  QPushButton* FingerButton(int finger) const { return m_fingerButtons[static_cast<std::size_t>(finger)]; }
  QLabel* HandPicture(int hand) const { return m_hands[static_cast<std::size_t>(hand)]; }

 signals:
  // The page shows another step of the sequence (EnrollStep).
  void stepChanged(int step);

 private:
  void StartWorker();
  void OnStep(int step);
  void OnFinished(unsigned generation, long result);
  void SetMark(int line, int mark);
  QString PressText() const;

  const int m_fingerIndex;
  bool m_resampling = false;
  int m_step = 0;
  unsigned m_generation = 0;  // of the worker the queued reports belong to
  std::unique_ptr<EnrollWorker> m_worker;

  std::array<QLabel*, 6> m_texts{};
  std::array<QLabel*, 6> m_marks{};
  std::array<int, 6> m_markState{};
  std::array<QPushButton*, 10> m_fingerButtons{};
  std::array<QLabel*, 2> m_hands{};
  QGroupBox* m_group = nullptr;
  FingerprintDisplay* m_display = nullptr;
};

class EnrollmentWizard : public QWizard {
  Q_OBJECT
 public:
  explicit EnrollmentWizard(WizardData* data, QWidget* parent = nullptr);
  ~EnrollmentWizard() override;

  // Adds a page (the wizard owns it) and gives it the shared data.
  void AddEnrollmentPage(EnrollmentPage* page);
  EnrollmentPage* Page(int fingerIndex) const;
  // Stops every page's sequence and waits for the threads.
  void StopAll();

  int nextId() const override;
  void done(int result) override;

 private:
  WizardData* m_data;
};

}  // namespace vexa::enroll
