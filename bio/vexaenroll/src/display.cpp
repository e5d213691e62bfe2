#include "display.h"

#include <QImage>
#include <QPainter>

#include <span>

#include "texts.h"
#include "vexa/bio/biomatch_library.h"

namespace vexa::enroll {

FingerprintDisplay::FingerprintDisplay(QWidget* parent) : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  setObjectName(QStringLiteral("fingerprintDisplay"));
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: the picture
    m_picture = WhitePicture(kWidth, kHeight);
  }
  // The timer runs all the time; a tick changes the phase only while blinking.
  // When blinking starts, the capturing thread queues a restart of the timer to
  // the GUI thread (it cannot touch a GUI-thread timer itself), so that the
  // first phase lasts a whole period too.
  m_blinkTimer.setInterval(kBlinkMs);
  connect(&m_blinkTimer, &QTimer::timeout, this, &FingerprintDisplay::BlinkTick);
  m_blinkTimer.start();
}

FingerprintDisplay::~FingerprintDisplay() = default;

GreyPicture FingerprintDisplay::FetchIdlePicture() {
  GreyPicture idle;
  idle.width = kWidth;
  idle.height = kHeight;
  idle.pixels.assign(static_cast<std::size_t>(kWidth) * kHeight, 255);
  if (bio::BioMatchLibrary::IdlePicture(idle.pixels.data(), kWidth, kHeight, idle.pixels.size()) != PBB_OK)
    return WhitePicture(kWidth, kHeight);
  return idle;
}

void FingerprintDisplay::SetIdlePicture(const GreyPicture& idle) {
  const bool fits = idle.width == static_cast<std::size_t>(kWidth) && idle.height == static_cast<std::size_t>(kHeight) &&
                    idle.pixels.size() == idle.width * idle.height;
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: the picture
    m_picture = fits ? idle : WhitePicture(kWidth, kHeight);
    m_pictureValid = false;
  }
  update();
}

void FingerprintDisplay::SetFinger(int fingerIndex, int mode) {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: finger index and mode
  m_fingerIndex = fingerIndex;
  m_mode = mode;
}

void FingerprintDisplay::SetHint(const QString& text) {
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: hint and blink state
    m_hint = text;
    m_blinking = false;
    m_blinkOn = true;
  }
  PostRepaint();
}

void FingerprintDisplay::EnablePlaceHint(bool enabled) {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: hint flags
  m_placeHintEnabled = enabled;
}

QString FingerprintDisplay::PlaceHintLocked() const {
  switch (m_fingerIndex) {
    case 3:
      return Text(IDS_PLACE_LEFT_INDEX);
    case 6:
      return Text(IDS_PLACE_RIGHT_INDEX);
    default:
      return Text(IDS_PLACE_FINGER);
  }
}

void FingerprintDisplay::ShowFrame(const pbb_progress& progress) {
  std::span<const std::uint8_t> record;
  if (progress.picture != nullptr) record = {progress.picture, progress.pictureLen};
  const bool finger = progress.fingerPresent != 0;
  bool restartBlink = false;
  // The picture is made outside the lock (it is the slow part).
  GreyPicture picture = RenderPictureRecord(record, finger, kWidth, kHeight);
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: picture, hint and flags
    m_picture = std::move(picture);
    m_pictureValid = true;
    ++m_frames;
    if (m_placeHintEnabled) {
      if (!finger) {
        if (!m_blinking) {
          m_hint = PlaceHintLocked();
          m_blinking = true;
          m_blinkOn = true;
          m_blinkRestart = true;
          restartBlink = true;
        }
      } else if (m_blinking) {
        m_blinking = false;
        m_blinkOn = true;
        m_hint.clear();
      }
    }
  }
  if (restartBlink) {
    // A whole period from now (GUI thread); ticks before it keep the phase.
    try {
      QMetaObject::invokeMethod(
          this,
          [this] {
            {
              std::lock_guard<std::mutex> lock(m_lock);  // display lock: blink state
              m_blinkRestart = false;
            }
            m_blinkTimer.start();
          },
          Qt::QueuedConnection);
    } catch (...) {
      std::lock_guard<std::mutex> lock(m_lock);  // display lock: blink state
      m_blinkRestart = false;  // not restarted: blink with the running timer
    }
  }
  PostRepaint();
}

void FingerprintDisplay::PostRepaint() {
  // Queued to the GUI thread: the capturing thread never waits for it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        PublishHint();
        update();
      },
      Qt::QueuedConnection);
}

void FingerprintDisplay::PublishHint() {
  QString hint;
  bool visible = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: hint and blink state
    hint = m_hint;
    visible = !m_hint.isEmpty() && m_blinkOn;
  }
  // What the picture says, for screen readers (and the screenshot test).
  if (accessibleDescription() != hint) setAccessibleDescription(hint);
  setProperty("hintVisible", visible);
}

void FingerprintDisplay::BlinkTick() {
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: blink state
    if (!m_blinking || m_blinkRestart) return;
    m_blinkOn = !m_blinkOn;
    ++m_blinkToggles;
  }
  PublishHint();
  update();
}

QString FingerprintDisplay::HintText() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: hint
  return m_hint;
}

bool FingerprintDisplay::Blinking() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: blink state
  return m_blinking;
}

bool FingerprintDisplay::HintVisible() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: hint and blink state
  return !m_hint.isEmpty() && m_blinkOn;
}

int FingerprintDisplay::BlinkToggles() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: counters
  return m_blinkToggles;
}

int FingerprintDisplay::Frames() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: counters
  return m_frames;
}

GreyPicture FingerprintDisplay::Picture() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: picture
  return m_picture;
}

int FingerprintDisplay::FingerIndex() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: finger index
  return m_fingerIndex;
}

int FingerprintDisplay::Mode() const {
  std::lock_guard<std::mutex> lock(m_lock);  // display lock: mode
  return m_mode;
}

void FingerprintDisplay::paintEvent(QPaintEvent*) {
  QImage image;
  QString hint;
  {
    std::lock_guard<std::mutex> lock(m_lock);  // display lock: picture and hint
    if (m_picture.width > 0 && m_picture.height > 0 && m_picture.pixels.size() == m_picture.width * m_picture.height) {
      image = QImage(static_cast<int>(m_picture.width), static_cast<int>(m_picture.height), QImage::Format_Grayscale8);
      for (std::size_t y = 0; y < m_picture.height; ++y)
        std::copy_n(m_picture.pixels.data() + y * m_picture.width, m_picture.width,
                    image.scanLine(static_cast<int>(y)));
    }
    if (m_blinkOn) hint = m_hint;
  }
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (!image.isNull()) painter.drawImage(rect(), image);
  if (!hint.isEmpty()) {
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    const QRect box = rect().adjusted(6, 6, -6, -6);
    const QRect textRect = painter.boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap, hint);
    painter.fillRect(textRect.adjusted(-4, -2, 4, 2), QColor(255, 255, 255, 200));
    painter.setPen(QColor(0, 0, 160));
    painter.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, hint);
  }
  painter.setPen(Qt::darkGray);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace vexa::enroll
