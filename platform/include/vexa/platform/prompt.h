// The engine's dialogs (message boxes, the PIN dialog, the reader choice) without a GUI toolkit in
// the libraries: the client below starts the prompt program on demand and speaks
// to it over a private socketpair. Only the prompt program links Qt.
//
// Which program
//   1. The HKLM registry value "Prompt" (REG_SZ, under Software\VEXA_API_10),
//      when present and not empty: that program is started as it is (tests name a
//      scripted program here). No display check is made for it.
//   2. Otherwise the installed "vexaprompt": first beside the library or program
//      that holds this code (the folder of the module, found with dladdr), then
//      on PATH. It needs a display: with neither DISPLAY nor WAYLAND_DISPLAY set
//      it is not started.
//   The program is started as `<program> --fd 3`: fd 3 is its end of the
//   socketpair; every other descriptor above 2 is closed in the child and its
//   standard input is /dev/null. Nothing else is passed: no text, no PIN, in argv,
//   the environment or a file. The child inherits the environment (DISPLAY and
//   the locale variables pick the display and the language).
//
// No prompt available (no display for the default program, no program, the start
// fails, the pipe breaks, the child dies or answers nonsense, the wait for the
// person's answer runs out): an OK box counts as OK, a Retry/Cancel box as Cancel,
// a Yes/No box as No, and a PIN dialog and a reader choice as cancelled. Every
// prompt ends.
//
// How long
//   The wait for a person's answer is bounded by the HKLM dword "PromptTimeout"
//   (seconds; 300 when missing or 0; at most 3600). The child's death or a broken
//   pipe end the wait at once. When the time runs out the child is ended
//   (SIGTERM, then SIGKILL) and reaped; the default answer is given.
//
// One prompt at a time per process: a process-wide gate is held for the whole of
// a prompt (see prompt.cpp). A second thread asking meanwhile waits for it, up to
// the same bound, and gets the default answer when the bound runs out.
//
// THE CALLER'S DUTY: hold no engine lock (object, slot, token or card lock, card
// transaction) while calling a prompt. A prompt may be up for minutes; every
// other client of that slot would wait for it.
//
// Wire protocol (socketpair, SOCK_STREAM). Each message is one frame:
//   u32 length (big-endian, 1..kMaxFrame) | body[length]
// body[0] is the message type; numbers are big-endian; a "str" is
//   u16 length (big-endian, at most kMaxText) | UTF-8 bytes (no terminating NUL).
//   client -> program
//     0x01 message box: u32 textId | u32 captionId | u8 buttons (1 OK,
//          2 Retry/Cancel, 3 Yes/No) | u8 icon |
//          u8 flags (bit 0 system-modal) | str text | str caption | str extra
//          An id of 0 means "use the str instead"; otherwise the program loads the
//          id from its string table in the user's language. extra is a line
//          shown below the message (e.g. "Error : 0x00006a84"); empty for none.
//     0x02 PIN request: u32 titleId | u32 labelId | u16 minLen | u16 maxLen |
//          u8 flags (bit 0 PIN pad: the PIN is typed on the reader, no field;
//          bit 1 the unblock check box is enabled; bit 2 it starts checked) |
//          str pinName | str info
//          The title is "<text of titleId> <pinName>" ("<text of titleId> PUK"
//          while the unblock box is checked), info is shown above the field (the
//          reader name, " \ ", the token label), labelId labels the field.
//     0x03 reader choice: u32 textId | str title | u16 count (1..kPromptMaxReaders) |
//          count times: u8 flags (bit 0 a card is in the reader) | str reader
//          (1..kPromptMaxReaderName bytes). textId is the text above the list, title
//          the window's title (empty: the default caption).
//   program -> client
//     0x81 box answer: u8 answer (1 OK, 2 Retry, 3 Cancel, 4 Yes, 5 No); the
//          client takes only an answer of the box's own buttons
//     0x82 PIN answer: u8 result (0 cancelled, 1 entered) | u8 unblock (0, 1) |
//          str pin (empty when cancelled or with the PIN pad)
//     0x83 reader answer: u8 result (0 cancelled, 1 chosen) | str reader (the
//          chosen one, 1..kPromptMaxReaderName bytes; empty when cancelled). The client
//          takes only a reader it offered.
//   The fingerprint dialogs (vexa/platform/prompt_finger.h):
//   client -> program
//     0x04 finger dialog open: u8 default finger (0 first, 1 second) | str text
//          The program shows the verification dialog and answers 0x85 at once;
//          the dialog then stays up: the client sends status frames (0x05, no
//          answer) while the program sends finger events (0x84) whenever the
//          person acts, in any order, until 0x06 or the client's close.
//     0x05 finger status: u32 textId | str text (textId 0: the str is shown)
//     0x06 finger dialog close: no fields; the program takes the dialog down
//          and answers nothing.
//     0x07 enrolment: u64 card handle (the PC/SC handle value as it is)
//          The program runs the enrolment wizard for that card and answers 0x87.
//   program -> client
//     0x84 finger event: u8 kind (1 cancel, 2 finger chosen) | u8 finger (0, 1;
//          0 with a cancel). A cancel also takes the dialog down.
//     0x85 finger dialog opened: no fields
//     0x87 enrolment answer: u32 result | u16 length | reference bytes |
//          u16 length | proprietary data bytes. Result 0: both present (1 to
//          kMaxRecord bytes each); any other result: both empty. The records are
//          secrets: held in wiping buffers on both sides.
//   One request is answered before the next is sent (the open dialog excepted, as
//   said above). The program serves requests
//   until the client closes its end, then exits. Frames that carry a PIN are held
//   in wiping buffers on both sides; any malformed frame ends the exchange.
//   Compatibility: each request kind has a type byte of its own and an answer
//   type of its own; a program that does not know a request's type ends the
//   exchange (the client then gives the default answer), so an older program
//   never returns a wrong answer to a newer client. Within the message box, the
//   Yes/No buttons (3) came later than OK and Retry/Cancel: a program that
//   predates them finds the buttons value out of range, takes the frame as
//   malformed and ends the exchange, so the client answers No.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa {

enum class PromptButtons : std::uint8_t { Ok = 1, RetryCancel = 2, YesNo = 3 };
enum class PromptIcon : std::uint8_t { None = 0, Information = 1, Warning = 2, Error = 3, Question = 4 };
enum class PromptAnswer : std::uint8_t { Ok = 1, Retry = 2, Cancel = 3, Yes = 4, No = 5 };

// String ids of the prompt texts (the table is in prompt_strings.cpp, English and
// Italian, module "vexaprompt").
namespace promptstr {
inline constexpr UINT kProductCaption = 100;       // "Corvane"
inline constexpr UINT kVerifyPresence = 1010;      // "Verify the presence of the smartcard"
inline constexpr UINT kUnblockSelected = 2006;     // "You have selected to UNBLOCK the PIN, ..."
inline constexpr UINT kReinsertToUpdate = 27013;   // "It is necessary to reinsert the smartcard ..."
inline constexpr UINT kDirectoryFull = 27014;      // "The smartcard cannot be updated due to a lack of memory ..."
inline constexpr UINT kNotSameCard = 27015;        // "The smartcard inserted is not the same as before!"
inline constexpr UINT kMustBeUpdated = 27017;      // "The smartcard must be correctly updated!"
inline constexpr UINT kCardNotPresent = 27018;     // "The smart card is not present. ..."
inline constexpr UINT kAttention = 27019;          // "Attention"
inline constexpr UINT kPinLocked = 27020;          // "The PIN is locked."
inline constexpr UINT kInsert = 27022;             // "Insert"
inline constexpr UINT kHighEncryptionMissing = 27023;  // "High Encryption Pack is not installed! ..."
// Texts of the prompt program itself.
inline constexpr UINT kPinFieldLabel = 28001;      // "PIN:"
inline constexpr UINT kUnblockCheckBox = 28002;    // "Unblock PIN"
inline constexpr UINT kPinPadHint = 28003;         // "Type the PIN on the reader's keypad, then press OK."
inline constexpr UINT kDefaultCaption = 28004;     // "Smart card"
inline constexpr UINT kPinLengthHint = 28005;      // "The PIN has %1 to %2 characters."
inline constexpr UINT kVerifyCaption = 28006;      // "Verify"
inline constexpr UINT kButtonOk = 28010;           // "OK"
inline constexpr UINT kButtonRetry = 28011;        // "Retry"
inline constexpr UINT kButtonCancel = 28012;       // "Cancel"
inline constexpr UINT kButtonYes = 28013;          // "Yes"
inline constexpr UINT kButtonNo = 28014;           // "No"
inline constexpr UINT kSelectReader = 28020;       // "Select a smartcard reader"
inline constexpr UINT kReadersColumn = 28021;      // "Smart Card Readers"
inline constexpr UINT kCardInReader = 28022;       // "card inserted"
inline constexpr UINT kNoCardInReader = 28023;     // "no card"
inline constexpr UINT kButtonSelect = 28024;       // "Select"
}  // namespace promptstr

// The module name the prompt texts are registered under.
inline constexpr std::string_view kPromptStringModule = "vexaprompt";
// Registers the prompt texts (idempotent). The prompt program calls it at start.
bool RegisterPromptStrings();

// The longest PIN a PIN dialog accepts (the field's limit).
inline constexpr std::size_t kPromptMaxPin = 259;

struct MessageBoxRequest {
  UINT textId = 0;       // the message's string id; 0: text is shown
  std::string text;
  UINT captionId = 0;    // the caption's string id; 0: caption (empty: a default caption)
  std::string caption;
  PromptButtons buttons = PromptButtons::Ok;
  PromptIcon icon = PromptIcon::None;
  std::string extra;     // a line below the message; empty for none
  bool systemModal = true;  // kept above other windows
};

struct PinRequest {
  UINT titleId = promptstr::kInsert;  // title: "<text of titleId> <pinName>"
  std::string pinName;
  UINT labelId = promptstr::kPinFieldLabel;
  std::string info;          // e.g. "<reader> \ <token label>"
  std::uint16_t minLen = 0;  // 0: no lower limit
  std::uint16_t maxLen = static_cast<std::uint16_t>(kPromptMaxPin);  // at most kPromptMaxPin
  bool pinPad = false;       // the PIN is typed on the reader: no field
  bool unblockEnabled = false;
  bool unblockChecked = false;
};

// A short PIN lives inside the string object (no allocation the wiping allocator
// would see): the answer wipes the string's whole buffer itself, on Wipe() and
// when it goes.
struct PinAnswer {
  bool entered = false;  // false: cancelled (or no prompt available)
  bool unblock = false;  // the unblock box's state (the request's when cancelled)
  SecureString pin;      // the typed PIN (empty when cancelled or with a PIN pad)

  PinAnswer() = default;
  PinAnswer(const PinAnswer&) = delete;
  PinAnswer& operator=(const PinAnswer&) = delete;
  ~PinAnswer() { Wipe(); }
  // Wipes and empties pin.
  void Wipe() noexcept { WipeString(pin); }
  // Wipes a wiping string's whole buffer (also a short one held inside the
  // object) and empties it.
  static void WipeString(SecureString& s) noexcept {
    SecureWipe(s.data(), s.capacity());
    s.clear();
  }
};

// The longest reader name a reader choice carries, and the most readers it
// offers (PC/SC serves fewer).
inline constexpr std::size_t kPromptMaxReaderName = 256;
inline constexpr std::size_t kPromptMaxReaders = 32;

struct ReaderChoice {
  std::string name;
  bool cardPresent = false;
};

struct ReaderRequest {
  UINT textId = promptstr::kSelectReader;  // the text above the list
  std::string title;                       // the window's title; empty: the default caption
  std::vector<ReaderChoice> readers;       // in the order shown
};

// The engine's dialogs. All members may be called from any thread, never with an
// engine lock held (see the top). None throws.
class Prompt {
 public:
  // Shows a message box and returns the button pressed (or the default answer,
  // see the top).
  static PromptAnswer MessageBox(const MessageBoxRequest& request) noexcept;
  // The same with string ids; extra as in MessageBoxRequest.
  static PromptAnswer MessageBox(UINT textId, UINT captionId, PromptButtons buttons, PromptIcon icon,
                                 std::string_view extra = {}) noexcept;
  // Asks for a PIN. true with out.pin filled when one was entered; false when
  // cancelled or no prompt was available (out.pin then empty). out.unblock gets
  // the unblock box's state.
  static bool AskPin(const PinRequest& request, PinAnswer& out) noexcept;
  // Asks which reader to use. true with chosen set to one of the offered
  // readers; false (chosen empty) when cancelled, when no prompt was available,
  // when there is nothing to offer, or when the answer names a reader that was
  // not offered. Readers with an empty name or one over kPromptMaxReaderName bytes,
  // and any beyond the first kPromptMaxReaders, are not offered.
  static bool ChooseReader(const ReaderRequest& request, std::string& chosen) noexcept;

  // The bound on the wait for a person's answer (registry "PromptTimeout").
  static std::chrono::milliseconds AnswerTimeout() noexcept;
  // The program a prompt would start now (empty: none available), for tests and
  // diagnostics.
  static std::string ProgramPath();
};

// "Error : 0x%08x", the line the engine's boxes show below their message.
std::string PromptErrorLine(unsigned long code);

// The wire format, shared by the client and the prompt program.
namespace promptwire {

inline constexpr std::size_t kMaxFrame = 16384;
inline constexpr std::size_t kMaxText = 4096;
// The descriptor number the program receives its end on.
inline constexpr int kChildFd = 3;

enum MsgType : std::uint8_t {
  kBoxRequest = 0x01,
  kPinRequest = 0x02,
  kReaderRequest = 0x03,
  kFingerOpen = 0x04,
  kFingerStatus = 0x05,
  kFingerClose = 0x06,
  kEnrolRequest = 0x07,
  kBoxAnswer = 0x81,
  kPinAnswer = 0x82,
  kReaderAnswer = 0x83,
  kFingerEvent = 0x84,
  kFingerOpened = 0x85,
  kEnrolAnswer = 0x87,
};

// The largest record an enrolment answer carries.
inline constexpr std::size_t kMaxRecord = 1024;

// The fingerprint frames' contents.
struct FingerStatusFrame {
  UINT textId = 0;
  std::string text;
};
enum class FingerEventKind : std::uint8_t { Cancel = 1, FingerChanged = 2 };
struct FingerEventFrame {
  FingerEventKind kind = FingerEventKind::Cancel;
  int finger = 0;  // 0 or 1; 0 with a cancel
};
struct EnrolAnswerFrame {
  std::uint32_t result = 2;
  SecureBytes reference;
  SecureBytes propData;
};

// Bodies (without the length prefix). Throw std::bad_alloc only.
SecureBytes EncodeBoxRequest(const MessageBoxRequest& r);
SecureBytes EncodePinRequest(const PinRequest& r);
SecureBytes EncodeBoxAnswer(PromptAnswer a);
SecureBytes EncodePinAnswer(const PinAnswer& a);
// Only the readers a decoder accepts go out (see ReaderRequest above).
SecureBytes EncodeReaderRequest(const ReaderRequest& r);
// chosen empty: cancelled.
SecureBytes EncodeReaderAnswer(std::string_view chosen);

// Decoders: false on any malformed body (wrong type, short, trailing bytes,
// values out of range, over-long texts). Never read past body.
bool DecodeBoxRequest(std::span<const BYTE> body, MessageBoxRequest& out);
bool DecodePinRequest(std::span<const BYTE> body, PinRequest& out);
bool DecodeBoxAnswer(std::span<const BYTE> body, PromptAnswer& out);
bool DecodePinAnswer(std::span<const BYTE> body, PinAnswer& out);
bool DecodeReaderRequest(std::span<const BYTE> body, ReaderRequest& out);
// out: the chosen reader, empty when cancelled.
bool DecodeReaderAnswer(std::span<const BYTE> body, std::string& out);

// Fingerprint frames. finger / defaultFinger must be 0 or 1 (others go out as 1);
// the enrolment answer's records go out only with result 0 and are cut to
// kMaxRecord bytes.
SecureBytes EncodeFingerOpen(int defaultFinger, std::string_view text);
SecureBytes EncodeFingerStatus(UINT textId, std::string_view text);
SecureBytes EncodeFingerClose();
SecureBytes EncodeEnrolRequest(std::uint64_t hCard);
SecureBytes EncodeFingerEvent(const FingerEventFrame& e);
SecureBytes EncodeFingerOpened();
SecureBytes EncodeEnrolAnswer(const EnrolAnswerFrame& a);
bool DecodeFingerOpen(std::span<const BYTE> body, int& defaultFinger, std::string& text);
bool DecodeFingerStatus(std::span<const BYTE> body, FingerStatusFrame& out);
bool DecodeFingerClose(std::span<const BYTE> body);
bool DecodeEnrolRequest(std::span<const BYTE> body, std::uint64_t& hCard);
bool DecodeFingerEvent(std::span<const BYTE> body, FingerEventFrame& out);
bool DecodeFingerOpened(std::span<const BYTE> body);
// out's records are emptied (wiped) first and on failure.
bool DecodeEnrolAnswer(std::span<const BYTE> body, EnrolAnswerFrame& out);

enum class ReadResult { Ok, Closed, TimedOut, Error };
// Reads one frame's body into out (a wiping buffer), waiting at most timeoutMs in
// all (-1: no limit). Closed: the peer closed before a whole frame; Error: a read
// error or a length out of range.
ReadResult ReadFrame(int fd, SecureBytes& out, int timeoutMs) noexcept;
// Writes one frame (length prefix and body) with MSG_NOSIGNAL: a closed peer
// gives false (EPIPE), never SIGPIPE. The frame is built in a wiping buffer.
bool WriteFrame(int fd, std::span<const BYTE> body) noexcept;

}  // namespace promptwire
}  // namespace vexa
