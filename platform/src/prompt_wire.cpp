// The prompt program's wire format: frames and the message bodies.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>
#include <cstdio>

#include "vexa/platform/prompt.h"
#include "vexa/platform/scope_wipe.h"

namespace vexa {

// Masks the code to 32 bits so that a 64-bit unsigned long still prints as exactly eight hex
// digits. For example, 0x1234 gives "Error : 0x00001234", which is 18 characters plus the
// terminator and fits in the 32-byte buffer.
std::string PromptErrorLine(unsigned long code) {
  char line[32];
  std::snprintf(line, sizeof line, "Error : 0x%08lx", code & 0xFFFFFFFFul);
  return line;
}

namespace promptwire {
namespace {

// Builds one message body in a wiping buffer. The first byte is the message type, integers follow
// big-endian, and strings and byte runs carry a 16-bit length prefix. The 4-byte frame length is
// not part of the body: WriteFrame adds it.
class Writer {
 public:
  explicit Writer(BYTE type) { m_out.push_back(type); }
  void U8(unsigned v) { m_out.push_back(static_cast<BYTE>(v)); }
  void U16(unsigned v) {
    m_out.push_back(static_cast<BYTE>(v >> 8));
    m_out.push_back(static_cast<BYTE>(v));
  }
  void U32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) m_out.push_back(static_cast<BYTE>(v >> shift));
  }
  // Texts longer than kMaxText are cut at a character boundary.
  void Str(std::string_view s) {
    std::size_t n = s.size();
    if (n > kMaxText) {
      // The byte at n exists because n is now below the string's size. Stepping back while that
      // byte is a UTF-8 continuation byte (10xxxxxx) moves n to the start of the character it
      // belongs to. That whole character is then dropped instead of being split.
      n = kMaxText;
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    U16(static_cast<unsigned>(n));
    m_out.insert(m_out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void U64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) m_out.push_back(static_cast<BYTE>(v >> shift));
  }
  // Callers keep b within 16 bits: EncodeEnrolAnswer passes records that Record has capped at
  // kMaxRecord.
  void Bytes(std::span<const BYTE> b) {
    U16(static_cast<unsigned>(b.size()));
    m_out.insert(m_out.end(), b.begin(), b.end());
  }
  // Moves the body out to the caller, so call it once, when the body is complete.
  SecureBytes Take() { return std::move(m_out); }
  // Reserves room up front, so that a body carrying a PIN is never copied by growth
  // (the wiping allocator wipes old blocks anyway).
  void Reserve(std::size_t n) { m_out.reserve(n); }

 private:
  SecureBytes m_out;
};

// Walks a received body with a cursor. Each getter first checks the bytes left (size minus
// position, which cannot underflow because the position never passes the size) and advances only
// on success. Decoders chain the getters with && so the first short or bad field stops the decode.
class Reader {
 public:
  explicit Reader(std::span<const BYTE> body) : m_body(body) {}
  bool U8(unsigned& v) {
    if (m_body.size() - m_pos < 1) return false;
    v = m_body[m_pos++];
    return true;
  }
  bool U16(unsigned& v) {
    if (m_body.size() - m_pos < 2) return false;
    v = (unsigned{m_body[m_pos]} << 8) | m_body[m_pos + 1];
    m_pos += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (m_body.size() - m_pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | m_body[m_pos + i];
    m_pos += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (m_body.size() - m_pos < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | m_body[m_pos + i];
    m_pos += 8;
    return true;
  }
  // A u16-length byte string of at most max bytes, straight into out.
  bool Bytes(SecureBytes& out, std::size_t max) {
    unsigned n = 0;
    // The length is checked against max and against the bytes left before anything is copied. A
    // prefix that claims more than the body holds therefore fails instead of reading past it.
    if (!U16(n) || n > max || m_body.size() - m_pos < n) return false;
    out.assign(m_body.begin() + static_cast<std::ptrdiff_t>(m_pos),
               m_body.begin() + static_cast<std::ptrdiff_t>(m_pos + n));
    m_pos += n;
    return true;
  }
  template <class S>
  bool Str(S& out) {
    unsigned n = 0;
    if (!U16(n) || n > kMaxText || m_body.size() - m_pos < n) return false;
    out.assign(reinterpret_cast<const char*>(m_body.data() + m_pos), n);
    m_pos += n;
    return true;
  }
  bool Type(BYTE expected) {
    unsigned t = 0;
    return U8(t) && t == expected;
  }
  // Every decoder ends with this check, so a body with trailing bytes is rejected as a whole.
  bool AtEnd() const { return m_pos == m_body.size(); }

 private:
  std::span<const BYTE> m_body;
  std::size_t m_pos = 0;
};

// These are the ranges the decoders accept before casting a wire byte to an enum. A value outside
// them fails the decode instead of becoming an out-of-range enum.
bool ValidButtons(unsigned v) { return v >= 1 && v <= 3; }
bool ValidIcon(unsigned v) { return v <= 4; }
bool ValidAnswer(unsigned v) { return v >= 1 && v <= 5; }
bool ValidReaderName(std::string_view name) { return !name.empty() && name.size() <= kPromptMaxReaderName; }

}  // namespace

// Body layout: type, u32 textId, u32 captionId, u8 buttons, u8 icon, u8 system-modal flag (0 or
// 1), then text, caption and extra as length-prefixed strings. Buttons and icon are not checked
// here; DecodeBoxRequest checks them on the receiving side.
SecureBytes EncodeBoxRequest(const MessageBoxRequest& r) {
  Writer w(kBoxRequest);
  w.Reserve(16 + r.text.size() + r.caption.size() + r.extra.size());
  w.U32(r.textId);
  w.U32(r.captionId);
  w.U8(static_cast<unsigned>(r.buttons));
  w.U8(static_cast<unsigned>(r.icon));
  w.U8(r.systemModal ? 1u : 0u);
  w.Str(r.text);
  w.Str(r.caption);
  w.Str(r.extra);
  return w.Take();
}

// The three booleans share one flag byte: 1 is pinPad, 2 is unblockEnabled and 4 is
// unblockChecked. For example, a pin pad with the box ticked sends 5. The decoder rejects any byte
// above 7.
SecureBytes EncodePinRequest(const PinRequest& r) {
  Writer w(kPinRequest);
  w.Reserve(20 + r.pinName.size() + r.info.size());
  w.U32(r.titleId);
  w.U32(r.labelId);
  w.U16(r.minLen);
  w.U16(r.maxLen);
  w.U8((r.pinPad ? 1u : 0u) | (r.unblockEnabled ? 2u : 0u) | (r.unblockChecked ? 4u : 0u));
  w.Str(r.pinName);
  w.Str(r.info);
  return w.Take();
}

SecureBytes EncodeBoxAnswer(PromptAnswer a) {
  Writer w(kBoxAnswer);
  w.U8(static_cast<unsigned>(a));
  return w.Take();
}

// The PIN goes on the wire only when one was entered; otherwise an empty string is sent, which
// DecodePinAnswer requires when the result byte is 0.
SecureBytes EncodePinAnswer(const PinAnswer& a) {
  Writer w(kPinAnswer);
  w.Reserve(8 + a.pin.size());
  w.U8(a.entered ? 1u : 0u);
  w.U8(a.unblock ? 1u : 0u);
  w.Str(a.entered ? std::string_view(a.pin) : std::string_view());
  return w.Take();
}

// Readers with an empty or too-long name are skipped, and collection stops at kPromptMaxReaders.
// The count written is the number that passed, so it matches the entries that follow. If none
// pass, the count is 0, and DecodeReaderRequest rejects such a body.
SecureBytes EncodeReaderRequest(const ReaderRequest& r) {
  std::vector<const ReaderChoice*> offered;
  for (const ReaderChoice& c : r.readers) {
    if (offered.size() == kPromptMaxReaders) break;
    if (ValidReaderName(c.name)) offered.push_back(&c);
  }
  Writer w(kReaderRequest);
  w.U32(r.textId);
  w.Str(r.title);
  w.U16(static_cast<unsigned>(offered.size()));
  for (const ReaderChoice* c : offered) {
    w.U8(c->cardPresent ? 1u : 0u);
    w.Str(c->name);
  }
  return w.Take();
}

// An empty name means no reader was chosen: flag 0 and an empty string. Any other name is sent
// with flag 1.
SecureBytes EncodeReaderAnswer(std::string_view chosen) {
  Writer w(kReaderAnswer);
  w.U8(chosen.empty() ? 0u : 1u);
  w.Str(chosen);
  return w.Take();
}

// Decodes into a local and assigns out only at the end, so out is left as it was when any check
// fails.
bool DecodeBoxRequest(std::span<const BYTE> body, MessageBoxRequest& out) {
  Reader r(body);
  std::uint32_t textId = 0, captionId = 0;
  unsigned buttons = 0, icon = 0, flags = 0;
  MessageBoxRequest m;
  if (!r.Type(kBoxRequest) || !r.U32(textId) || !r.U32(captionId) || !r.U8(buttons) || !r.U8(icon) ||
      !r.U8(flags) || !r.Str(m.text) || !r.Str(m.caption) || !r.Str(m.extra) || !r.AtEnd())
    return false;
  if (!ValidButtons(buttons) || !ValidIcon(icon) || flags > 1) return false;
  m.textId = textId;
  m.captionId = captionId;
  m.buttons = static_cast<PromptButtons>(buttons);
  m.icon = static_cast<PromptIcon>(icon);
  m.systemModal = flags == 1;
  out = std::move(m);
  return true;
}

bool DecodePinRequest(std::span<const BYTE> body, PinRequest& out) {
  Reader r(body);
  std::uint32_t titleId = 0, labelId = 0;
  unsigned minLen = 0, maxLen = 0, flags = 0;
  PinRequest p;
  if (!r.Type(kPinRequest) || !r.U32(titleId) || !r.U32(labelId) || !r.U16(minLen) || !r.U16(maxLen) ||
      !r.U8(flags) || !r.Str(p.pinName) || !r.Str(p.info) || !r.AtEnd())
    return false;
  // maxLen is bounded by kPromptMaxPin and minLen by maxLen; for example, 4 to 8 passes, while 9
  // to 8 fails.
  if (flags > 7 || maxLen > kPromptMaxPin || minLen > maxLen) return false;
  p.titleId = titleId;
  p.labelId = labelId;
  p.minLen = static_cast<std::uint16_t>(minLen);
  p.maxLen = static_cast<std::uint16_t>(maxLen);
  p.pinPad = (flags & 1u) != 0;
  p.unblockEnabled = (flags & 2u) != 0;
  p.unblockChecked = (flags & 4u) != 0;
  out = std::move(p);
  return true;
}

bool DecodeBoxAnswer(std::span<const BYTE> body, PromptAnswer& out) {
  Reader r(body);
  unsigned a = 0;
  if (!r.Type(kBoxAnswer) || !r.U8(a) || !r.AtEnd() || !ValidAnswer(a)) return false;
  out = static_cast<PromptAnswer>(a);
  return true;
}

// out is wiped before decoding and again on every later failure, so a rejected answer leaves no
// partial PIN behind. A "not entered" result (0) must come with an empty PIN.
bool DecodePinAnswer(std::span<const BYTE> body, PinAnswer& out) {
  Reader r(body);
  unsigned result = 0, unblock = 0;
  out.Wipe();
  if (!r.Type(kPinAnswer) || !r.U8(result) || !r.U8(unblock) || result > 1 || unblock > 1) return false;
  // Decoded straight into out.pin, a wiping string: no other copy of the PIN.
  if (!r.Str(out.pin) || !r.AtEnd() || out.pin.size() > kPromptMaxPin || (result == 0 && !out.pin.empty())) {
    out.Wipe();
    return false;
  }
  out.entered = result == 1;
  out.unblock = unblock == 1;
  return true;
}

bool DecodeReaderRequest(std::span<const BYTE> body, ReaderRequest& out) {
  Reader r(body);
  std::uint32_t textId = 0;
  unsigned count = 0;
  ReaderRequest q;
  if (!r.Type(kReaderRequest) || !r.U32(textId) || !r.Str(q.title) || !r.U16(count)) return false;
  // The count must be between 1 and kPromptMaxReaders before the loop runs, so a forged large
  // count cannot drive it.
  if (count == 0 || count > kPromptMaxReaders) return false;
  for (unsigned i = 0; i < count; ++i) {
    unsigned flags = 0;
    ReaderChoice c;
    if (!r.U8(flags) || flags > 1 || !r.Str(c.name) || !ValidReaderName(c.name)) return false;
    c.cardPresent = flags == 1;
    q.readers.push_back(std::move(c));
  }
  if (!r.AtEnd()) return false;
  q.textId = textId;
  out = std::move(q);
  return true;
}

// Result 1 must carry a valid reader name and result 0 an empty one. On success with result 0, out
// becomes the empty string.
bool DecodeReaderAnswer(std::span<const BYTE> body, std::string& out) {
  Reader r(body);
  unsigned result = 0;
  std::string name;
  if (!r.Type(kReaderAnswer) || !r.U8(result) || result > 1 || !r.Str(name) || !r.AtEnd()) return false;
  if (result == 1 ? !ValidReaderName(name) : !name.empty()) return false;
  out = std::move(name);
  return true;
}

namespace {
void WipeBytes(SecureBytes& b) { SecureBytes().swap(b); }  // the allocator wipes the old block
// Only 0 and 1 go on the wire: any nonzero finger, for example 2, is sent as 1.
unsigned FingerByte(int finger) { return finger == 0 ? 0u : 1u; }
// Caps a record at kMaxRecord, the same limit DecodeEnrolAnswer passes to Reader::Bytes, so an
// encoded record is never larger than the decoder accepts.
std::span<const BYTE> Record(const SecureBytes& b) {
  return std::span<const BYTE>(b.data(), std::min(b.size(), kMaxRecord));
}
}  // namespace

// Body: type, u8 default finger (0 or 1), the text.
SecureBytes EncodeFingerOpen(int defaultFinger, std::string_view text) {
  Writer w(kFingerOpen);
  w.U8(FingerByte(defaultFinger));
  w.Str(text);
  return w.Take();
}

SecureBytes EncodeFingerStatus(UINT textId, std::string_view text) {
  Writer w(kFingerStatus);
  w.U32(textId);
  w.Str(text);
  return w.Take();
}

// The body is the single type byte. FingerDialog::Close sends the same bytes by hand (length 1,
// then kFingerClose) so that it can send without blocking.
SecureBytes EncodeFingerClose() { return Writer(kFingerClose).Take(); }

// The card handle travels as 8 big-endian bytes, whatever the width of the caller's unsigned long.
SecureBytes EncodeEnrolRequest(std::uint64_t hCard) {
  Writer w(kEnrolRequest);
  w.U64(hCard);
  return w.Take();
}

// Any kind other than FingerChanged is sent as Cancel with finger byte 0, the only form
// DecodeFingerEvent accepts for a cancel.
SecureBytes EncodeFingerEvent(const FingerEventFrame& e) {
  Writer w(kFingerEvent);
  const bool cancel = e.kind != FingerEventKind::FingerChanged;
  w.U8(static_cast<unsigned>(cancel ? FingerEventKind::Cancel : FingerEventKind::FingerChanged));
  w.U8(cancel ? 0u : FingerByte(e.finger));
  return w.Take();
}

SecureBytes EncodeFingerOpened() { return Writer(kFingerOpened).Take(); }

// Records go out only with result 0; any other result sends two empty runs, which is what
// DecodeEnrolAnswer requires. The reserve of 9 covers the type byte, the u32 result and the two
// 16-bit lengths.
SecureBytes EncodeEnrolAnswer(const EnrolAnswerFrame& a) {
  const bool ok = a.result == 0;
  const std::span<const BYTE> reference = ok ? Record(a.reference) : std::span<const BYTE>();
  const std::span<const BYTE> propData = ok ? Record(a.propData) : std::span<const BYTE>();
  Writer w(kEnrolAnswer);
  w.Reserve(9 + reference.size() + propData.size());  // the records are never copied by growth
  w.U32(a.result);
  w.Bytes(reference);
  w.Bytes(propData);
  return w.Take();
}

bool DecodeFingerOpen(std::span<const BYTE> body, int& defaultFinger, std::string& text) {
  Reader r(body);
  unsigned finger = 0;
  std::string t;
  if (!r.Type(kFingerOpen) || !r.U8(finger) || finger > 1 || !r.Str(t) || !r.AtEnd()) return false;
  defaultFinger = static_cast<int>(finger);
  text = std::move(t);
  return true;
}

bool DecodeFingerStatus(std::span<const BYTE> body, FingerStatusFrame& out) {
  Reader r(body);
  FingerStatusFrame f;
  std::uint32_t id = 0;
  if (!r.Type(kFingerStatus) || !r.U32(id) || !r.Str(f.text) || !r.AtEnd()) return false;
  f.textId = id;
  out = std::move(f);
  return true;
}

bool DecodeFingerClose(std::span<const BYTE> body) {
  Reader r(body);
  return r.Type(kFingerClose) && r.AtEnd();
}

bool DecodeEnrolRequest(std::span<const BYTE> body, std::uint64_t& hCard) {
  Reader r(body);
  std::uint64_t h = 0;
  if (!r.Type(kEnrolRequest) || !r.U64(h) || !r.AtEnd()) return false;
  hCard = h;
  return true;
}

// A Cancel must carry finger 0, and a FingerChanged must carry 0 or 1; any other kind fails. out
// is written only after these checks.
bool DecodeFingerEvent(std::span<const BYTE> body, FingerEventFrame& out) {
  Reader r(body);
  unsigned kind = 0, finger = 0;
  if (!r.Type(kFingerEvent) || !r.U8(kind) || !r.U8(finger) || !r.AtEnd()) return false;
  if (kind == static_cast<unsigned>(FingerEventKind::Cancel)) {
    if (finger != 0) return false;
  } else if (kind != static_cast<unsigned>(FingerEventKind::FingerChanged) || finger > 1) {
    return false;
  }
  out.kind = static_cast<FingerEventKind>(kind);
  out.finger = static_cast<int>(finger);
  return true;
}

bool DecodeFingerOpened(std::span<const BYTE> body) {
  Reader r(body);
  return r.Type(kFingerOpened) && r.AtEnd();
}

// Both records are wiped on entry and on every failure. Result 0 needs both records non-empty, and
// a nonzero result needs both empty. out.result is set only when everything holds.
bool DecodeEnrolAnswer(std::span<const BYTE> body, EnrolAnswerFrame& out) {
  WipeBytes(out.reference);
  WipeBytes(out.propData);
  Reader r(body);
  std::uint32_t result = 0;
  bool ok = r.Type(kEnrolAnswer) && r.U32(result) && r.Bytes(out.reference, kMaxRecord) &&
            r.Bytes(out.propData, kMaxRecord) && r.AtEnd();
  if (ok) {
    const bool present = !out.reference.empty() && !out.propData.empty();
    const bool absent = out.reference.empty() && out.propData.empty();
    ok = result == 0 ? present : absent;
  }
  if (!ok) {
    WipeBytes(out.reference);
    WipeBytes(out.propData);
    return false;
  }
  out.result = result;
  return true;
}

// Reads one frame: a 4-byte big-endian length, then that many body bytes; for example, header 00
// 00 00 05 is followed by a 5-byte body. The timeout covers header and body together. A negative
// timeout waits without a deadline, because wait stays -1.
ReadResult ReadFrame(int fd, SecureBytes& out, int timeoutMs) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // Reads exactly n bytes into p within the deadline.
  auto readExact = [&](BYTE* p, std::size_t n) -> ReadResult {
    while (n > 0) {
      int wait = -1;
      if (timeoutMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReadResult::TimedOut;
        wait = static_cast<int>(left);
      }
      pollfd pfd{fd, POLLIN, 0};
      const int pr = ::poll(&pfd, 1, wait);
      if (pr < 0) {
        if (errno == EINTR) continue;
        return ReadResult::Error;
      }
      // Loops back to the deadline check above, which returns TimedOut once no time is left.
      if (pr == 0) continue;  // the deadline is checked above
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno == ECONNRESET ? ReadResult::Closed : ReadResult::Error;
      }
      // A zero-byte read means the other end closed the socket, even in the middle of a frame.
      if (got == 0) return ReadResult::Closed;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return ReadResult::Ok;
  };
  try {
    out.clear();
    BYTE header[4];
    ReadResult rr = readExact(header, sizeof header);
    if (rr != ReadResult::Ok) return rr;
    const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                              (std::uint32_t{header[2]} << 8) | header[3];
    // A zero length or one above kMaxFrame is refused before any allocation, so a bad header
    // cannot make out grow past kMaxFrame.
    if (len == 0 || len > kMaxFrame) return ReadResult::Error;
    out.resize(len);
    rr = readExact(out.data(), len);
    // A frame cut short leaves out empty instead of holding part of a body.
    if (rr != ReadResult::Ok) out.clear();
    return rr;
  } catch (...) {
    out.clear();
    return ReadResult::Error;
  }
}

// Refuses an empty or oversized body with EINVAL. Header and body are built into one wiping buffer
// and sent in a loop that resumes after short writes and EINTR. MSG_NOSIGNAL turns a closed peer
// into EPIPE instead of SIGPIPE. Any other send error, including EAGAIN after a send timeout such
// as the one FingerDialog::Open sets, returns false with errno as send left it.
bool WriteFrame(int fd, std::span<const BYTE> body) noexcept {
  if (body.empty() || body.size() > kMaxFrame) {
    errno = EINVAL;
    return false;
  }
  try {
    SecureBytes frame;
    frame.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<BYTE>(n >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    const BYTE* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
      const ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    return true;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

}  // namespace promptwire
}  // namespace vexa
