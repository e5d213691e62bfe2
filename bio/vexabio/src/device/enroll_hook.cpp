// The enrolment wizard that another library installs (vexa/bio/enroll_hook.h).
#include <mutex>

#include "device/device_common.h"
#include "vexa/platform/no_destructor.h"

namespace vexa::bio {
namespace {

struct HookState {
  std::mutex lock;  // guards hook: the installed pair, changed and read whole
  EnrollHook hook;
};

HookState& Hook() {
  static vexa::NoDestructor<HookState> state;
  return *state;
}

}  // namespace

EnrollHook CurrentEnrollHook() noexcept {
  HookState& s = Hook();
  std::lock_guard<std::mutex> guard(s.lock);  // the pair is read whole
  return s.hook;
}

}  // namespace vexa::bio

extern "C" void BioSetEnrollHook(PFN_EnrollEx enroll, PFN_EnrollFree release) {
  // Half a pair cannot be used: the buffers the wizard returns need its own
  // free function. Either both or nothing is installed.
  vexa::bio::EnrollHook next;
  if (enroll != nullptr && release != nullptr) next = {enroll, release};
  vexa::bio::HookState& s = vexa::bio::Hook();
  std::lock_guard<std::mutex> guard(s.lock);  // the pair is changed whole
  s.hook = next;
}
