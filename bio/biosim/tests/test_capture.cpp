// The simulated sensor's captures and arguments: the control file (keys, bad
// lines, a missing file), progress pictures, time-outs, a callback that
// cancels, forced result codes, sensor count, and every function refusing bad
// arguments without writing past a capacity.
#include <algorithm>
#include <functional>
#include <string>

#include "biosim_test.h"

namespace vexa::biosim::test {
namespace {

// Records every progress report of a capture; cancels at report cancelAt.
struct Progress {
  // Incremented before the comparison, so the first report counts as 1, and the default cancelAt
  // of 0 never cancels.
  int calls = 0;
  int cancelAt = 0;
  std::vector<pbb_progress> reports;
  std::vector<Picture> pictures;
  // Stays false once any picture fails. The && then skips later parsing, but an empty Picture is
  // still pushed so that pictures and reports keep the same indices.
  bool picturesOk = true;
  static int Callback(void* ctx, const pbb_progress* p) {
    auto* self = static_cast<Progress*>(ctx);
    ++self->calls;
    self->reports.push_back(*p);
    Picture pic;
    self->picturesOk = self->picturesOk && ParsePicture(p->picture, p->pictureLen, pic);
    self->pictures.push_back(std::move(pic));
    // Only the stored copy loses the pointer; the pixels survive in the parsed Picture.
    self->reports.back().picture = nullptr;  // valid during the callback only
    // A nonzero return asks the capture to stop; tests then expect PBB_E_CANCELLED.
    return self->calls == self->cancelAt ? 1 : 0;
  }
};

TEST_F(BiosimTest, ProgressPictureWithFinger) {
  ctl.Set("finger = 3\nperson = alice\nquality = 90\nedges = top,left\nframe_ms = 5\n");
  Progress prog;
  pbb_handle image = 0;
  ASSERT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 1000, &Progress::Callback, &prog, &image), PBB_OK);
  // The finger is present at the first frame, so a finger-present capture ends after one report.
  ASSERT_EQ(prog.calls, 1);
  ASSERT_TRUE(prog.picturesOk);
  const Picture& pic = prog.pictures[0];
  // The body is 11 header bytes plus 96 x 96 pixels, which is 9227 bytes. That needs two length
  // bytes after 0x82, giving 82 24 0B.
  EXPECT_EQ(pic.lengthBytes, 3u);  // 82 hh ll: the body is longer than 255 bytes
  EXPECT_EQ(pic.type, 14u);
  EXPECT_EQ(pic.width, 96u);
  EXPECT_EQ(pic.height, 96u);
  EXPECT_EQ(pic.pixels.size(), 96u * 96u);
  EXPECT_LT(*std::min_element(pic.pixels.begin(), pic.pixels.end()), 120);  // ridges
  // With only the top and left edges set, the bottom-right corner stays white.
  EXPECT_EQ(pic.pixels.back(), 0xFF);  // the finger does not reach the bottom right
  const pbb_progress& r = prog.reports[0];
  EXPECT_EQ(r.fingerPresent, 1);
  EXPECT_EQ(r.top, 1);
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(r.bottom, 0);
  EXPECT_EQ(r.right, 0);
  EXPECT_EQ(r.goodTexture, 1);
  EXPECT_EQ(r.quality, 90);
  // A plain capture reports itself as attempt 1 of 1.
  EXPECT_EQ(r.attempt, 1);
  EXPECT_EQ(r.attempts, 1);
  int present = -1;
  ASSERT_EQ(lib.pb_image_has_finger(session, image, &present), PBB_OK);
  EXPECT_EQ(present, 1);
}

// No finger: white pictures, one per frame, until the time-out.
TEST_F(BiosimTest, NoFingerWhitePicturesUntilTimeOut) {
  // With 20 ms frames and a 200 ms time-out, about 10 frames are expected. The 3 to 12 bound below
  // leaves room for scheduling delays.
  ctl.Set("finger = none\nframe_ms = 20\n");
  Progress prog;
  pbb_handle image = 0;
  const auto start = Clock::now();
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 200, &Progress::Callback, &prog, &image),
            PBB_E_TIMEOUT);
  const long ms = ElapsedMs(start);
  // The capture must not give up before its time-out.
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 2000);
  // On a time-out the image handle is left at 0.
  EXPECT_EQ(image, 0u);
  EXPECT_GE(prog.calls, 3);
  EXPECT_LE(prog.calls, 12);
  ASSERT_TRUE(prog.picturesOk);
  for (const Picture& pic : prog.pictures)
    EXPECT_TRUE(std::all_of(pic.pixels.begin(), pic.pixels.end(), [](unsigned char p) { return p == 0xFF; }));
  for (const pbb_progress& r : prog.reports) {
    EXPECT_EQ(r.fingerPresent + r.top + r.bottom + r.left + r.right + r.goodTexture, 0);
    EXPECT_EQ(r.quality, 0);
  }
}

// A missing control file is no finger: captures that need one time out, and a
// capture until the finger is lifted ends at once.
TEST_F(BiosimTest, MissingControlFileIsNoFinger) {
  // The file is deleted but VEXA_BIOSIM_CONTROL still names it, so the library finds no file.
  ctl.Remove();
  pbb_handle first = 0, second = 0, image = 0;
  long quality = 0;
  EXPECT_EQ(lib.pb_enrol_capture(session, PBB_PURPOSE_LEVEL3, 100, nullptr, nullptr, &first, &second, &quality,
                                 nullptr),
            PBB_E_TIMEOUT);
  const auto start = Clock::now();
  // With no finger, the lifted condition already holds at the first frame, so the capture ends
  // well inside its 5000 ms.
  ASSERT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_LIFTED, 5000, nullptr, nullptr, &image), PBB_OK);
  EXPECT_LT(ElapsedMs(start), 1000);
  int present = -1;
  ASSERT_EQ(lib.pb_image_has_finger(session, image, &present), PBB_OK);
  EXPECT_EQ(present, 0);
}

// Enrolment waits for a good finger on every edge; verification takes any finger.
TEST_F(BiosimTest, EnrolmentWaitsForAGoodWholeFinger) {
  // The first case has quality 39, which RawImagesCarryFingerEdgesQuality shows is just below good
  // texture (40 is good); the second lacks the right edge. Either one keeps enrolment waiting.
  for (const char* control : {"finger = 3\nquality = 39\n", "finger = 3\nedges = top,bottom,left\n"}) {
    SCOPED_TRACE(control);
    ctl.Set(std::string(control) + "frame_ms = 5\n");
    pbb_handle first = 0, second = 0, capture = 0, pre = 0, rec = 0;
    long quality = 0;
    Progress prog;
    EXPECT_EQ(lib.pb_enrol_capture(session, PBB_PURPOSE_LEVEL3, 60, &Progress::Callback, &prog, &first, &second,
                                   &quality, &capture),
              PBB_E_TIMEOUT);
    // 60 ms of 5 ms frames must produce at least two reports, so the capture did keep trying.
    EXPECT_GE(prog.calls, 2);
    Enrolment dummy;  // verification of the same poor finger still gives a record
    // Enrol() needs a finger that enrolment accepts, so the control file is switched to a whole
    // good finger only while enrolling and then put back.
    ctl.Set("finger = 3\nframe_ms = 5\n");
    dummy = Enrol();
    ctl.Set(std::string(control) + "frame_ms = 5\n");
    ASSERT_EQ(lib.pb_preverify_split_template(session, dummy.prop.data(), dummy.prop.size(), &pre), PBB_OK);
    // Verification accepts the same poor finger that enrolment refused.
    EXPECT_EQ(lib.pb_capture_verify(session, pre, 500, nullptr, nullptr, &rec), PBB_OK);
  }
}

TEST_F(BiosimTest, CallbackCancels) {
  ctl.Set("finger = none\nframe_ms = 5\n");
  Progress prog;
  // The third report returns 1.
  prog.cancelAt = 3;
  pbb_handle image = 0;
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, -1, &Progress::Callback, &prog, &image),
            PBB_E_CANCELLED);
  // Exactly 3 calls shows that no frame follows the cancelling callback.
  EXPECT_EQ(prog.calls, 3);
  // The next capture is not affected.
  ctl.Set("finger = 1\nframe_ms = 5\n");
  // Succeeds, so a cancel from a callback is not carried over to the next capture.
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 1000, nullptr, nullptr, &image), PBB_OK);
}

// A cancel while nothing runs does not reach the next capture.
TEST_F(BiosimTest, CancelWhileIdleLeavesNextCapture) {
  // Accepted even with no capture running; the following capture still succeeds, so the cancel was
  // not stored for later.
  EXPECT_EQ(lib.pb_cancel_session(session), PBB_OK);
  pbb_handle image = 0;
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 1000, nullptr, nullptr, &image), PBB_OK);
  // An offset value is not a session handle.
  EXPECT_EQ(lib.pb_cancel_session(session + 1000), PBB_E_HANDLE);
}

TEST_F(BiosimTest, TimeOutZeroIsOneFrame) {
  // 1000 ms frames make any wait for a second frame visible in the timing check below.
  ctl.Set("finger = none\nframe_ms = 1000\n");
  Progress prog;
  const auto start = Clock::now();
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 0, &Progress::Callback, &prog, nullptr),
            PBB_E_TIMEOUT);
  // A time-out of 0 still takes one frame and reports it.
  EXPECT_EQ(prog.calls, 1);
  // The capture returns without waiting out the frame interval after its only frame.
  EXPECT_LT(ElapsedMs(start), 500);
}

// The control file's keys; bad lines are ignored and leave the defaults.
TEST_F(BiosimTest, ControlFileLines) {
  // Each case gives the first report's fields. The defaults with a finger are quality 100 and all
  // four edges. The cases show that spaces, trailing # comments and CR LF line ends are accepted,
  // that a later line overrides an earlier one, and that an out-of-range finger or a non-numeric
  // finger gives no finger. A quality outside 0 to 127, with trailing text or overflowing, is
  // ignored, as is a line without "=", with an empty or unknown key, or an edges list with an
  // unknown name.
  struct Case {
    const char* text;
    int present;
    long quality;
    int top, bottom, left, right;
  } cases[] = {
      {"finger = 3\n", 1, 100, 1, 1, 1, 1},
      {"  finger=9   # the right little finger\nquality= 7\r\n", 1, 7, 1, 1, 1, 1},
      {"# finger = 3\n", 0, 0, 0, 0, 0, 0},
      {"finger = 10\n", 0, 0, 0, 0, 0, 0},
      {"finger = three\n", 0, 0, 0, 0, 0, 0},
      {"finger = 3\nfinger = none\n", 0, 0, 0, 0, 0, 0},
      {"finger = 3\nquality = 128\n", 1, 100, 1, 1, 1, 1},
      {"finger = 3\nquality = -1\n", 1, 100, 1, 1, 1, 1},
      {"finger = 3\nquality = 12abc\n", 1, 100, 1, 1, 1, 1},
      {"finger = 3\nquality 50\ngarbage\n=\n = 4\nunknown = 1\n", 1, 100, 1, 1, 1, 1},
      {"finger = 3\nedges = bottom, right\n", 1, 100, 0, 1, 0, 1},
      {"finger = 3\nedges = none\n", 1, 100, 0, 0, 0, 0},
      {"finger = 3\nedges = top,middle\n", 1, 100, 1, 1, 1, 1},
      {"finger = 3\nquality = 99999999999999999999999\n", 1, 100, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ctl.Set(c.text);
    Progress prog;
    // A time-out of 0 yields exactly one report. The return code is ignored because it differs
    // between finger and no finger.
    lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 0, &Progress::Callback, &prog, nullptr);
    ASSERT_EQ(prog.calls, 1);
    const pbb_progress& r = prog.reports[0];
    EXPECT_EQ(r.fingerPresent, c.present);
    EXPECT_EQ(r.quality, c.quality);
    EXPECT_EQ(r.top, c.top);
    EXPECT_EQ(r.bottom, c.bottom);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.right, c.right);
  }
  // A file of binary junk is no finger, and no crash.
  std::string junk(100000, '\0');
  // Fills the file with a repeating byte pattern that includes NULs and newlines.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) & 0xFF);
  ctl.Set(junk);
  Progress prog;
  lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 0, &Progress::Callback, &prog, nullptr);
  // Still one report, so the parser survived the 100000 bytes.
  ASSERT_EQ(prog.calls, 1);
}

// The sensor library reads back from its raw images what the control file says.
TEST_F(BiosimTest, RawImagesCarryFingerEdgesQuality) {
  struct Case {
    const char* text;
    int present, top, bottom, left, right, good;
    long quality;
  } cases[] = {
      {"finger = 2\nquality = 127\n", 1, 1, 1, 1, 1, 1, 127},
      {"finger = 2\nquality = 40\nedges = left,right\n", 1, 0, 0, 1, 1, 1, 40},
      {"finger = 2\nquality = 39\nedges = top\n", 1, 1, 0, 0, 0, 0, 39},
      {"finger = none\n", 0, 0, 0, 0, 0, 0, 0},
  };
  // The raw-image functions need pbInitialize first; pbClose at the end balances it.
  ASSERT_EQ(lib.pbInitialize(), PB_OK);
  unsigned long size = 0;
  // One buffer of the reported size is reused for every case.
  ASSERT_EQ(lib.pbGetRawImageSize(&size), PB_OK);
  Bytes image(size);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ctl.Set(std::string(c.text) + "frame_ms = 5\n");
    unsigned long len = 0;
    ASSERT_EQ(lib.pbGetRawImage(image.data(), image.size(), &len), PB_OK);
    int present = -1, top = -1, bottom = -1, left = -1, right = -1, good = -1;
    long quality = -1;
    ASSERT_EQ(lib.pbFingerPresent(image.data(), len, &present), PB_OK);
    ASSERT_EQ(lib.pbFingerPosition(image.data(), len, &top, &bottom, &left, &right), PB_OK);
    ASSERT_EQ(lib.pbTextureQuality(image.data(), len, &good, &quality), PB_OK);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(bottom, c.bottom);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
    EXPECT_EQ(good, c.good);
    EXPECT_EQ(quality, c.quality);
  }
  // An image changed on the way, or of another size, is not a frame.
  image[6] ^= 1;
  int present = 0;
  EXPECT_EQ(lib.pbFingerPresent(image.data(), size, &present), PB_E_FORMAT);
  // A length one short of the raw size is also refused.
  EXPECT_EQ(lib.pbFingerPresent(image.data(), size - 1, &present), PB_E_FORMAT);
  EXPECT_EQ(lib.pbClose(), PB_OK);
}

TEST_F(BiosimTest, EnrollWizard) {
  unsigned long len = 0;
  Bytes tmpl(64);
  // Refused before pbInitialize.
  EXPECT_EQ(lib.pbEnrollWiz(100, tmpl.data(), tmpl.size(), &len), PB_E_NOT_INIT);
  ASSERT_EQ(lib.pbInitialize(), PB_OK);
  ctl.Set("finger = 3\nquality = 20\nframe_ms = 5\n");
  const auto start = Clock::now();
  // A finger of quality 20 never suffices. The wizard ends at its 150 ms time-out, and it reports
  // this as cancelled, not as a time-out.
  EXPECT_EQ(lib.pbEnrollWiz(150, tmpl.data(), tmpl.size(), &len), PB_E_CANCELLED);
  EXPECT_GE(ElapsedMs(start), 150);
  EXPECT_LT(ElapsedMs(start), 2000);
  ctl.Set("finger = 3\nperson = alice\nframe_ms = 5\n");
  // A time-out of -1 means no limit; the good finger ends the wizard at once.
  ASSERT_EQ(lib.pbEnrollWiz(-1, tmpl.data(), tmpl.size(), &len), PB_OK);
  ASSERT_EQ(len, 64u);
  // Its template converts to Alice's finger 3 reference.
  Bytes ref(198), prop(48);
  unsigned long refLen = 0, propLen = 0;
  ASSERT_EQ(lib.pbMocConvertTempl(tmpl.data(), len, ref.data(), ref.size(), &refLen, prop.data(), prop.size(), &propLen),
            PB_OK);
  // Past its first 6 bytes, the converted reference matches the body Enrol() gives under this
  // control file.
  EXPECT_EQ(Bytes(ref.begin() + 6, ref.end()), Enrol().RefBody());
  EXPECT_EQ(lib.pbClose(), PB_OK);
  // pbInitialize and pbClose are not counted: after one close, a second close is refused.
  EXPECT_EQ(lib.pbClose(), PB_E_NOT_INIT);
}

TEST_F(BiosimTest, IdlePicture) {
  Bytes pixels(40 * 30, 0);
  ASSERT_EQ(lib.pb_idle_picture(pixels.data(), 40, 30, pixels.size()), PBB_OK);
  // Pixel at row 15, column 20, near the centre of the 40 x 30 picture.
  EXPECT_EQ(pixels[15 * 40 + 20], 0xE0);  // light grey inside
  // Every pixel lies in 0xC0 to 0xFE, never pure white.
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](unsigned char p) { return p >= 0xC0 && p < 0xFF; }));
  // The guard buffer is one byte larger and is passed a capacity one short of 40 x 30. It must
  // come back untouched, with no partial write.
  Bytes guard(40 * 30 + 1, 0x11);
  EXPECT_EQ(lib.pb_idle_picture(guard.data(), 40, 30, 40 * 30 - 1), PBB_E_BUFFER);
  EXPECT_TRUE(std::all_of(guard.begin(), guard.end(), [](unsigned char p) { return p == 0x11; }));
}

TEST_F(BiosimTest, Sensors) {
  ctl.Set("sensors = 2\n");
  unsigned long ids[4] = {0, 0, 0, 0}, count = 0;
  ASSERT_EQ(lib.pb_list_sensors(ids, 4, &count), PBB_OK);
  EXPECT_EQ(count, 2u);
  // Sensor ids run from 1 to the count; ids[2] keeps its 0, so nothing is written past the count.
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 0u);
  // A capacity of 1 still succeeds and reports the full count of 2.
  ASSERT_EQ(lib.pb_list_sensors(ids, 1, &count), PBB_OK);  // the count, and as many as fit
  EXPECT_EQ(count, 2u);
  // A null array with capacity 0 asks only for the count.
  ASSERT_EQ(lib.pb_list_sensors(nullptr, 0, &count), PBB_OK);
  EXPECT_EQ(count, 2u);
  char name[PBB_SENSOR_NAME_SIZE];
  ASSERT_EQ(lib.pb_sensor_name(2, name, sizeof name), PBB_OK);
  EXPECT_STREQ(name, "VEXA simulated fingerprint sensor 2");
  // Ids 3 and 0 lie outside 1 to 2.
  EXPECT_EQ(lib.pb_sensor_name(3, name, sizeof name), PBB_E_PARAM);
  EXPECT_EQ(lib.pb_sensor_name(0, name, sizeof name), PBB_E_PARAM);
  char small[8] = "xxxxxxx";
  // Capacity 5 is too small for the name. The first byte is set to NUL and index 5 keeps its 'x'.
  EXPECT_EQ(lib.pb_sensor_name(1, small, 5), PBB_E_BUFFER);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(small[5], 'x');

  ctl.Set("sensors = 0\nframe_ms = 10\n");
  ASSERT_EQ(lib.pb_list_sensors(ids, 4, &count), PBB_OK);
  EXPECT_EQ(count, 0u);
  // With no sensors, the sensor library cannot initialise.
  EXPECT_EQ(lib.pbInitialize(), PB_E_DEVICE);
  pbb_handle s = 0;
  const auto start = Clock::now();
  // The session call waits its 100 ms for a sensor before giving up, and leaves s at 0.
  EXPECT_EQ(lib.pb_session_from_scardhandle(1, 100, &s), PBB_E_SENSOR);
  EXPECT_GE(ElapsedMs(start), 100);
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_EQ(s, 0u);
}

// fail.<function> = code: the function returns that code.
TEST_F(BiosimTest, ForcedResultCodes) {
  Enrolment e = Enrol();
  pbb_handle h = 0;
  long score = 0;
  unsigned long len = 0;
  Bytes buf(10000);
  const struct {
    const char* function;
    long code;
    std::function<long()> call;
  } cases[] = {
      {"pb_open", 12, [&] { return lib.pb_open(); }},
      {"pb_capture_verify", 10,
       [&] {
         pbb_handle pre = 0;
         // The prelim's result is ignored; only pb_capture_verify carries the forced code.
         lib.pb_preverify_split_template(session, e.prop.data(), e.prop.size(), &pre);
         return lib.pb_capture_verify(session, pre, 1000, nullptr, nullptr, &h);
       }},
      {"pb_enrol_capture", 21,
       [&] {
         pbb_handle a = 0, b = 0;
         long q = 0;
         return lib.pb_enrol_capture(session, PBB_PURPOSE_LEVEL3, 1000, nullptr, nullptr, &a, &b, &q, nullptr);
       }},
      {"pb_verify", 4, [&] { return lib.pb_verify(session, e.capture, e.first, e.second, &score); }},
      {"pb_session_from_scardhandle", 21, [&] { return lib.pb_session_from_scardhandle(5, 100, &h); }},
      {"pb_bir_to_bytes", 7, [&] { return lib.pb_bir_to_bytes(e.first, nullptr, 0, &len); }},
      {"pbInitialize", 6, [&] { return lib.pbInitialize(); }},
      {"pbGetRawImage", 8, [&] { return lib.pbGetRawImage(buf.data(), buf.size(), &len); }},
      {"pbMocPreprocess", 4,
       [&] { return lib.pbMocPreprocess(e.prop.data(), e.prop.size(), buf.data(), 10, buf.data(), buf.size(), &len); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    ctl.Set("finger = 3\nperson = alice\nframe_ms = 5\nfail." + std::string(c.function) + " = " +
            std::to_string(c.code) + "\n");
    EXPECT_EQ(c.call(), c.code);
  }
  // Another function's forced code does not touch this one; a forced 0 is none.
  ctl.Set("finger = 3\nperson = alice\nframe_ms = 5\nfail.pb_verify = 0\nfail.pb_capture = 10\n");
  EXPECT_EQ(lib.pb_verify(session, e.capture, e.first, e.second, &score), PBB_OK);
  // 228 is the score this enrolment's own capture gets against its templates.
  EXPECT_EQ(score, 228);
}

// Every function refuses bad arguments with its parameter or buffer code,
// tells the size needed, and writes nothing past a capacity.
TEST_F(BiosimTest, BadArguments) {
  // Builds a real raw image and a 64-byte host template so that only the argument under test is
  // wrong.
  Enrolment e = Enrol();
  ASSERT_EQ(lib.pbInitialize(), PB_OK);
  unsigned long rawSize = 0;
  ASSERT_EQ(lib.pbGetRawImageSize(&rawSize), PB_OK);
  Bytes image(rawSize);
  unsigned long len = 0;
  ASSERT_EQ(lib.pbGetRawImage(image.data(), image.size(), &len), PB_OK);
  Bytes host(64);
  long q = 0;
  unsigned long hostLen = 0;
  ASSERT_EQ(lib.pbEnroll(image.data(), len, host.data(), host.size(), &hostLen, &q), PB_OK);

  // 0x5A marks bytes that no call may write. Every case fails, so out must stay unchanged.
  Bytes out(2000, 0x5A);
  unsigned long n = 0, n2 = 0;
  int i1 = 0, i2 = 0, i3 = 0;
  long l1 = 0;
  pbb_handle h = 0, h2 = 0, h3 = 0;
  const unsigned char* img = image.data();
  // A case with expectedLen nonzero checks that the needed size is reported in n even though the
  // call fails.
  const struct {
    const char* what;
    long expected;
    unsigned long expectedLen;  // the size told in n (0: not checked)
    std::function<long()> call;
  } cases[] = {
      {"pbGetRawImageSize null", PB_E_PARAM, 0, [&] { return lib.pbGetRawImageSize(nullptr); }},
      {"pbGetRawImage small", PB_E_PARAM, rawSize, [&] { return lib.pbGetRawImage(out.data(), 100, &n); }},
      {"pbGetRawImage null image", PB_E_PARAM, 0, [&] { return lib.pbGetRawImage(nullptr, rawSize, &n); }},
      {"pbGetRawImage null len", PB_E_PARAM, 0, [&] { return lib.pbGetRawImage(image.data(), rawSize, nullptr); }},
      {"pbFingerPresent null", PB_E_PARAM, 0, [&] { return lib.pbFingerPresent(nullptr, len, &i1); }},
      {"pbFingerPresent null out", PB_E_PARAM, 0, [&] { return lib.pbFingerPresent(img, len, nullptr); }},
      {"pbFingerPresent short", PB_E_FORMAT, 0, [&] { return lib.pbFingerPresent(img, 3, &i1); }},
      {"pbFingerPosition null", PB_E_PARAM, 0, [&] { return lib.pbFingerPosition(img, len, &i1, &i2, &i3, nullptr); }},
      {"pbTextureQuality null", PB_E_PARAM, 0, [&] { return lib.pbTextureQuality(img, len, &i1, nullptr); }},
      {"pbGetTemplateSize null", PB_E_PARAM, 0, [&] { return lib.pbGetTemplateSize(nullptr); }},
      {"pbEnroll small", PB_E_PARAM, 64, [&] { return lib.pbEnroll(img, len, out.data(), 63, &n, &l1); }},
      {"pbEnroll null quality", PB_E_PARAM, 0, [&] { return lib.pbEnroll(img, len, out.data(), 64, &n, nullptr); }},
      {"pbEnroll junk image", PB_E_FORMAT, 0, [&] { return lib.pbEnroll(host.data(), 64, out.data(), 64, &n, &l1); }},
      {"pbEnrollWiz small", PB_E_PARAM, 64, [&] { return lib.pbEnrollWiz(10, out.data(), 10, &n); }},
      {"pbEnrollWiz bad time-out", PB_E_PARAM, 0, [&] { return lib.pbEnrollWiz(-2, out.data(), 64, &n); }},
      {"pbMocPreprocess small", PB_E_PARAM, 720,
       [&] { return lib.pbMocPreprocess(e.prop.data(), 48, img, len, out.data(), 719, &n); }},
      {"pbMocPreprocess bad prop", PB_E_PARAM, 0,
       [&] { return lib.pbMocPreprocess(e.ref.data(), 48, img, len, out.data(), 720, &n); }},
      {"pbMocPreprocess bad image", PB_E_FORMAT, 0,
       [&] { return lib.pbMocPreprocess(e.prop.data(), 48, img, len - 1, out.data(), 720, &n); }},
      {"pbMocPreprocess null", PB_E_PARAM, 0,
       [&] { return lib.pbMocPreprocess(nullptr, 48, img, len, out.data(), 720, &n); }},
      {"pbMocConvertTempl small ref", PB_E_PARAM, 198,
       [&] { return lib.pbMocConvertTempl(host.data(), 64, out.data(), 197, &n, out.data() + 1000, 48, &n2); }},
      {"pbMocConvertTempl small prop", PB_E_PARAM, 198,
       [&] { return lib.pbMocConvertTempl(host.data(), 64, out.data(), 198, &n, out.data() + 1000, 47, &n2); }},
      {"pbMocConvertTempl junk", PB_E_FORMAT, 0,
       [&] { return lib.pbMocConvertTempl(img, 64, out.data(), 198, &n, out.data() + 1000, 48, &n2); }},
      {"pbMocConvertTempl null", PB_E_PARAM, 0,
       [&] { return lib.pbMocConvertTempl(host.data(), 64, out.data(), 198, nullptr, out.data() + 1000, 48, &n2); }},
      {"pb_list_sensors null count", PBB_E_PARAM, 0, [&] { return lib.pb_list_sensors(&n, 1, nullptr); }},
      {"pb_list_sensors null ids", PBB_E_PARAM, 0, [&] { return lib.pb_list_sensors(nullptr, 1, &n); }},
      {"pb_sensor_name null", PBB_E_PARAM, 0, [&] { return lib.pb_sensor_name(1, nullptr, 96); }},
      {"session zero card", PBB_E_PARAM, 0, [&] { return lib.pb_session_from_scardhandle(0, 10, &h); }},
      {"session null out", PBB_E_PARAM, 0, [&] { return lib.pb_session_from_scardhandle(1, 10, nullptr); }},
      {"close unknown session", PBB_E_HANDLE, 0, [&] { return lib.pb_close_session(e.first); }},
      {"cancel unknown session", PBB_E_HANDLE, 0, [&] { return lib.pb_cancel_session(0); }},
      {"preverify null", PBB_E_PARAM, 0, [&] { return lib.pb_preverify_split_template(session, nullptr, 48, &h); }},
      {"preverify not prop", PBB_E_FORMAT, 0,
       [&] { return lib.pb_preverify_split_template(session, e.ref.data(), e.ref.size(), &h); }},
      {"preverify unknown session", PBB_E_HANDLE, 0,
       [&] { return lib.pb_preverify_split_template(e.first, e.prop.data(), 48, &h); }},
      {"capture_verify null", PBB_E_PARAM, 0,
       [&] { return lib.pb_capture_verify(session, e.first, 10, nullptr, nullptr, nullptr); }},
      {"capture_verify not prelim", PBB_E_HANDLE, 0,
       [&] { return lib.pb_capture_verify(session, e.second, 10, nullptr, nullptr, &h); }},
      {"capture_verify bad time-out", PBB_E_PARAM, 0,
       [&] { return lib.pb_capture_verify(session, e.first, -5, nullptr, nullptr, &h); }},
      {"capture bad flags", PBB_E_PARAM, 0, [&] { return lib.pb_capture(session, 0, 10, nullptr, nullptr, &h); }},
      {"capture unknown session", PBB_E_HANDLE, 0,
       [&] { return lib.pb_capture(12345, PBB_CAPTURE_FINGER_PRESENT, 10, nullptr, nullptr, &h); }},
      {"image_has_finger not image", PBB_E_HANDLE, 0, [&] { return lib.pb_image_has_finger(session, e.first, &i1); }},
      {"image_has_finger null", PBB_E_PARAM, 0, [&] { return lib.pb_image_has_finger(session, e.first, nullptr); }},
      {"enrol bad purpose", PBB_E_PARAM, 0,
       [&] { return lib.pb_enrol_capture(session, 0x10004, 10, nullptr, nullptr, &h, &h2, &l1, &h3); }},
      {"enrol null second", PBB_E_PARAM, 0,
       [&] { return lib.pb_enrol_capture(session, PBB_PURPOSE_LEVEL1, 10, nullptr, nullptr, &h, nullptr, &l1, &h3); }},
      {"verify swapped", PBB_E_HANDLE, 0, [&] { return lib.pb_verify(session, e.capture, e.second, e.first, &l1); }},
      {"verify null", PBB_E_PARAM, 0, [&] { return lib.pb_verify(session, e.capture, e.first, e.second, nullptr); }},
      {"bir_to_bytes small", PBB_E_BUFFER, 198, [&] { return lib.pb_bir_to_bytes(e.second, out.data(), 197, &n); }},
      {"bir_to_bytes null len", PBB_E_PARAM, 0, [&] { return lib.pb_bir_to_bytes(e.second, out.data(), 198, nullptr); }},
      {"bir_to_bytes session", PBB_E_HANDLE, 0, [&] { return lib.pb_bir_to_bytes(session, out.data(), 198, &n); }},
      {"bir_to_handle null", PBB_E_PARAM, 0, [&] { return lib.pb_bir_to_handle(session, nullptr, 48, &h); }},
      {"free unknown", PBB_E_HANDLE, 0, [&] { return lib.pb_free(0); }},
      {"free session", PBB_E_HANDLE, 0, [&] { return lib.pb_free(session); }},
      {"idle null", PBB_E_PARAM, 0, [&] { return lib.pb_idle_picture(nullptr, 10, 10, 100); }},
      {"idle zero width", PBB_E_PARAM, 0, [&] { return lib.pb_idle_picture(out.data(), 0, 10, 100); }},
      {"idle huge", PBB_E_PARAM, 0, [&] { return lib.pb_idle_picture(out.data(), 100000, 100000, 2000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Refilled before each case so that a write by one case is blamed on that case.
    std::fill(out.begin(), out.end(), 0x5A);
    // n is reset so that a size left by an earlier case cannot pass the check.
    n = 0;
    EXPECT_EQ(c.call(), c.expected);
    if (c.expectedLen != 0) {
      EXPECT_EQ(n, c.expectedLen);
    }
    // The small-prop conversion case writes its prop to out.data() + 1000, so this check covers
    // that area too.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0x5A; }));
  }
  EXPECT_EQ(lib.pbClose(), PB_OK);
}

// Nothing works before pb_open, or after the last pb_close.
TEST_F(BiosimTest, NotOpen) {
  Enrolment e = Enrol();
  // The fixture's open plus this one make two users; closing once leaves the library open.
  ASSERT_EQ(lib.pb_open(), PBB_OK);  // a second user
  ASSERT_EQ(lib.pb_close(), PBB_OK);
  unsigned long len = 0;
  // Handles stay valid while one user remains.
  EXPECT_EQ(lib.pb_bir_to_bytes(e.first, nullptr, 0, &len), PBB_OK);  // still one user
  ASSERT_EQ(lib.pb_close(), PBB_OK);
  // After the last close, calls with handles are refused as not initialised, not as bad handles.
  EXPECT_EQ(lib.pb_bir_to_bytes(e.first, nullptr, 0, &len), PBB_E_NOT_INIT);
  pbb_handle s = 0;
  EXPECT_EQ(lib.pb_session_from_scardhandle(1, 10, &s), PBB_E_NOT_INIT);
  unsigned long count = 0;
  EXPECT_EQ(lib.pb_list_sensors(nullptr, 0, &count), PBB_E_NOT_INIT);
  // A close beyond the opens is refused.
  EXPECT_EQ(lib.pb_close(), PBB_E_NOT_INIT);
  // Open again: the old handles are gone.
  ASSERT_EQ(lib.pb_open(), PBB_OK);
  // Handles from before the last close are unknown after reopening, both templates and the
  // session.
  EXPECT_EQ(lib.pb_bir_to_bytes(e.first, nullptr, 0, &len), PBB_E_HANDLE);
  EXPECT_EQ(lib.pb_capture(session, PBB_CAPTURE_FINGER_PRESENT, 10, nullptr, nullptr, nullptr), PBB_E_HANDLE);
  // session gets a live session again, with the same arguments that ClosingEndsCapture uses.
  ASSERT_EQ(lib.pb_session_from_scardhandle(0x1234, 200, &session), PBB_OK);
}

}  // namespace
}  // namespace vexa::biosim::test
