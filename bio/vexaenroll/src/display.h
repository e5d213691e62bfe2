// The fingerprint display of the enrolment page: the live picture of each frame
// a capture reports, the sensor's idle picture before the first one, and a hint
// text drawn over it ("Place finger" blinking every 500 ms while the sensor
// sees no finger, "Lift your finger", "Complete", ...).
//
// Frames arrive on the worker's thread (ShowFrame, from the capture's progress
// callback); painting and the blink timer run on the GUI thread. Everything
// they share sits under the display lock.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <mutex>

#include "picture.h"
#include "vexa/bio/sensor_api.h"

namespace vexa::enroll {

class FingerprintDisplay : public QWidget {
  Q_OBJECT
 public:
  // The display's fixed size in pixels (its pictures are made at this size).
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 200;
  // The blink period of the place-finger hint.
  static constexpr int kBlinkMs = 500;

  explicit FingerprintDisplay(QWidget* parent = nullptr);
  ~FingerprintDisplay() override;

  // The sensor's idle picture at the display size (FetchIdlePicture), shown
  // until the first frame; white when it is not of the display's size.
  void SetIdlePicture(const GreyPicture& idle);
  // Asks the BioMatch library for its idle picture at the display size (white
  // when it gives none). Takes the library lock: EnrollEx calls it before the
  // wizard shows, so that the GUI thread never waits for that lock.
  static GreyPicture FetchIdlePicture();
  // The finger index (3: left index, 6: right index, else any finger) and the
  // display mode. Any thread.
  void SetFinger(int fingerIndex, int mode);
  // A fixed hint (shown steadily, not blinking); an empty text clears the hint.
  // Any thread.
  void SetHint(const QString& text);
  // While enabled, a frame without finger shows the finger's place hint,
  // blinking; a frame with a finger stops it and clears the hint. Any thread.
  void EnablePlaceHint(bool enabled);

  // One frame of a capture (progress callback, capturing thread): the picture
  // record made into the display picture, the place hint updated, a repaint
  // posted. Never blocks on the GUI thread.
  void ShowFrame(const pbb_progress& progress);

  // What the display shows (for the page and the tests).
  QString HintText() const;
  bool Blinking() const;
  // True while the hint is drawn (always, for a steady hint).
  bool HintVisible() const;
  // The number of blink phase changes so far.
  int BlinkToggles() const;
  // The number of frames shown so far.
  int Frames() const;
  GreyPicture Picture() const;
  int FingerIndex() const;
  int Mode() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void BlinkTick();
  void PostRepaint();
  // GUI thread: the hint as the widget's accessible description, and the
  // property "hintVisible" (true while the hint is drawn).
  void PublishHint();
  QString PlaceHintLocked() const;

  // The display lock: guards every field below (picture, hint, flags, finger
  // index, mode, counters), taken by the capturing thread's ShowFrame, the
  // paint handler, the blink timer and the setters.
  mutable std::mutex m_lock;
  GreyPicture m_picture;
  bool m_pictureValid = false;
  QString m_hint;
  bool m_placeHintEnabled = false;
  bool m_blinking = false;
  bool m_blinkOn = true;
  bool m_blinkRestart = false;  // blinking started; the timer's restart is queued
  int m_blinkToggles = 0;
  int m_frames = 0;
  int m_fingerIndex = 11;
  int m_mode = 2;

  QTimer m_blinkTimer;  // GUI thread only
};

}  // namespace vexa::enroll
