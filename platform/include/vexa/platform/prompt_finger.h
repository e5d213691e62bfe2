// The fingerprint dialogs of the engine, shown by the prompt program like the
// other engine dialogs (vexa/platform/prompt.h: which program, the bound on the
// wait for a person, one prompt at a time per process, no engine lock held).
//
// Two exchanges:
//   - the verification dialog ("Verify Fingerprint"): it stays up while the
//     engine's worker captures the finger and the card compares it. The engine
//     sends status texts to it; the person may cancel or choose the other
//     finger, which the engine learns by waiting for events;
//   - the enrolment wizard: the prompt program runs the wizard and sends back
//     the two records (the reference template and the proprietary data), which
//     are secrets: they cross only the private socketpair, in wiping buffers on
//     both sides.
#pragma once

#include <string>
#include <string_view>

#include "vexa/platform/secure.h"
#include "vexa/platform/wintypes.h"

namespace vexa {

// String ids of the fingerprint texts (module "vexaprompt", English and Italian).
namespace fingerstr {
inline constexpr UINT kPutFinger = 27024;       // "Please put finger on the sensor..."
inline constexpr UINT kPreparing = 27025;       // "Preparing operation"
inline constexpr UINT kReleaseFinger = 27026;   // "Release finger from the sensor..."
inline constexpr UINT kFingerAcquired = 27027;  // "Finger acquired..."
inline constexpr UINT kPoorQuality = 27028;     // "Finger has not a good quality..."
inline constexpr UINT kVerifyFinger = 27032;    // "Verify Finger" (the dialog's title)
inline constexpr UINT kFirstDefault = 27033;    // "First finger (Default finger)"
inline constexpr UINT kSecond = 27034;          // "Second finger"
inline constexpr UINT kFirst = 27035;           // "First finger"
inline constexpr UINT kSecondDefault = 27036;   // "Second finger (Default finger)"
inline constexpr UINT kVerificationStatus = 27037;  // "Verification Status" (the group's title)
}  // namespace fingerstr

struct FingerDialogRequest {
  std::string text;       // the dialog's text (e.g. "<text1> \ <text2>")
  int defaultFinger = 0;  // 0: the first finger is the default, 1: the second
};

// The verification dialog. Open, then SetStatus from any thread (the worker)
// while another thread waits for the person's events. Close (or the
// destructor) takes it down. Not copyable; none of the members throws.
class FingerDialog {
 public:
  enum class Event {
    None,           // nothing happened within the wait
    Cancel,         // the person pressed Cancel or closed the window
    FingerChanged,  // the person chose the other finger (finger tells which)
    Gone,           // the program died, the pipe broke or the bound ran out
  };

  FingerDialog() noexcept;
  FingerDialog(const FingerDialog&) = delete;
  FingerDialog& operator=(const FingerDialog&) = delete;
  ~FingerDialog();

  // Shows the dialog. Holds the process-wide prompt gate until Close (so no other
  // prompt of this process shows meanwhile: one asked for waits for the gate, up
  // to "PromptTimeout"; so does an Open while another prompt is up). false when
  // no prompt program is available or it does not answer the opening: the
  // caller treats that as cancelled. The "PromptTimeout" bound runs from here
  // over the dialog's whole life: once it is over, the dialog is Gone.
  bool Open(const FingerDialogRequest& request) noexcept;
  // Shows a status text: a string id of fingerstr, or (id 0) the text itself.
  // false when the dialog is gone. Never blocks for long: a program that stopped
  // reading makes it fail within a few seconds (and the dialog Gone), and Close
  // from another thread cuts a waiting one short.
  bool SetStatus(UINT textId, std::string_view text = {}) noexcept;
  // Waits at most ms milliseconds for the person. FingerChanged sets finger (0
  // or 1). Once Gone, every later wait answers Gone at once.
  Event Wait(int ms, int& finger) noexcept;
  // Takes the dialog down and ends the program's part. Safe to call twice.
  void Close() noexcept;

 private:
  struct Impl;
  Impl* m_impl;
};

// Runs the enrolment wizard in the prompt program for the card behind hCard
// (the engine's PC/SC card handle value, which the wizard hands to the BioMatch
// library as it is). Results as the wizard gives them: 0 with reference and
// propData filled; 2 when the person cancels or no prompt is available; 6 when
// the BioMatch library or a session cannot be opened; other values are the
// library's codes. reference and propData are emptied first and wiped on
// failure.
long PromptEnrollFinger(unsigned long hCard, SecureBytes& reference, SecureBytes& propData) noexcept;

}  // namespace vexa
