// The BioMatch library ("libpbbase.so") of the simulated sensor.
//
// Decisions where the calling interface leaves room:
//   - Every function but pb_open needs the library open (PBB_E_NOT_INIT); the
//     last pb_close closes every session (a running capture ends with
//     PBB_E_CANCELLED) and frees every handle.
//   - Records belong to the session that made them; pb_close_session frees
//     them. pb_free frees records and images, not sessions (PBB_E_HANDLE).
//   - A second capture in a session where one runs gives PBB_E_STATE.
//   - timeoutMs: -1 none, 0 one frame only, below -1 PBB_E_PARAM. The first
//     frame is taken at once, then one every frame_ms.
//   - pb_capture's image and pb_enrol_capture's capture may be null (not kept).
//   - The preliminary record's bytes are the proprietary data it came from;
//     pb_capture_verify takes a preliminary record or a proprietary-data record.
//   - pb_bir_to_bytes refuses images (PBB_E_HANDLE): they are not records.
//   - pb_bir_to_handle knows a record by its layout (size, magic, check):
//     proprietary data, reference, capture or verification record; anything
//     else is PBB_E_FORMAT.
//   - pb_session_from_scardhandle with no sensor waits at most waitMs (at most
//     30 s) for one to appear, then gives PBB_E_SENSOR; a zero card handle is
//     PBB_E_PARAM (the simulator never talks to the card).
//   - pb_sensor_name of an unknown sensor: PBB_E_PARAM.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "guard.h"
#include "vexa/bio/sensor_api.h"
#include "vexa/platform/export.h"

using namespace vexa::biosim;

namespace {

enum class Kind { Image, Preliminary, Proprietary, Reference, Capture, Verification };

struct Session {
  std::mutex m;  // guards running, cancel and closed
  std::condition_variable cv;  // a frame wait wakes on cancel or close
  bool running = false;  // a capture runs in the session
  bool cancel = false;   // the running capture is asked to stop
  bool closed = false;   // the session was closed under the capture
};

struct Record {
  Kind kind = Kind::Image;
  pbb_handle session = 0;
  Bytes bytes;  // wiped when the record goes
};

// Lock order: Table::m before Session::m; no lock is held while a progress
// callback runs or a capture waits for its frame (Session::m only, released by
// the wait).
struct Table {
  std::mutex m;  // guards users, next, sessions and records
  long users = 0;
  pbb_handle next = 1;
  std::map<pbb_handle, std::shared_ptr<Session>> sessions;
  std::map<pbb_handle, Record> records;

  // A fresh handle (under m): never 0, never one in use.
  pbb_handle NewHandle() {
    for (;;) {
      pbb_handle h = next++;
      if (h != 0 && sessions.count(h) == 0 && records.count(h) == 0) return h;
    }
  }
  // Closes a session's waits (under m).
  static void MarkClosed(Session& s) {
    std::lock_guard lock(s.m);
    s.closed = true;
    s.cv.notify_all();
  }
};

Table& Handles() {
  static Table t;
  return t;
}

// The session behind a handle, or null. Under Table::m.
std::shared_ptr<Session> FindSession(Table& t, pbb_handle h) {
  auto it = t.sessions.find(h);
  return it == t.sessions.end() ? nullptr : it->second;
}

// Looks up a session for a capture: PBB_OK and *out, or the error.
long OpenSession(pbb_handle h, std::shared_ptr<Session>& out) {
  Table& t = Handles();
  std::lock_guard lock(t.m);
  if (t.users == 0) return PBB_E_NOT_INIT;
  out = FindSession(t, h);
  return out ? PBB_OK : PBB_E_HANDLE;
}

// Stores new records of a session after a capture: PBB_E_CANCELLED when the
// session was closed meanwhile.
long StoreRecords(pbb_handle sid, const std::shared_ptr<Session>& s, std::vector<Record>& recs,
                  std::vector<pbb_handle*> outs) {
  Table& t = Handles();
  std::lock_guard lock(t.m);
  if (t.users == 0 || FindSession(t, sid) != s) return PBB_E_CANCELLED;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (outs[i] == nullptr) continue;
    pbb_handle h = t.NewHandle();
    recs[i].session = sid;
    t.records.emplace(h, std::move(recs[i]));
    *outs[i] = h;
  }
  return PBB_OK;
}

// The picture record handed to the progress callback: tag 0x7E, a length in the
// three-byte form 82 hh ll, then the body: type 14, finger present, quality,
// edges, three zero bytes, width and height (two bytes each), the pixels.
constexpr unsigned char kPictureTag = 0x7E;
constexpr std::size_t kPictureBody = 11 + kFramePixels;
constexpr std::size_t kPictureSize = 4 + kPictureBody;

void MakePicture(const FrameInfo& frame, std::vector<unsigned char>& out) {
  out.assign(kPictureSize, 0);
  out[0] = kPictureTag;
  out[1] = 0x82;
  out[2] = static_cast<unsigned char>(kPictureBody >> 8);
  out[3] = static_cast<unsigned char>(kPictureBody & 0xFF);
  unsigned char* b = out.data() + 4;
  b[0] = 14;
  b[1] = frame.present ? 1 : 0;
  b[2] = static_cast<unsigned char>(frame.quality);
  b[3] = static_cast<unsigned char>(frame.edges);
  b[7] = static_cast<unsigned char>(kFrameWidth >> 8);
  b[8] = static_cast<unsigned char>(kFrameWidth & 0xFF);
  b[9] = static_cast<unsigned char>(kFrameHeight >> 8);
  b[10] = static_cast<unsigned char>(kFrameHeight & 0xFF);
  RenderPixels(frame, b + 11);
}

enum class Until { Present, Lifted, EnrolFinger };

bool Reached(Until until, const FrameInfo& f) {
  switch (until) {
    case Until::Present: return f.present;
    case Until::Lifted: return !f.present;
    case Until::EnrolFinger: return f.present && f.edges == kEdgesAll && f.quality >= kGoodTexture;
  }
  return false;
}

// Runs a capture in a session until the condition holds: one frame at once,
// then one per frame time, each reported to the progress callback. The frame
// that met the condition is left in last.
long RunCapture(Session& s, Until until, long timeoutMs, pbb_progress_fn progress, void* context,
                FrameInfo& last) {
  {
    std::lock_guard lock(s.m);
    if (s.closed) return PBB_E_HANDLE;
    if (s.running) return PBB_E_STATE;
    s.running = true;
    s.cancel = false;
  }
  struct Done {
    Session& s;
    ~Done() {
      std::lock_guard lock(s.m);
      s.running = false;
      s.cancel = false;
    }
  } done{s};

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<unsigned char> picture;
  for (;;) {
    {
      std::lock_guard lock(s.m);
      if (s.cancel || s.closed) return PBB_E_CANCELLED;
    }
    Control c = ReadControl();
    c.Frame(last);
    if (progress != nullptr) {
      MakePicture(last, picture);
      pbb_progress p{};
      p.picture = picture.data();
      p.pictureLen = picture.size();
      p.fingerPresent = last.present ? 1 : 0;
      p.top = (last.edges & kEdgeTop) ? 1 : 0;
      p.bottom = (last.edges & kEdgeBottom) ? 1 : 0;
      p.left = (last.edges & kEdgeLeft) ? 1 : 0;
      p.right = (last.edges & kEdgeRight) ? 1 : 0;
      p.goodTexture = last.present && last.quality >= kGoodTexture ? 1 : 0;
      p.quality = last.quality;
      p.attempt = 1;
      p.attempts = 1;
      if (progress(context, &p) != 0) return PBB_E_CANCELLED;
    }
    if (Reached(until, last)) return PBB_OK;
    auto wait = std::chrono::milliseconds(c.frameMs);
    if (timeoutMs >= 0) {
      auto left = std::chrono::milliseconds(timeoutMs) - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left <= std::chrono::milliseconds(0)) return PBB_E_TIMEOUT;
      wait = std::min(wait, left);
    }
    std::unique_lock lock(s.m);
    if (s.cv.wait_for(lock, wait, [&] { return s.cancel || s.closed; })) return PBB_E_CANCELLED;
  }
}

unsigned char PurposeThreshold(unsigned long purpose) {
  switch (purpose) {
    case PBB_PURPOSE_LEVEL1: return 0x85;
    case PBB_PURPOSE_LEVEL2: return 0xA5;
    case PBB_PURPOSE_LEVEL3: return 0xBE;
    case PBB_PURPOSE_LEVEL4: return 0xD3;
    case PBB_PURPOSE_LEVEL5: return 0xDB;
    default: return 0;
  }
}

// A copy of a record's bytes and kind, under the table lock.
long CopyRecord(pbb_handle h, Kind& kind, Bytes& bytes, pbb_handle* session = nullptr) {
  Table& t = Handles();
  std::lock_guard lock(t.m);
  if (t.users == 0) return PBB_E_NOT_INIT;
  auto it = t.records.find(h);
  if (it == t.records.end()) return PBB_E_HANDLE;
  kind = it->second.kind;
  bytes = it->second.bytes;
  if (session != nullptr) *session = it->second.session;
  return PBB_OK;
}

constexpr unsigned long kMaxSensorWaitMs = 30000;

}  // namespace

extern "C" {

VEXA_API long pb_open(void) {
  return Guard("pb_open", PBB_E_MEMORY, [&](const Control&) -> long {
    Table& t = Handles();
    std::lock_guard lock(t.m);
    ++t.users;
    return PBB_OK;
  });
}

VEXA_API long pb_close(void) {
  return Guard("pb_close", PBB_E_MEMORY, [&](const Control&) -> long {
    Table& t = Handles();
    std::map<pbb_handle, Record> gone;  // wiped after the lock is released
    std::lock_guard lock(t.m);
    if (t.users == 0) return PBB_E_NOT_INIT;
    if (--t.users == 0) {
      for (auto& [h, s] : t.sessions) Table::MarkClosed(*s);
      t.sessions.clear();
      gone.swap(t.records);
    }
    return PBB_OK;
  });
}

VEXA_API long pb_list_sensors(unsigned long* ids, unsigned long capacity, unsigned long* count) {
  return Guard("pb_list_sensors", PBB_E_MEMORY, [&](const Control& c) -> long {
    if (count == nullptr || (ids == nullptr && capacity > 0)) return PBB_E_PARAM;
    {
      Table& t = Handles();
      std::lock_guard lock(t.m);
      if (t.users == 0) return PBB_E_NOT_INIT;
    }
    const unsigned long n = static_cast<unsigned long>(c.sensors);
    for (unsigned long i = 0; i < n && i < capacity; ++i) ids[i] = i + 1;
    *count = n;
    return PBB_OK;
  });
}

VEXA_API long pb_sensor_name(unsigned long id, char* name, unsigned long capacity) {
  return Guard("pb_sensor_name", PBB_E_MEMORY, [&](const Control& c) -> long {
    if (name == nullptr) return PBB_E_PARAM;
    {
      Table& t = Handles();
      std::lock_guard lock(t.m);
      if (t.users == 0) return PBB_E_NOT_INIT;
    }
    if (id < 1 || id > static_cast<unsigned long>(c.sensors)) return PBB_E_PARAM;
    char text[PBB_SENSOR_NAME_SIZE];
    int n = std::snprintf(text, sizeof text, "VEXA simulated fingerprint sensor %lu", id);
    if (n < 0 || static_cast<unsigned long>(n) + 1 > capacity) {
      if (capacity > 0) name[0] = '\0';
      return PBB_E_BUFFER;
    }
    std::memcpy(name, text, static_cast<std::size_t>(n) + 1);
    return PBB_OK;
  });
}

VEXA_API long pb_session_from_scardhandle(unsigned long hCard, unsigned long waitMs, pbb_handle* session) {
  return Guard("pb_session_from_scardhandle", PBB_E_MEMORY, [&](const Control& first) -> long {
    if (session == nullptr || hCard == 0) return PBB_E_PARAM;
    *session = 0;
    Table& t = Handles();
    {
      std::lock_guard lock(t.m);
      if (t.users == 0) return PBB_E_NOT_INIT;
    }
    // With no sensor, look again every frame until the wait is over.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(std::min(waitMs, kMaxSensorWaitMs));
    long sensors = first.sensors;
    long frameMs = first.frameMs;
    while (sensors == 0) {
      auto now = Clock::now();
      if (now >= end) return PBB_E_SENSOR;
      std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(frameMs)));
      Control c = ReadControl();
      sensors = c.sensors;
      frameMs = c.frameMs;
    }
    auto s = std::make_shared<Session>();
    std::lock_guard lock(t.m);
    if (t.users == 0) return PBB_E_NOT_INIT;
    pbb_handle h = t.NewHandle();
    t.sessions.emplace(h, std::move(s));
    *session = h;
    return PBB_OK;
  });
}

VEXA_API long pb_close_session(pbb_handle session) {
  return Guard("pb_close_session", PBB_E_MEMORY, [&](const Control&) -> long {
    Table& t = Handles();
    std::vector<Record> gone;  // wiped after the lock is released
    std::lock_guard lock(t.m);
    if (t.users == 0) return PBB_E_NOT_INIT;
    auto s = FindSession(t, session);
    if (!s) return PBB_E_HANDLE;
    Table::MarkClosed(*s);
    t.sessions.erase(session);
    for (auto it = t.records.begin(); it != t.records.end();) {
      if (it->second.session == session) {
        gone.push_back(std::move(it->second));
        it = t.records.erase(it);
      } else {
        ++it;
      }
    }
    return PBB_OK;
  });
}

VEXA_API long pb_cancel_session(pbb_handle session) {
  return Guard("pb_cancel_session", PBB_E_MEMORY, [&](const Control&) -> long {
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    std::lock_guard lock(s->m);
    if (s->running) {  // nothing runs: the next capture is not affected
      s->cancel = true;
      s->cv.notify_all();
    }
    return PBB_OK;
  });
}

VEXA_API long pb_preverify_split_template(pbb_handle session, const unsigned char* prop, unsigned long propLen,
                                          pbb_handle* preliminary) {
  return Guard("pb_preverify_split_template", PBB_E_MEMORY, [&](const Control&) -> long {
    if (prop == nullptr || preliminary == nullptr) return PBB_E_PARAM;
    *preliminary = 0;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    Binding binding{};
    if (!ReadProprietary(prop, propLen, binding)) return PBB_E_FORMAT;
    std::vector<Record> recs(1);
    recs[0].kind = Kind::Preliminary;
    recs[0].bytes.assign(prop, prop + propLen);
    return StoreRecords(session, s, recs, {preliminary}) == PBB_OK ? PBB_OK : PBB_E_HANDLE;
  });
}

VEXA_API long pb_capture_verify(pbb_handle session, pbb_handle preliminary, long timeoutMs,
                                pbb_progress_fn progress, void* context, pbb_handle* record) {
  return Guard("pb_capture_verify", PBB_E_MEMORY, [&](const Control&) -> long {
    if (record == nullptr || timeoutMs < -1) return PBB_E_PARAM;
    *record = 0;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    Kind kind{};
    Bytes prop;
    if (long rc = CopyRecord(preliminary, kind, prop); rc != PBB_OK) return rc;
    if (kind != Kind::Preliminary && kind != Kind::Proprietary) return PBB_E_HANDLE;
    Binding binding{};
    if (!ReadProprietary(prop.data(), prop.size(), binding)) return PBB_E_FORMAT;
    FrameInfo frame;
    if (long rc = RunCapture(*s, Until::Present, timeoutMs, progress, context, frame); rc != PBB_OK) return rc;
    std::vector<Record> recs(1);
    recs[0].kind = Kind::Verification;
    MakeRecord(binding, frame, recs[0].bytes);
    return StoreRecords(session, s, recs, {record});
  });
}

VEXA_API long pb_capture(pbb_handle session, unsigned long flags, long timeoutMs, pbb_progress_fn progress,
                         void* context, pbb_handle* image) {
  return Guard("pb_capture", PBB_E_MEMORY, [&](const Control&) -> long {
    if (timeoutMs < -1) return PBB_E_PARAM;
    Until until;
    if (flags == PBB_CAPTURE_FINGER_PRESENT) until = Until::Present;
    else if (flags == PBB_CAPTURE_FINGER_LIFTED) until = Until::Lifted;
    else return PBB_E_PARAM;
    if (image != nullptr) *image = 0;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    FrameInfo frame;
    if (long rc = RunCapture(*s, until, timeoutMs, progress, context, frame); rc != PBB_OK) return rc;
    std::vector<Record> recs(1);
    recs[0].kind = Kind::Image;
    if (image != nullptr) MakeFrame(frame, recs[0].bytes);
    return StoreRecords(session, s, recs, {image});
  });
}

VEXA_API long pb_image_has_finger(pbb_handle session, pbb_handle image, int* present) {
  return Guard("pb_image_has_finger", PBB_E_MEMORY, [&](const Control&) -> long {
    if (present == nullptr) return PBB_E_PARAM;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    Kind kind{};
    Bytes bytes;
    pbb_handle owner = 0;
    if (long rc = CopyRecord(image, kind, bytes, &owner); rc != PBB_OK) return rc;
    if (kind != Kind::Image || owner != session) return PBB_E_HANDLE;
    FrameInfo frame;
    if (!ReadFrame(bytes.data(), bytes.size(), frame)) return PBB_E_FORMAT;
    *present = frame.present ? 1 : 0;
    return PBB_OK;
  });
}

VEXA_API long pb_enrol_capture(pbb_handle session, unsigned long purpose, long timeoutMs, pbb_progress_fn progress,
                               void* context, pbb_handle* first, pbb_handle* second, long* quality,
                               pbb_handle* capture) {
  return Guard("pb_enrol_capture", PBB_E_MEMORY, [&](const Control&) -> long {
    const unsigned char threshold = PurposeThreshold(purpose);
    if (first == nullptr || second == nullptr || quality == nullptr || threshold == 0 || timeoutMs < -1)
      return PBB_E_PARAM;
    *first = *second = 0;
    if (capture != nullptr) *capture = 0;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    FrameInfo frame;
    if (long rc = RunCapture(*s, Until::EnrolFinger, timeoutMs, progress, context, frame); rc != PBB_OK)
      return rc;
    std::vector<Record> recs(3);
    recs[0].kind = Kind::Proprietary;
    MakeProprietary(frame.features, recs[0].bytes);
    recs[1].kind = Kind::Reference;
    MakeReference(frame.features, threshold, recs[1].bytes);
    recs[2].kind = Kind::Capture;
    if (capture != nullptr) MakeCapture(frame, recs[2].bytes);
    if (long rc = StoreRecords(session, s, recs, {first, second, capture}); rc != PBB_OK) return rc;
    *quality = frame.quality;
    return PBB_OK;
  });
}

VEXA_API long pb_verify(pbb_handle session, pbb_handle capture, pbb_handle first, pbb_handle second, long* score) {
  return Guard("pb_verify", PBB_E_MEMORY, [&](const Control& c) -> long {
    if (score == nullptr) return PBB_E_PARAM;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    Kind kc{}, kf{}, ks{};
    Bytes bc, bf, bs;
    if (long rc = CopyRecord(capture, kc, bc); rc != PBB_OK) return rc;
    if (long rc = CopyRecord(first, kf, bf); rc != PBB_OK) return rc;
    if (long rc = CopyRecord(second, ks, bs); rc != PBB_OK) return rc;
    if (kc != Kind::Capture || kf != Kind::Proprietary || ks != Kind::Reference) return PBB_E_HANDLE;
    long quality = 0;
    Features captured, reference;
    Binding fromProp{}, fromRef{};
    if (!ReadCapture(bc.data(), bc.size(), quality, captured) || !ReadProprietary(bf.data(), bf.size(), fromProp) ||
        !ReadReference(bs.data(), bs.size(), fromRef, reference) || fromProp != fromRef)
      return PBB_E_FORMAT;
    *score = c.score ? *c.score : Score(reference, captured, quality);
    return PBB_OK;
  });
}

VEXA_API long pb_bir_to_bytes(pbb_handle record, unsigned char* bytes, unsigned long capacity, unsigned long* len) {
  return Guard("pb_bir_to_bytes", PBB_E_MEMORY, [&](const Control&) -> long {
    if (len == nullptr) return PBB_E_PARAM;
    Kind kind{};
    Bytes b;
    if (long rc = CopyRecord(record, kind, b); rc != PBB_OK) return rc;
    if (kind == Kind::Image) return PBB_E_HANDLE;
    *len = b.size();
    if (bytes == nullptr) return PBB_OK;
    if (capacity < b.size()) return PBB_E_BUFFER;
    std::memcpy(bytes, b.data(), b.size());
    return PBB_OK;
  });
}

VEXA_API long pb_bir_to_handle(pbb_handle session, const unsigned char* bytes, unsigned long len,
                               pbb_handle* record) {
  return Guard("pb_bir_to_handle", PBB_E_MEMORY, [&](const Control&) -> long {
    if (bytes == nullptr || record == nullptr) return PBB_E_PARAM;
    *record = 0;
    std::shared_ptr<Session> s;
    if (long rc = OpenSession(session, s); rc != PBB_OK) return rc;
    if (len == 0 || len > PBB_MAX_RECORD_SIZE) return PBB_E_FORMAT;
    Binding binding{};
    Features f;
    long quality = 0;
    Kind kind;
    if (ReadProprietary(bytes, len, binding)) kind = Kind::Proprietary;
    else if (ReadReference(bytes, len, binding, f)) kind = Kind::Reference;
    else if (ReadCapture(bytes, len, quality, f)) kind = Kind::Capture;
    else if (ReadRecord(bytes, len, binding, quality, f)) kind = Kind::Verification;
    else return PBB_E_FORMAT;
    std::vector<Record> recs(1);
    recs[0].kind = kind;
    recs[0].bytes.assign(bytes, bytes + len);
    return StoreRecords(session, s, recs, {record}) == PBB_OK ? PBB_OK : PBB_E_HANDLE;
  });
}

VEXA_API long pb_free(pbb_handle handle) {
  return Guard("pb_free", PBB_E_MEMORY, [&](const Control&) -> long {
    Table& t = Handles();
    Record gone;  // wiped after the lock is released
    std::lock_guard lock(t.m);
    if (t.users == 0) return PBB_E_NOT_INIT;
    auto it = t.records.find(handle);
    if (it == t.records.end()) return PBB_E_HANDLE;
    gone = std::move(it->second);
    t.records.erase(it);
    return PBB_OK;
  });
}

VEXA_API long pb_idle_picture(unsigned char* pixels, unsigned long width, unsigned long height,
                              unsigned long capacity) {
  return Guard("pb_idle_picture", PBB_E_MEMORY, [&](const Control&) -> long {
    constexpr unsigned long kMaxSide = 4096;
    if (pixels == nullptr || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return PBB_E_PARAM;
    {
      Table& t = Handles();
      std::lock_guard lock(t.m);
      if (t.users == 0) return PBB_E_NOT_INIT;
    }
    if (capacity < width * height) return PBB_E_BUFFER;
    // A light grey glass with a slightly darker rim.
    for (unsigned long y = 0; y < height; ++y)
      for (unsigned long x = 0; x < width; ++x)
        pixels[y * width + x] = (x == 0 || y == 0 || x + 1 == width || y + 1 == height) ? 0xC8 : 0xE0;
    return PBB_OK;
  });
}

}  // extern "C"
