// The checks on a token: sessions and their states, object search and
// attribute reading, login refusals and login, the legacy functions, a forked
// child, and sessions across C_Finalize.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "harness_support.h"

namespace p11harness {
namespace {

// A session closed when it leaves scope (unless already closed).
class Session {
 public:
  // Opens the session at construction, with no notify callback; rv() keeps the result. On failure
  // the handle is set back to CK_INVALID_HANDLE, so ok() answers false and the destructor closes
  // nothing.
  Session(Ctx& c, CK_SLOT_ID slot, CK_FLAGS flags) : m_c(c) {
    m_rv = c.f->C_OpenSession(slot, flags, nullptr, nullptr, &m_h);
    if (m_rv != CKR_OK) m_h = CK_INVALID_HANDLE;
  }
  // Closes only a handle this object still owns. The result of C_CloseSession is ignored, since a
  // check has already ended by the time the session leaves scope.
  ~Session() {
    if (m_h != CK_INVALID_HANDLE) m_c.f->C_CloseSession(m_h);
  }
  // Copying is deleted: two copies would each close the same handle in their destructors.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_SESSION_HANDLE h() const { return m_h; }
  CK_RV rv() const { return m_rv; }
  bool ok() const { return m_h != CK_INVALID_HANDLE; }
  // Drops the handle without closing it. Used after the session was closed another way
  // (C_CloseSession, C_CloseAllSessions). Without it the destructor would close the handle again,
  // and that number could by then belong to another session.
  void Forget() { m_h = CK_INVALID_HANDLE; }

 private:
  // The context must outlive the Session, because the destructor calls through m_c.f.
  Ctx& m_c;
  CK_SESSION_HANDLE m_h = CK_INVALID_HANDLE;
  // Stays CKR_OK only when the open succeeded; tests read it through rv() to report why an open
  // failed.
  CK_RV m_rv = CKR_OK;
};

// Every open passes CKF_SERIAL_SESSION, because PKCS#11 requires that flag; CheckSessions shows
// that opens without it are refused with CKR_SESSION_PARALLEL_NOT_SUPPORTED.
const CK_FLAGS kRO = CKF_SERIAL_SESSION;
const CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Gives readable names for the five standard states in failure messages; any other value is shown
// in hex.
std::string StateName(CK_STATE s) {
  switch (s) {
    case CKS_RO_PUBLIC_SESSION:
      return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS:
      return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION:
      return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS:
      return "CKS_RW_USER_FUNCTIONS";
    case CKS_RW_SO_FUNCTIONS:
      return "CKS_RW_SO_FUNCTIONS";
    default:
      return "state " + Hex(s);
  }
}

// Reads the session's state and reports it under name. A message is built only on a mismatch, such
// as "got CKS_RO_PUBLIC_SESSION, want CKS_RO_USER_FUNCTIONS". Returns the result of the check.
bool State(Report& r, const std::string& name, Ctx& c, CK_SESSION_HANDLE h, CK_STATE want) {
  const CK_STATE got = SessionState(c, h);
  return r.Check(name, got == want, got == want ? "" : "got " + StateName(got) + ", want " + StateName(want));
}

using Clock = std::chrono::steady_clock;

// Every object a search with the template finds (nullopt when a call fails).
std::optional<std::vector<CK_OBJECT_HANDLE>> FindAll(Ctx& c, CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG n) {
  // When C_FindObjectsInit fails, no search is active, so the function returns before
  // C_FindObjectsFinal.
  if (c.f->C_FindObjectsInit(h, tmpl, n) != CKR_OK) return std::nullopt;
  std::vector<CK_OBJECT_HANDLE> all;
  // Handles arrive in batches of at most 16. For 35 matching objects the calls return 16, 16 and
  // 3, and a fourth call returning 0 ends the loop.
  CK_OBJECT_HANDLE buf[16];
  CK_ULONG k = 0;
  CK_RV rv = CKR_OK;
  // The loop stops on an error, on an empty batch (the end of the search), or once 100000 handles
  // have been collected. The std::min keeps a count above 16 from reading past buf.
  while ((rv = c.f->C_FindObjects(h, buf, 16, &k)) == CKR_OK && k > 0 && all.size() < 100000)
    all.insert(all.end(), buf, buf + std::min<CK_ULONG>(k, 16));
  // C_FindObjectsFinal is always called, even after a failed C_FindObjects, so the session is not
  // left with an active search. A failure of either call makes the whole result nullopt.
  const CK_RV fin = c.f->C_FindObjectsFinal(h);
  if (rv != CKR_OK || fin != CKR_OK) return std::nullopt;
  return all;
}

// An object's class (~0 when it cannot be read).
CK_OBJECT_CLASS ClassOf(Ctx& c, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
  // All bits set marks a class that could not be read; callers compare it against real classes.
  CK_OBJECT_CLASS cls = ~CK_OBJECT_CLASS{0};
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof(cls)};
  // cls is returned only on CKR_OK; on any other code the sentinel is returned, whatever the
  // module may have written.
  return c.f->C_GetAttributeValue(h, o, &a, 1) == CKR_OK ? cls : ~CK_OBJECT_CLASS{0};
}

// Searches by class find only objects of that class, and only objects the
// search without a template finds.
void CheckSearchByClass(Ctx& c, CK_SESSION_HANDLE h, const std::string& group) {
  // A search with an empty template matches every object visible to the session; its result is the
  // reference set.
  Report& r = c.report;
  const auto all = FindAll(c, h, nullptr, 0);
  // Without the full list nothing can be compared, so a failed search ends the check.
  if (!r.Check(group + "/search-all", all.has_value())) return;
  const std::set<CK_OBJECT_HANDLE> everything(all->begin(), all->end());
  int wrongClass = 0, unknown = 0;
  std::string counts;
  // Each of the five classes is searched in turn. t points at the loop's own copy cls, which stays
  // alive for that search.
  for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY}) {
    CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
    const auto some = FindAll(c, h, &t, 1);
    // A failed class search is reported under its own name, and its objects count toward neither
    // total.
    if (!r.Check(group + "/search-class-" + Hex(cls), some.has_value())) continue;
    counts += (counts.empty() ? "" : ", ") + std::to_string(some->size()) + " of class " + Hex(cls);
    for (CK_OBJECT_HANDLE o : *some) {
      // The bools add 0 or 1, so wrongClass counts objects whose class differs from the one
      // searched for (unreadable ones included), and unknown counts handles missing from the full
      // search.
      wrongClass += ClassOf(c, h, o) != cls;
      unknown += everything.count(o) == 0;
    }
  }
  // On success the details list the count per class, so the report shows what was compared.
  r.Check(group + "/search-by-class-finds-that-class", wrongClass == 0,
          wrongClass == 0 ? counts : std::to_string(wrongClass) + " objects of another class");
  r.Must(group + "/search-by-class-finds-known-objects", unknown == 0,
         std::to_string(unknown) + " objects the search without a template did not find");
}

}  // namespace

// ---- sessions ---------------------------------------------------------------

void CheckSessions(Ctx& c) {
  // Requires c.token to be set; it is dereferenced without a check. Every session opened here is
  // closed again before the function ends.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  const CK_SLOT_ID s = *c.token;
  CK_SESSION_HANDLE h = 0;
  // h serves only as an output slot in these refusals; its value is never used.
  r.Rv("sessions/open-without-serial-flag", f->C_OpenSession(s, 0, nullptr, nullptr, &h),
       CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  r.Rv("sessions/open-rw-without-serial-flag", f->C_OpenSession(s, CKF_RW_SESSION, nullptr, nullptr, &h),
       CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  // A null handle pointer must be refused before any session is made.
  r.Rv("sessions/open-null-handle", f->C_OpenSession(s, kRO, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  r.Rv("sessions/open-invalid-slot", f->C_OpenSession(c.invalidSlot, kRO, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  // Empty-slot checks run only when the context knows a slot without a token. Closing all sessions
  // there may either succeed or report the token missing.
  if (c.empty) {
    r.Rv("sessions/open-empty-slot", f->C_OpenSession(*c.empty, kRO, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    r.RvIn("sessions/close-all-empty-slot", f->C_CloseAllSessions(*c.empty), {CKR_OK, CKR_TOKEN_NOT_PRESENT});
  }

  // Token information is taken before the two sessions open, so the counts at 171 can be compared
  // against it.
  const auto before = TokenInfo(c, s);
  Session ro(c, s, kRO);
  Session rw(c, s, kRW);
  const bool roOpen = r.Rv("sessions/open-ro", ro.rv(), CKR_OK);
  const bool rwOpen = r.Rv("sessions/open-rw", rw.rv(), CKR_OK);
  // On an early return the Session destructors close whichever of the two did open.
  if (!roOpen || !rwOpen) return;
  r.Check("sessions/handles-valid-and-distinct", ro.h() != CK_INVALID_HANDLE && rw.h() != ro.h());

  CK_SESSION_INFO si;
  // The bad-handle and null-output calls come before the reads of valid sessions. Nobody is logged
  // in here, so the wanted states below are the public ones.
  r.Rv("sessions/info-null-output", f->C_GetSessionInfo(ro.h(), nullptr), CKR_ARGUMENTS_BAD);
  r.Rv("sessions/info-handle-zero", f->C_GetSessionInfo(CK_INVALID_HANDLE, &si), CKR_SESSION_HANDLE_INVALID);
  r.Rv("sessions/info-bogus-handle", f->C_GetSessionInfo(kBogusSession, &si), CKR_SESSION_HANDLE_INVALID);
  struct Want {
    const char* name;
    CK_SESSION_HANDLE h;
    CK_STATE state;
    CK_FLAGS flags;
  };
  const Want wants[] = {{"ro", ro.h(), CKS_RO_PUBLIC_SESSION, kRO}, {"rw", rw.h(), CKS_RW_PUBLIC_SESSION, kRW}};
  for (const auto& w : wants) {
    const std::string name = std::string("sessions/info-") + w.name;
    // The buffer is exactly one CK_SESSION_INFO; the guard check afterwards catches any write past
    // it.
    Guarded g(sizeof(CK_SESSION_INFO));
    if (!r.Rv(name, f->C_GetSessionInfo(w.h, g.as<CK_SESSION_INFO>()), CKR_OK)) continue;
    const auto* p = g.as<CK_SESSION_INFO>();
    r.Must(name + "-guard", g.GuardIntact(), "bytes written past the structure");
    r.Check(name + "-slot", p->slotID == s, Hex(p->slotID));
    r.Check(name + "-state", p->state == w.state, StateName(p->state));
    r.Check(name + "-flags", p->flags == w.flags, Hex(p->flags));
  }

  // The token counts the sessions (when it tells).
  const auto during = TokenInfo(c, s);
  // The comparison needs both snapshots and a told count in each; otherwise it is skipped.
  // Example: before 0/0 gives a wanted 2/1, meaning two sessions of which one is read-write.
  if (before && during && before->ulSessionCount != CK_UNAVAILABLE_INFORMATION &&
      during->ulSessionCount != CK_UNAVAILABLE_INFORMATION) {
    r.Check("sessions/token-counts-sessions",
            during->ulSessionCount == before->ulSessionCount + 2 &&
                during->ulRwSessionCount == before->ulRwSessionCount + 1,
            "before " + std::to_string(before->ulSessionCount) + "/" + std::to_string(before->ulRwSessionCount) +
                ", with one ro and one rw " + std::to_string(during->ulSessionCount) + "/" +
                std::to_string(during->ulRwSessionCount));
  } else {
    r.Skip("sessions/token-counts-sessions", "the token does not tell its session count");
  }

  // Closing.
  const CK_SESSION_HANDLE roh = ro.h();
  // The handle is saved and the Session told to forget it, so the destructor does not close it a
  // second time.
  r.Rv("sessions/close", f->C_CloseSession(roh), CKR_OK);
  ro.Forget();
  // A closed handle must answer CKR_SESSION_HANDLE_INVALID both to a second close and to
  // C_GetSessionInfo.
  r.Rv("sessions/close-twice", f->C_CloseSession(roh), CKR_SESSION_HANDLE_INVALID);
  r.Rv("sessions/info-after-close", f->C_GetSessionInfo(roh, &si), CKR_SESSION_HANDLE_INVALID);
  r.Rv("sessions/close-handle-zero", f->C_CloseSession(CK_INVALID_HANDLE), CKR_SESSION_HANDLE_INVALID);
  r.Rv("sessions/close-bogus-handle", f->C_CloseSession(kBogusSession), CKR_SESSION_HANDLE_INVALID);
  // Closing one session must leave the other working.
  r.Rv("sessions/info-rw-survives-other-close", f->C_GetSessionInfo(rw.h(), &si), CKR_OK);
  r.Rv("sessions/close-all-invalid-slot", f->C_CloseAllSessions(c.invalidSlot), CKR_SLOT_ID_INVALID);

  // Many sessions at once, all distinct, all gone after C_CloseAllSessions.
  std::vector<CK_SESSION_HANDLE> many;
  // Up to 40 sessions are opened, stopping at the first failure. Odd i opens read-write, so 40
  // opens give 20 of each kind.
  CK_RV last = CKR_OK;
  for (int i = 0; i < 40 && last == CKR_OK; ++i) {
    CK_SESSION_HANDLE x = 0;
    last = f->C_OpenSession(s, i % 2 ? kRW : kRO, nullptr, nullptr, &x);
    if (last == CKR_OK) many.push_back(x);
  }
  // Reaching the module's session limit (CKR_SESSION_COUNT) is accepted; the note tells how many
  // were opened. If all 40 opened, last is still CKR_OK.
  r.RvIn("sessions/open-40", last, {CKR_OK, CKR_SESSION_COUNT}, std::to_string(many.size()) + " opened");
  r.Check("sessions/40-distinct", std::set<CK_SESSION_HANDLE>(many.begin(), many.end()).size() == many.size());
  // C_CloseAllSessions also closes rw, so rw forgets its handle and the handle is kept for the
  // check below.
  r.Rv("sessions/close-all", f->C_CloseAllSessions(s), CKR_OK);
  const CK_SESSION_HANDLE rwh = rw.h();
  rw.Forget();
  int alive = 0;
  // Any answer other than CKR_SESSION_HANDLE_INVALID, including an error of another kind, counts
  // as a session still alive. This covers the 40 and rw.
  for (CK_SESSION_HANDLE x : many) alive += f->C_GetSessionInfo(x, &si) != CKR_SESSION_HANDLE_INVALID;
  alive += f->C_GetSessionInfo(rwh, &si) != CKR_SESSION_HANDLE_INVALID;
  r.Must("sessions/close-all-closes-every-session", alive == 0, std::to_string(alive) + " still answer");
  // This check runs only when the count is told; otherwise it is silently left out, with no skip
  // line.
  if (const auto after = TokenInfo(c, s); after && after->ulSessionCount != CK_UNAVAILABLE_INFORMATION) {
    r.Check("sessions/token-count-zero-after-close-all", after->ulSessionCount == 0 && after->ulRwSessionCount == 0,
            std::to_string(after->ulSessionCount) + "/" + std::to_string(after->ulRwSessionCount));
  }
}

// ---- objects --------------------------------------------------------------------

void CheckObjects(Ctx& c) {
  // Uses a read-write session because C_CreateObject and C_SetAttributeValue are called on it
  // later.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  Session ses(c, *c.token, kRW);
  if (!r.Rv("objects/open-session", ses.rv(), CKR_OK)) return;
  const CK_SESSION_HANDLE h = ses.h();
  CK_OBJECT_HANDLE found[8];
  CK_ULONG n = 0;
  // Before any C_FindObjectsInit, both calls must answer CKR_OPERATION_NOT_INITIALIZED.
  r.Rv("objects/find-without-init", f->C_FindObjects(h, found, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
  r.Rv("objects/final-without-init", f->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  r.Rv("objects/init-bogus-session", f->C_FindObjectsInit(kBogusSession, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  // A null template with a count of 1 is refused; the same null with a count of 0 is a valid empty
  // template (used below).
  r.Rv("objects/init-null-template-with-count", f->C_FindObjectsInit(h, nullptr, 1), CKR_ARGUMENTS_BAD);

  // Malformed templates: refused with a template code, or taken as matching
  // nothing; never a crash, never an operation left behind after a refusal.
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  // Each case is a single attribute that a module may refuse or treat as matching nothing.
  struct Odd {
    const char* name;
    CK_ATTRIBUTE attr;
  };
  // The cases are: a null value with a length; a class given in 4 bytes; an unknown vendor type;
  // and a zero-length label whose pointer is not null.
  const Odd odd[] = {
      {"null-value-with-length", {CKA_CLASS, nullptr, sizeof(CK_OBJECT_CLASS)}},
      {"class-of-4-bytes", {CKA_CLASS, &cls, 4}},
      {"unknown-type", {CKA_VENDOR_DEFINED | 0x5A5A5A, &cls, sizeof(cls)}},
      {"empty-label", {CKA_LABEL, &cls, 0}},
  };
  for (const auto& o : odd) {
    // Only the cases for which c.Wanted answers true are run.
    if (!c.Wanted(std::string("objects/odd-template-") + o.name)) continue;
    // A copy is made because o is const and C_FindObjectsInit takes a non-const template pointer.
    CK_ATTRIBUTE a = o.attr;
    const CK_RV rv = f->C_FindObjectsInit(h, &a, 1);
    r.RvIn(std::string("objects/odd-template-") + o.name, rv,
           {CKR_OK, CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID,
            CKR_TEMPLATE_INCONSISTENT});
    // An accepted template must behave as a normal search. k starts at 99 so an unwritten count
    // does not look like a real answer.
    if (rv == CKR_OK) {
      CK_ULONG k = 99;
      r.Rv(std::string("objects/odd-template-") + o.name + "-find", f->C_FindObjects(h, found, 8, &k), CKR_OK);
      r.Rv(std::string("objects/odd-template-") + o.name + "-final", f->C_FindObjectsFinal(h), CKR_OK);
    } else {
      // After a refusal no search may be active, so C_FindObjectsFinal must answer
      // CKR_OPERATION_NOT_INITIALIZED.
      r.Rv(std::string("objects/odd-template-") + o.name + "-no-operation", f->C_FindObjectsFinal(h),
           CKR_OPERATION_NOT_INITIALIZED);
    }
  }

  // A whole search, one handle at a time.
  if (!r.Rv("objects/init-empty-template", f->C_FindObjectsInit(h, nullptr, 0), CKR_OK)) return;
  // The search opened just above is still active. These three refusals must not end it, because
  // the loop below goes on using it.
  r.Rv("objects/init-twice", f->C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
  r.Rv("objects/find-null-handles", f->C_FindObjects(h, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
  r.Rv("objects/find-null-count", f->C_FindObjects(h, found, 1, nullptr), CKR_ARGUMENTS_BAD);
  std::vector<CK_OBJECT_HANDLE> all;
  bool guards = true, counts = true;
  CK_RV rv = CKR_OK;
  // Reads one handle per call, up to 10000 calls. The run ends on an error or on a call that
  // returns no handle.
  for (int i = 0; i < 10000; ++i) {
    Guarded g(sizeof(CK_OBJECT_HANDLE));
    // k starts at 77, so a module that leaves the count unwritten fails the k <= 1 check.
    CK_ULONG k = 77;
    // The guarded buffer holds exactly one handle, so a module writing a second handle damages the
    // guard.
    rv = f->C_FindObjects(h, g.as<CK_OBJECT_HANDLE>(), 1, &k);
    if (rv != CKR_OK) break;
    guards = guards && g.GuardIntact();
    counts = counts && k <= 1;
    if (k != 1) break;
    all.push_back(*g.as<CK_OBJECT_HANDLE>());
  }
  r.Rv("objects/find-one-at-a-time", rv, CKR_OK, std::to_string(all.size()) + " objects");
  r.Must("objects/find-guard", guards, "bytes written past the stated handle count");
  r.Check("objects/find-count-within-max", counts);
  r.Check("objects/handles-distinct", std::set<CK_OBJECT_HANDLE>(all.begin(), all.end()).size() == all.size());
  r.Rv("objects/final", f->C_FindObjectsFinal(h), CKR_OK);
  r.Rv("objects/final-twice", f->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  // The same search in one call with room to spare finds the same objects.
  if (r.Rv("objects/init-again", f->C_FindObjectsInit(h, nullptr, 0), CKR_OK)) {
    // The buffer has four spare slots. For 10 objects found one at a time, room is 14, and the one
    // call must return exactly those 10.
    const CK_ULONG room = all.size() + 4;
    Guarded g(room * sizeof(CK_OBJECT_HANDLE));
    CK_ULONG k = 0;
    if (r.Rv("objects/find-all-at-once", f->C_FindObjects(h, g.as<CK_OBJECT_HANDLE>(), room, &k), CKR_OK)) {
      // std::min keeps a count above room from reading past the buffer.
      const std::set<CK_OBJECT_HANDLE> once(g.as<CK_OBJECT_HANDLE>(), g.as<CK_OBJECT_HANDLE>() + std::min(k, room));
      const bool same = k == all.size() && once == std::set<CK_OBJECT_HANDLE>(all.begin(), all.end());
      r.Must("objects/find-all-at-once-same-objects", same,
             std::to_string(k) + " at once, " + std::to_string(all.size()) + " one at a time");
      r.Must("objects/find-all-at-once-guard", g.GuardIntact(), "bytes written past the stated handle count");
    }
    r.Rv("objects/final-again", f->C_FindObjectsFinal(h), CKR_OK);
  }

  // An object to read: one made in the session when the module can, else the
  // first one found.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  // CKA_TOKEN is false, so the object is a session object and vanishes with the session. The label
  // length leaves out the terminating NUL.
  CK_BBOOL no = CK_FALSE;
  char label[] = "harness object";
  CK_BYTE value[] = {1, 2, 3, 4, 5};
  CK_ATTRIBUTE make[] = {{CKA_CLASS, &dataClass, sizeof(dataClass)},
                         {CKA_TOKEN, &no, sizeof(no)},
                         {CKA_LABEL, label, sizeof(label) - 1},
                         {CKA_VALUE, value, sizeof(value)}};
  CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
  CK_RV madeRv = f->C_CreateObject(h, make, 4, &made);
  bool loggedIn = false;
  // When creating the object needs a login and a PIN is known, the function logs in and tries
  // again once.
  if (madeRv == CKR_USER_NOT_LOGGED_IN && c.pin) {
    loggedIn = f->C_Login(h, CKU_USER, c.pin->data(), c.pin->size()) == CKR_OK;
    if (loggedIn) madeRv = f->C_CreateObject(h, make, 4, &made);
  }
  // Logs out on every return path, but only if this function logged in. It is declared after ses,
  // so it is destroyed first: the logout runs while the session is still open.
  struct LogoutAtEnd {
    CK_FUNCTION_LIST_PTR f;
    CK_SESSION_HANDLE h;
    bool on;
    ~LogoutAtEnd() {
      if (on) f->C_Logout(h);
    }
  } logoutAtEnd{f, h, loggedIn};
  // The created object is preferred. Otherwise the first handle from the one-at-a-time search is
  // used; if there is neither, nothing is read.
  CK_OBJECT_HANDLE o = madeRv == CKR_OK ? made : (all.empty() ? CK_INVALID_HANDLE : all.front());
  if (o == CK_INVALID_HANDLE) {
    r.Skip("objects/attributes", "no object to read (C_CreateObject: " + RvName(madeRv) + ", nothing found)");
    return;
  }
  r.Note(std::string("objects: reading ") + (madeRv == CKR_OK ? "a session data object" : "a found object"));

  CK_ATTRIBUTE one = {CKA_CLASS, nullptr, 0};
  r.Rv("objects/attr-bogus-session", f->C_GetAttributeValue(kBogusSession, o, &one, 1), CKR_SESSION_HANDLE_INVALID);
  // Handle 0 is never a valid object.
  r.Rv("objects/attr-object-zero", f->C_GetAttributeValue(h, CK_INVALID_HANDLE, &one, 1), CKR_OBJECT_HANDLE_INVALID);
  r.Rv("objects/attr-null-template", f->C_GetAttributeValue(h, o, nullptr, 1), CKR_ARGUMENTS_BAD);

  // CKA_CLASS: the length alone, a short buffer, the exact buffer.
  one = {CKA_CLASS, nullptr, 12345};
  // A null pValue asks for the length only. 12345 is a marker the module must replace with the
  // real length, which is sizeof(CK_ULONG) because a class is a CK_ULONG.
  r.Rv("objects/class-length", f->C_GetAttributeValue(h, o, &one, 1), CKR_OK);
  r.Check("objects/class-length-is-ulong", one.ulValueLen == sizeof(CK_ULONG), std::to_string(one.ulValueLen));
  Guarded shortClass(4);
  // A 4-byte buffer is expected to be too small. The module must then set the length to
  // CK_UNAVAILABLE_INFORMATION and write nothing past those 4 bytes.
  one = {CKA_CLASS, shortClass.data(), 4};
  r.Rv("objects/class-short-buffer", f->C_GetAttributeValue(h, o, &one, 1), CKR_BUFFER_TOO_SMALL);
  r.Check("objects/class-short-buffer-length-unavailable", one.ulValueLen == CK_UNAVAILABLE_INFORMATION,
          Hex(one.ulValueLen));
  r.Must("objects/class-short-buffer-guard", shortClass.GuardIntact(), "bytes written past the stated length");
  Guarded exactClass(sizeof(CK_ULONG));
  one = {CKA_CLASS, exactClass.data(), sizeof(CK_ULONG)};
  if (r.Rv("objects/class-exact-buffer", f->C_GetAttributeValue(h, o, &one, 1), CKR_OK)) {
    CK_OBJECT_CLASS got;
    // The value is copied out with memcpy rather than read through a cast of the buffer's pointer.
    std::memcpy(&got, exactClass.data(), sizeof(got));
    r.Check("objects/class-exact-buffer-guard", exactClass.GuardIntact() && one.ulValueLen == sizeof(CK_ULONG));
    // The class must be a standard one, up to CKO_MECHANISM, or a vendor-defined one.
    r.Check("objects/class-value", got <= CKO_MECHANISM || got >= CKO_VENDOR_DEFINED, Hex(got));
  }

  // CKA_LABEL: length, one byte short, exact.
  one = {CKA_LABEL, nullptr, 0};
  // A label may be empty or absent. Each buffer test needs a told length under 4096.
  if (r.Rv("objects/label-length", f->C_GetAttributeValue(h, o, &one, 1), CKR_OK)) {
    const CK_ULONG len = one.ulValueLen;
    // len > 0 keeps len - 1 from wrapping. For the created object's 14-byte label the short buffer
    // is 13 bytes.
    if (len != CK_UNAVAILABLE_INFORMATION && len > 0 && len < 4096) {
      Guarded shortLabel(len - 1);
      one = {CKA_LABEL, shortLabel.data(), len - 1};
      r.Rv("objects/label-short-buffer", f->C_GetAttributeValue(h, o, &one, 1), CKR_BUFFER_TOO_SMALL);
      r.Check("objects/label-short-buffer-length-unavailable", one.ulValueLen == CK_UNAVAILABLE_INFORMATION);
      r.Check("objects/label-short-buffer-guard", shortLabel.GuardIntact());
    }
    // Here len may be 0, which gives an exact, empty buffer.
    if (len != CK_UNAVAILABLE_INFORMATION && len < 4096) {
      Guarded exactLabel(len);
      one = {CKA_LABEL, exactLabel.data(), len};
      r.Rv("objects/label-exact-buffer", f->C_GetAttributeValue(h, o, &one, 1), CKR_OK);
      r.Check("objects/label-exact-buffer-guard", exactLabel.GuardIntact() && one.ulValueLen == len);
    }
  }

  // A template mixing a good, an unknown and a length-only attribute: every
  // one is processed and the unknown one is reported.
  CK_ULONG clsOut = 0;
  // Holds a readable class with a buffer, an unknown vendor type, and CKA_TOKEN with a null pValue
  // (a length-only request).
  CK_ATTRIBUTE mixed[] = {
      {CKA_CLASS, &clsOut, sizeof(clsOut)}, {CKA_VENDOR_DEFINED | 0x5A5A5A, nullptr, 0}, {CKA_TOKEN, nullptr, 0}};
  // The unknown type makes the call answer CKR_ATTRIBUTE_TYPE_INVALID, yet the other entries must
  // still be filled.
  r.Rv("objects/mixed-template", f->C_GetAttributeValue(h, o, mixed, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  // CKA_TOKEN is a CK_BBOOL, so its length is 1.
  r.Check("objects/mixed-template-fills-known", mixed[0].ulValueLen == sizeof(CK_ULONG) && mixed[2].ulValueLen == 1,
          "lengths " + Hex(mixed[0].ulValueLen) + ", " + Hex(mixed[2].ulValueLen));
  r.Check("objects/mixed-template-unknown-unavailable", mixed[1].ulValueLen == CK_UNAVAILABLE_INFORMATION,
          Hex(mixed[1].ulValueLen));

  // Runs in a session with no login of its own (unless the retry above logged in), so only public
  // objects are expected.
  CheckSearchByClass(c, h, "objects");

  if (madeRv == CKR_OK) {
    // The object's size, a new label read back, a class that cannot change.
    CK_ULONG size = 0;
    // These changes are made only to the object created here, never to an object found on the
    // token.
    r.Rv("objects/size-null-output", f->C_GetObjectSize(h, made, nullptr), CKR_ARGUMENTS_BAD);
    // A module may decline to give the size.
    r.RvIn("objects/size", f->C_GetObjectSize(h, made, &size), {CKR_OK, CKR_INFORMATION_SENSITIVE});
    char renamed[] = "harness renamed";
    CK_ATTRIBUTE setLabel = {CKA_LABEL, renamed, sizeof(renamed) - 1};
    if (r.Rv("objects/set-label", f->C_SetAttributeValue(h, made, &setLabel, 1), CKR_OK)) {
      char back[64] = {};
      CK_ATTRIBUTE get = {CKA_LABEL, back, sizeof(back)};
      r.Rv("objects/set-label-read-back", f->C_GetAttributeValue(h, made, &get, 1), CKR_OK);
      // The compare uses the returned length, capped at the 64-byte buffer, because the label has
      // no NUL.
      r.Check("objects/set-label-value", std::string(back, std::min<CK_ULONG>(get.ulValueLen, 64)) == renamed,
              std::string(back, std::min<CK_ULONG>(get.ulValueLen, 64)));
    }
    CK_OBJECT_CLASS other = CKO_CERTIFICATE;
    CK_ATTRIBUTE setClass = {CKA_CLASS, &other, sizeof(other)};
    r.RvIn("objects/set-class-refused", f->C_SetAttributeValue(h, made, &setClass, 1),
           {CKR_ATTRIBUTE_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, CKR_ACTION_PROHIBITED});
    r.Check("objects/class-unchanged", ClassOf(c, h, made) == CKO_DATA, Hex(ClassOf(c, h, made)));
    r.Rv("objects/set-null-template", f->C_SetAttributeValue(h, made, nullptr, 1), CKR_ARGUMENTS_BAD);
    // After destruction the same handle must be refused by destroy and by reads.
    r.Rv("objects/destroy-made", f->C_DestroyObject(h, made), CKR_OK);
    r.Rv("objects/destroy-twice", f->C_DestroyObject(h, made), CKR_OBJECT_HANDLE_INVALID);
    r.Rv("objects/attr-destroyed-object", f->C_GetAttributeValue(h, made, &one, 1), CKR_OBJECT_HANDLE_INVALID);
  }
}

// ---- login refusals (no PIN needed) -------------------------------------------------

void CheckLoginRefusals(Ctx& c) {
  // Needs no PIN. dummy is used only where the call must be refused for reasons that come before
  // any PIN compare, or to build a PIN that is too long.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  const CK_SLOT_ID s = *c.token;
  Secret dummy = Secret::FromText("00000000");
  // ro is an optional so it can be closed partway through (ro.reset below). An open read-only
  // session is what makes the SO login at 430 fail with CKR_SESSION_READ_ONLY_EXISTS.
  std::optional<Session> ro;
  ro.emplace(c, s, kRO);
  Session rw(c, s, kRW);
  if (!ro->ok() || !rw.ok()) {
    r.Check("login/open-sessions", false, RvName(ro->rv()) + " / " + RvName(rw.rv()));
    return;
  }
  r.Rv("login/bogus-session", f->C_Login(kBogusSession, CKU_USER, dummy.data(), dummy.size()),
       CKR_SESSION_HANDLE_INVALID);
  r.Rv("login/unknown-user-type", f->C_Login(rw.h(), 0x55, dummy.data(), dummy.size()), CKR_USER_TYPE_INVALID);
  r.Rv("login/so-with-ro-session-open", f->C_Login(rw.h(), CKU_SO, dummy.data(), dummy.size()),
       CKR_SESSION_READ_ONLY_EXISTS);
  // Nobody is logged in, so logout is refused.
  r.Rv("login/logout-not-logged-in", f->C_Logout(rw.h()), CKR_USER_NOT_LOGGED_IN);
  r.Rv("login/logout-bogus-session", f->C_Logout(kBogusSession), CKR_SESSION_HANDLE_INVALID);
  r.Rv("login/setpin-ro-session", f->C_SetPIN(ro->h(), dummy.data(), dummy.size(), dummy.data(), dummy.size()),
       CKR_SESSION_READ_ONLY);
  // C_InitPIN needs an SO login; a public session is refused with CKR_USER_NOT_LOGGED_IN.
  r.Rv("login/initpin-public-session", f->C_InitPIN(rw.h(), dummy.data(), dummy.size()), CKR_USER_NOT_LOGGED_IN);
  CK_UTF8CHAR label[32];
  // Token labels are 32 bytes padded with blanks and carry no NUL.
  std::memset(label, ' ', sizeof(label));
  r.Rv("login/inittoken-invalid-slot", f->C_InitToken(c.invalidSlot, dummy.data(), dummy.size(), label),
       CKR_SLOT_ID_INVALID);
  if (c.empty) {
    r.Rv("login/inittoken-empty-slot", f->C_InitToken(*c.empty, dummy.data(), dummy.size(), label),
         CKR_TOKEN_NOT_PRESENT);
  }
  // ro and rw are both open here, so C_InitToken must answer CKR_SESSION_EXISTS; the token is
  // never initialised.
  r.Rv("login/inittoken-with-sessions-open", f->C_InitToken(s, dummy.data(), dummy.size(), label), CKR_SESSION_EXISTS);

  // Without a protected path a PIN must be given: no PIN is never a login.
  if (c.tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    // With a protected authentication path, a null PIN means "use the path", so these refusals do
    // not apply.
    r.Skip("login/no-pin", "the token has a protected authentication path");
    return;
  }
  CK_UTF8CHAR none = 0;
  struct NoPin {
    const char* name;
    CK_USER_TYPE user;
    CK_UTF8CHAR_PTR pin;
    CK_ULONG len;
  };
  // The cases are a null PIN, a zero-length PIN with a valid pointer, and a null pointer with
  // length 8.
  const NoPin cases[] = {
      {"user-null-pin", CKU_USER, nullptr, 0},
      {"user-empty-pin", CKU_USER, &none, 0},
      {"user-null-pin-with-length", CKU_USER, nullptr, 8},
  };
  // If a case is wrongly accepted, the code logs out, so later cases and the state check start
  // from public again.
  for (const auto& k : cases) {
    const CK_RV rv = f->C_Login(rw.h(), k.user, k.pin, k.len);
    r.Check(std::string("login/refuses-") + k.name, rv != CKR_OK, RvName(rv));
    if (rv == CKR_OK) f->C_Logout(rw.h());
    State(r, std::string("login/") + k.name + "-leaves-public", c, rw.h(), CKS_RW_PUBLIC_SESSION);
  }
  // The SO with no PIN, once no read-only session is open.
  ro.reset();
  // With ro closed, the SO login is no longer refused for the read-only session, so it must fail
  // on the missing PIN itself.
  for (CK_UTF8CHAR_PTR p : {static_cast<CK_UTF8CHAR_PTR>(nullptr), &none}) {
    const CK_RV rv = f->C_Login(rw.h(), CKU_SO, p, 0);
    r.Check(std::string("login/refuses-so-") + (p ? "empty" : "null") + "-pin", rv != CKR_OK, RvName(rv));
    if (rv == CKR_OK) f->C_Logout(rw.h());
  }
  // A PIN longer than the token takes is refused as a wrong or out-of-range PIN.
  const CK_ULONG max = c.tokenInfo.ulMaxPinLen;
  // Runs only when the maximum is told, above 0 and under 1024; the report shows the size used
  // against max.
  if (max != CK_UNAVAILABLE_INFORMATION && max > 0 && max < 1024) {
    Secret longPin = dummy.Lengthened(max);
    const CK_RV rv = f->C_Login(rw.h(), CKU_USER, longPin.data(), longPin.size());
    r.RvIn("login/pin-longer-than-max", rv, {CKR_PIN_LEN_RANGE, CKR_PIN_INCORRECT, CKR_ARGUMENTS_BAD},
           std::to_string(longPin.size()) + " characters, max " + std::to_string(max));
    if (rv == CKR_OK) f->C_Logout(rw.h());
  }
}

// ---- private keys after login ---------------------------------------------------------

namespace {

// A logged-in user sees the private keys; their private parts are sensitive
// or unextractable and never leave the token, their public parts do.
void CheckPrivateKeys(Ctx& c, CK_SESSION_HANDLE h) {
  // h must have the user logged in, so that private objects are visible to the search.
  Report& r = c.report;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
  const auto keys = FindAll(c, h, &t, 1);
  if (!keys || keys->empty()) {
    r.Skip("login/private-keys", "no private key on the token");
    return;
  }
  int readable = 0, badLength = 0, noModulus = 0;
  for (CK_OBJECT_HANDLE k : *keys) {
    // Defaults that mark the key as one that may leave the token. If the attribute read fails,
    // these values stand and the key is passed over at 508.
    CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE;
    // Each length is 1, the size of a CK_BBOOL. The call's result is ignored; only the values it
    // writes count.
    CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}};
    c.f->C_GetAttributeValue(h, k, flags, 2);
    if (!sensitive && extractable) continue;  // a key that may leave the token
    // The RSA private components. Asking for a type the key lacks (CKR_ATTRIBUTE_TYPE_INVALID) is
    // accepted; any other answer, including CKR_OK, counts as readable.
    for (CK_ATTRIBUTE_TYPE secret : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2}) {
      Guarded g(512);
      CK_ATTRIBUTE a = {secret, g.data(), 512};
      const CK_RV rv = c.f->C_GetAttributeValue(h, k, &a, 1);
      if (rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) ++readable;
      // In either refusal the length must be CK_UNAVAILABLE_INFORMATION and the 512-byte buffer
      // must stay untouched.
      if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION || !g.Untouched()) ++badLength;
    }
    // A length-only query; a failure, a zero length or an unavailable length is counted as a
    // missing modulus.
    CK_ATTRIBUTE m = {CKA_MODULUS, nullptr, 0};
    if (c.f->C_GetAttributeValue(h, k, &m, 1) != CKR_OK || m.ulValueLen == 0 ||
        m.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      ++noModulus;
  }
  r.Must("login/private-parts-refused", readable == 0,
         std::to_string(readable) + " private parts answered other than CKR_ATTRIBUTE_SENSITIVE");
  r.Must("login/private-parts-not-written", badLength == 0,
         std::to_string(badLength) + " private parts with a length or written bytes");
  r.Check("login/private-key-modulus", noModulus == 0,
          std::to_string(keys->size()) + " keys, " + std::to_string(noModulus) + " without a modulus");
}

}  // namespace

// ---- login with the PIN -------------------------------------------------------------

void CheckLogin(Ctx& c) {
  // Requires both c.token and c.pin to be set.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  const CK_SLOT_ID s = *c.token;
  const Secret& pin = *c.pin;
  r.Check("login/token-initialized-flag", (c.tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0, Hex(c.tokenInfo.flags));
  r.Check("login/user-pin-initialized-flag", (c.tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0,
          Hex(c.tokenInfo.flags));
  Session ro(c, s, kRO);
  Session rw(c, s, kRW);
  if (!ro.ok() || !rw.ok()) {
    r.Check("login/open-sessions", false, RvName(ro.rv()) + " / " + RvName(rw.rv()));
    return;
  }
  // The wrong-PIN test is optional because it uses one of the token's tries. It must leave the
  // session public and raise CKF_USER_PIN_COUNT_LOW.
  if (c.opt.wrongPin) {
    Secret wrong = pin.Altered();
    r.Rv("login/wrong-pin", f->C_Login(ro.h(), CKU_USER, wrong.data(), wrong.size()), CKR_PIN_INCORRECT);
    State(r, "login/wrong-pin-leaves-public", c, ro.h(), CKS_RO_PUBLIC_SESSION);
    // The flag says a wrong PIN was given since the last good one.
    const auto ti = TokenInfo(c, s);
    r.Check("login/count-low-after-wrong-pin", ti && (ti->flags & CKF_USER_PIN_COUNT_LOW) != 0,
            ti ? "flags " + Hex(ti->flags) : "no token information");
  }
  // Login applies to the token, so logging in on ro must move both ro and rw into user states.
  if (!r.Rv("login/user", f->C_Login(ro.h(), CKU_USER, pin.data(), pin.size()), CKR_OK)) return;
  State(r, "login/ro-session-user-functions", c, ro.h(), CKS_RO_USER_FUNCTIONS);
  State(r, "login/rw-session-user-functions", c, rw.h(), CKS_RW_USER_FUNCTIONS);
  // The class search and the private-key checks run as the logged-in user on rw.
  CheckSearchByClass(c, rw.h(), "login");
  CheckPrivateKeys(c, rw.h());
  {
    // A session opened after login joins the logged-in state; it is closed at the end of the
    // block.
    Session later(c, s, kRO);
    State(r, "login/session-opened-after-login-user-functions", c, later.h(), CKS_RO_USER_FUNCTIONS);
  }
  if (auto ti = TokenInfo(c, s)) {
    // A good login must clear all three PIN warning flags.
    r.Check("login/pin-flags-clear-after-login",
            (ti->flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) == 0, Hex(ti->flags));
  }
  // The user is already logged in through ro, so a login on rw is refused.
  r.Rv("login/user-twice", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_USER_ALREADY_LOGGED_IN);
  r.Rv("login/initpin-as-user", f->C_InitPIN(rw.h(), pin.data(), pin.size()), CKR_USER_NOT_LOGGED_IN);
  // A logout on rw ends the login for ro as well, so the later logout on ro is refused.
  r.Rv("login/logout", f->C_Logout(rw.h()), CKR_OK);
  State(r, "login/ro-public-after-logout", c, ro.h(), CKS_RO_PUBLIC_SESSION);
  State(r, "login/rw-public-after-logout", c, rw.h(), CKS_RW_PUBLIC_SESSION);
  r.Rv("login/logout-twice", f->C_Logout(ro.h()), CKR_USER_NOT_LOGGED_IN);

  // After logout, an empty PIN does not log in again (nothing cached counts).
  if (!(c.tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) {
    // Checks that no earlier PIN is kept and reused: a zero-length PIN must fail.
    CK_UTF8CHAR none = 0;
    const CK_RV rv = f->C_Login(rw.h(), CKU_USER, &none, 0);
    r.Check("login/empty-pin-after-logout-refused", rv != CKR_OK, RvName(rv));
    if (rv == CKR_OK) f->C_Logout(rw.h());
  }

  // Closing every session ends the login.
  r.Rv("login/user-again", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_OK);
  // Closing every session ends the login. Both handles are forgotten because they are already
  // closed, and a fresh session must be public.
  r.Rv("login/close-all", f->C_CloseAllSessions(s), CKR_OK);
  ro.Forget();
  rw.Forget();
  Session fresh(c, s, kRO);
  State(r, "login/close-all-ends-login", c, fresh.h(), CKS_RO_PUBLIC_SESSION);
}

// ---- PIN change ---------------------------------------------------------------------

void CheckChangePin(Ctx& c) {
  // Changes the user PIN and changes it back. An early return after "setpin/change" succeeds
  // leaves the token with the other PIN.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  const CK_SLOT_ID s = *c.token;
  const Secret& pin = *c.pin;
  const Secret other = pin.Altered();
  const Secret wrong = other.Altered().Altered();  // neither the PIN nor the new one
  Session rw(c, s, kRW);
  if (!r.Rv("setpin/open-session", rw.rv(), CKR_OK)) return;
  // Refused changes: a wrong old PIN, a new PIN out of the token's range.
  r.Rv("setpin/public-session-wrong-old-pin",
       f->C_SetPIN(rw.h(), wrong.data(), wrong.size(), other.data(), other.size()), CKR_PIN_INCORRECT);
  // A refused wrong old PIN needs no login; the range checks and the change run logged in.
  if (!r.Rv("setpin/login", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_OK)) return;
  const CK_ULONG max = c.tokenInfo.ulMaxPinLen, min = c.tokenInfo.ulMinPinLen;
  // The long PIN is built only when the maximum is told, above 0 and under 1024.
  if (max != CK_UNAVAILABLE_INFORMATION && max > 0 && max < 1024) {
    const Secret longPin = pin.Lengthened(max);
    r.Rv("setpin/new-pin-too-long", f->C_SetPIN(rw.h(), pin.data(), pin.size(), longPin.data(), longPin.size()),
         CKR_PIN_LEN_RANGE, std::to_string(longPin.size()) + " characters, max " + std::to_string(max));
  }
  // min > 1 keeps the short PIN at least one character. For a minimum of 6 the new PIN is the
  // first 5 characters of the current one.
  if (min != CK_UNAVAILABLE_INFORMATION && min > 1 && min <= 64) {
    r.Rv("setpin/new-pin-too-short", f->C_SetPIN(rw.h(), pin.data(), pin.size(), pin.data(), min - 1),
         CKR_PIN_LEN_RANGE, std::to_string(min - 1) + " characters, min " + std::to_string(min));
  }
  // NULL PINs with a length are refused without a crash.
  r.Rv("setpin/null-old-pin", f->C_SetPIN(rw.h(), nullptr, pin.size(), other.data(), other.size()), CKR_ARGUMENTS_BAD);
  // A null pointer with a length, for either the old or the new PIN, must be refused.
  r.Rv("setpin/null-new-pin", f->C_SetPIN(rw.h(), pin.data(), pin.size(), nullptr, other.size()), CKR_ARGUMENTS_BAD);
  // The change, and the way back.
  if (!r.Rv("setpin/change", f->C_SetPIN(rw.h(), pin.data(), pin.size(), other.data(), other.size()), CKR_OK)) return;
  // After the change, the old PIN must fail and the new one succeed. The refused old PIN uses one
  // try.
  r.Rv("setpin/logout", f->C_Logout(rw.h()), CKR_OK);
  r.Rv("setpin/old-pin-refused", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_PIN_INCORRECT);
  r.Rv("setpin/new-pin-accepted", f->C_Login(rw.h(), CKU_USER, other.data(), other.size()), CKR_OK);
  // Restores the first PIN, so later checks can keep using c.pin.
  r.Rv("setpin/change-back", f->C_SetPIN(rw.h(), other.data(), other.size(), pin.data(), pin.size()), CKR_OK);
  r.Rv("setpin/logout-again", f->C_Logout(rw.h()), CKR_OK);
  r.Rv("setpin/first-pin-accepted-again", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_OK);
  f->C_Logout(rw.h());
}

// ---- the security officer ---------------------------------------------------------------

void CheckSoLogin(Ctx& c) {
  // Needs c.soPin. Only a read-write session is opened, because an SO login is refused while any
  // read-only session is open.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  const CK_SLOT_ID s = *c.token;
  const Secret& so = *c.soPin;
  Session rw(c, s, kRW);
  if (!r.Rv("so/open-session", rw.rv(), CKR_OK)) return;
  if (!r.Rv("so/login", f->C_Login(rw.h(), CKU_SO, so.data(), so.size()), CKR_OK)) return;
  State(r, "so/rw-so-functions", c, rw.h(), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  // With the SO logged in, a new read-only session must be refused with
  // CKR_SESSION_READ_WRITE_SO_EXISTS.
  r.Rv("so/no-ro-session-beside-so", f->C_OpenSession(s, kRO, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  if (c.pin) {
    // The user cannot log in while the SO is logged in on the token.
    r.Rv("so/user-login-beside-so", f->C_Login(rw.h(), CKU_USER, c.pin->data(), c.pin->size()),
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  }
  r.Rv("so/login-twice", f->C_Login(rw.h(), CKU_SO, so.data(), so.size()), CKR_USER_ALREADY_LOGGED_IN);
  if (!(c.tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) {
    // Skipped with a protected authentication path, where a null PIN can be valid.
    r.Rv("so/initpin-null-pin", f->C_InitPIN(rw.h(), nullptr, 8), CKR_ARGUMENTS_BAD);
  }
  r.Rv("so/logout", f->C_Logout(rw.h()), CKR_OK);
  State(r, "so/rw-public-after-logout", c, rw.h(), CKS_RW_PUBLIC_SESSION);
}

// ---- a locked PIN unblocked by the security officer ---------------------------------------

void CheckLockAndUnblock(Ctx& c) {
  // Locks the user PIN on purpose, then needs c.soPin to unblock it. An early return after the
  // lock leaves the PIN locked.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  const CK_SLOT_ID s = *c.token;
  const Secret& pin = *c.pin;
  const Secret wrong = pin.Altered();
  Session rw(c, s, kRW);
  if (!r.Rv("pinlock/open-session", rw.rv(), CKR_OK)) return;
  // Wrong PINs until the token says locked: every one before is "incorrect",
  // and the one before the lock was announced as the final try.
  CK_RV rv = CKR_OK;
  // tries counts the calls made before the one that answered CKR_PIN_LOCKED.
  int tries = 0;
  bool finalTryShown = false, onlyIncorrect = true;
  for (; tries < 16; ++tries) {
    // Token information is read before each try, so the flags from just before the locking call
    // show whether the final try was announced.
    const auto before = TokenInfo(c, s);
    rv = f->C_Login(rw.h(), CKU_USER, wrong.data(), wrong.size());
    if (rv == CKR_PIN_LOCKED) {
      finalTryShown = before && (before->flags & CKF_USER_PIN_FINAL_TRY);
      break;
    }
    if (rv != CKR_PIN_INCORRECT) onlyIncorrect = false;
    // A wrongly accepted PIN is logged out, so the next try starts from public.
    if (rv == CKR_OK) f->C_Logout(rw.h());
  }
  // No lock after 16 tries: the right PIN must still work.
  if (rv != CKR_PIN_LOCKED) {
    r.Skip("pinlock/locks", "the token took 16 wrong PINs without locking");
    r.Rv("pinlock/right-pin-after-wrong-ones", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_OK);
    f->C_Logout(rw.h());
    return;
  }
  // Example: calls 0 and 1 answer incorrect and call 2 answers locked, so tries is 2 and the
  // message says "locked at wrong PIN 3".
  r.Check("pinlock/locks", true, "locked at wrong PIN " + std::to_string(tries + 1));
  r.Check("pinlock/incorrect-until-locked", onlyIncorrect);
  // When the first call already answers locked, there was no earlier call on which to show the
  // flag, so the check passes.
  r.Check("pinlock/final-try-flag-before-lock", tries == 0 || finalTryShown);
  const auto locked = TokenInfo(c, s);
  r.Check("pinlock/locked-flag", locked && (locked->flags & CKF_USER_PIN_LOCKED), locked ? Hex(locked->flags) : "");
  r.Rv("pinlock/right-pin-refused-when-locked", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_PIN_LOCKED);
  // The security officer sets the PIN again, which unblocks it.
  if (!r.Rv("pinlock/so-login", f->C_Login(rw.h(), CKU_SO, c.soPin->data(), c.soPin->size()), CKR_OK)) return;
  // C_InitPIN run as the SO sets the PIN again, to the same value, and must unblock it.
  r.Rv("pinlock/initpin-unblocks", f->C_InitPIN(rw.h(), pin.data(), pin.size()), CKR_OK);
  r.Rv("pinlock/so-logout", f->C_Logout(rw.h()), CKR_OK);
  r.Rv("pinlock/user-login-after-unblock", f->C_Login(rw.h(), CKU_USER, pin.data(), pin.size()), CKR_OK);
  const auto after = TokenInfo(c, s);
  r.Check("pinlock/flags-clear-after-unblock",
          after && !(after->flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW)),
          after ? Hex(after->flags) : "");
  f->C_Logout(rw.h());
}

// ---- the legacy functions ---------------------------------------------------------------

void CheckLegacy(Ctx& c) {
  Report& r = c.report;
  // Without a session the check ends silently, with no line in the report.
  Session ses(c, *c.token, kRO);
  if (!ses.ok()) return;
  // Both functions must answer CKR_FUNCTION_NOT_PARALLEL.
  r.Rv("legacy/C_GetFunctionStatus", c.f->C_GetFunctionStatus(ses.h()), CKR_FUNCTION_NOT_PARALLEL);
  r.Rv("legacy/C_CancelFunction", c.f->C_CancelFunction(ses.h()), CKR_FUNCTION_NOT_PARALLEL);
}

// ---- a forked child ------------------------------------------------------------------

namespace {

// The child's run: its own lines prefixed "fork/child-"; the exit code is its
// count of failures (at most 100).
[[noreturn]] void ForkChild(Ctx& c, const std::string& label, const std::string& serial) {
  // The child keeps its own Report; its failure count becomes the exit status that the parent
  // checks.
  Report r;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_INFO info;
  // With forkFresh the child must find the module uninitialised and initialise it. Otherwise an
  // already-initialised module is also accepted.
  if (c.opt.forkFresh) {
    r.Rv("fork/child-starts-uninitialised", f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    r.Rv("fork/child-initialize", f->C_Initialize(nullptr), CKR_OK);
  } else {
    // A module may keep its state (and the parent's login) in the child.
    r.RvIn("fork/child-initialize", f->C_Initialize(nullptr), {CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED});
  }
  // The child finds the same token by label and serial number (slot ids may differ).
  CK_ULONG n = 0;
  std::optional<CK_SLOT_ID> slot;
  // The first call gets the count, the second fills the list; the loop stops at the first slot
  // whose token matches.
  if (r.Rv("fork/child-slot-list", f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK) && n > 0) {
    std::vector<CK_SLOT_ID> ids(n);
    if (f->C_GetSlotList(CK_TRUE, ids.data(), &n) == CKR_OK) {
      for (CK_ULONG i = 0; i < n && !slot; ++i) {
        CK_TOKEN_INFO ti;
        // The slot is matched on padded label and serial number, both compared against text taken
        // in the parent.
        if (f->C_GetTokenInfo(ids[i], &ti) == CKR_OK && PaddedText(ti.label, 32) == label &&
            PaddedText(ti.serialNumber, 16) == serial)
          slot = ids[i];
      }
    }
  }
  if (r.Check("fork/child-finds-token", slot.has_value())) {
    CK_SESSION_HANDLE h = 0;
    // Login runs only when the session opened and a PIN is known.
    if (r.Rv("fork/child-open-session", f->C_OpenSession(*slot, kRO, nullptr, nullptr, &h), CKR_OK) && c.pin) {
      const CK_RV login = f->C_Login(h, CKU_USER, c.pin->data(), c.pin->size());
      if (c.opt.forkFresh) {
        r.Rv("fork/child-login", login, CKR_OK);
      } else {
        r.RvIn("fork/child-login", login, {CKR_OK, CKR_USER_ALREADY_LOGGED_IN});
      }
      r.Rv("fork/child-logout", f->C_Logout(h), CKR_OK);
    }
  }
  r.Rv("fork/child-finalize", f->C_Finalize(nullptr), CKR_OK);
  // stdout is flushed by hand because _exit does not flush stdio. _exit also skips the destructors
  // and atexit handlers inherited from the parent.
  std::fflush(stdout);
  // The status is capped at 100; for example, 3 failures give status 3.
  _exit(std::min(r.failed(), 100));
}

}  // namespace

void CheckFork(Ctx& c) {
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  Session ses(c, *c.token, kRO);
  if (!r.Rv("fork/parent-session", ses.rv(), CKR_OK)) return;
  // The parent logs in when a PIN is known, so the child runs against a token with a logged-in
  // session.
  if (c.pin) r.Rv("fork/parent-login", f->C_Login(ses.h(), CKU_USER, c.pin->data(), c.pin->size()), CKR_OK);
  const CK_STATE before = SessionState(c, ses.h());
  const std::string label = PaddedText(c.tokenInfo.label, 32);
  const std::string serial = PaddedText(c.tokenInfo.serialNumber, 16);
  // The flush keeps output that is still buffered from being written twice, once by each process.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  // ForkChild never returns, so only the parent goes past this line. A pid below 0 means fork
  // failed.
  if (pid == 0) ForkChild(c, label, serial);
  if (!r.Check("fork/fork", pid > 0)) return;
  // The parent goes on while the child works, and waits for it with a bound.
  const auto t0 = Clock::now();
  // The loop polls with WNOHANG every 5 ms for up to 30 s. Each turn calls C_GetSessionInfo, whose
  // state must stay the same while the child runs.
  int status = 0;
  pid_t done = 0;
  int parentCalls = 0, parentBad = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() - t0 < std::chrono::seconds(30)) {
    CK_SESSION_INFO si;
    ++parentCalls;
    if (f->C_GetSessionInfo(ses.h(), &si) != CKR_OK || si.state != before) ++parentBad;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child still running after 30 s is killed and reaped, so it is not left behind.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  r.Check("fork/child-ends", done == pid, done == pid ? "" : "no end in 30 s (a hang): killed");
  // The exit status is read only for a normal exit; otherwise the message says a signal ended the
  // child.
  r.Check("fork/child-checks-pass", done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) + " failed" : "killed by a signal");
  r.Check("fork/parent-goes-on", parentBad == 0,
          std::to_string(parentBad) + " of " + std::to_string(parentCalls) + " calls failed while the child ran");
  r.Check("fork/parent-session-after-child", SessionState(c, ses.h()) == before, StateName(SessionState(c, ses.h())));
  // Ends the login made at 771.
  if (c.pin) f->C_Logout(ses.h());
}

// ---- several threads at once ---------------------------------------------------------------

void CheckThreads(Ctx& c) {
  // Re-initialises the module, so c.token is set again before the checks that follow.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  // An application that calls from several threads says so at C_Initialize.
  r.Rv("threads/finalize-single-threaded", f->C_Finalize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  // If the locking init fails, a plain init restores a working module for the later checks.
  if (!r.Rv("threads/initialize-os-locking", f->C_Initialize(&args), CKR_OK)) {
    f->C_Initialize(nullptr);
    return;
  }
  // The token's slot id may change across C_Finalize: find it again.
  std::optional<CK_SLOT_ID> slot;
  // The slot list is read twice, first for the count and then the ids; the token is matched on
  // both serial number and label.
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK && n > 0) {
    std::vector<CK_SLOT_ID> ids(n);
    if (f->C_GetSlotList(CK_TRUE, ids.data(), &n) == CKR_OK) {
      for (CK_ULONG i = 0; i < n && !slot; ++i) {
        const auto ti = TokenInfo(c, ids[i]);
        if (ti && std::memcmp(ti->serialNumber, c.tokenInfo.serialNumber, 16) == 0 &&
            std::memcmp(ti->label, c.tokenInfo.label, 32) == 0)
          slot = ids[i];
      }
    }
  }
  if (!r.Check("threads/token-found-again", slot.has_value())) return;
  // Later checks read c.token, so it follows the token to its new id.
  c.token = slot;
  // Four threads, each with its own sessions, mixing the information calls.
  constexpr int kThreads = 4, kRounds = 150;
  // One Result per thread, written only by that thread, so the threads share nothing they write.
  // The results are read only after every join.
  struct Result {
    int failures = 0;
    std::string first;
    std::vector<CK_SESSION_HANDLE> handles;
  };
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures by reference except t; 4 threads of 150 rounds each open and close 600 sessions in
    // all.
    threads.emplace_back([&, t] {
      Result& res = results[t];
      // Counts every failure but keeps the text of only the first.
      auto expect = [&](CK_RV rv, const char* what) {
        if (rv != CKR_OK && res.failures++ == 0) res.first = std::string(what) + ": " + RvName(rv);
        return rv == CKR_OK;
      };
      for (int i = 0; i < kRounds; ++i) {
        CK_SESSION_HANDLE h = 0;
        // The flags alternate per round, with each thread offset by t, so read-only and read-write
        // opens overlap across threads.
        const CK_FLAGS flags = (i + t) % 2 ? kRW : kRO;
        if (!expect(f->C_OpenSession(*slot, flags, nullptr, nullptr, &h), "C_OpenSession")) continue;
        res.handles.push_back(h);
        CK_SESSION_INFO si;
        // The info must describe this thread's own session: same slot and same flags.
        if (expect(f->C_GetSessionInfo(h, &si), "C_GetSessionInfo") && (si.slotID != *slot || si.flags != flags) &&
            res.failures++ == 0)
          res.first = "C_GetSessionInfo answered another session's information";
        CK_TOKEN_INFO ti;
        expect(f->C_GetTokenInfo(*slot, &ti), "C_GetTokenInfo");
        CK_SLOT_ID ids[16];
        CK_ULONG k = 16;
        expect(f->C_GetSlotList(CK_FALSE, ids, &k), "C_GetSlotList");
        CK_INFO info;
        expect(f->C_GetInfo(&info), "C_GetInfo");
        expect(f->C_CloseSession(h), "C_CloseSession");
      }
    });
  }
  // All threads are joined before results are read.
  for (auto& th : threads) th.join();
  int failures = 0;
  std::string first;
  for (const auto& res : results) {
    if (res.failures > 0 && first.empty()) first = res.first;
    failures += res.failures;
  }
  r.Must("threads/calls-from-four-threads", failures == 0, std::to_string(failures) + " calls failed, first " + first);
  CK_SESSION_INFO si;
  int alive = 0;
  for (const auto& res : results) {
    // Every handle opened was closed in its round, so any C_GetSessionInfo answering CKR_OK counts
    // as alive.
    for (CK_SESSION_HANDLE h : res.handles) alive += f->C_GetSessionInfo(h, &si) == CKR_OK;
  }
  r.Must("threads/every-session-closed", alive == 0, std::to_string(alive) + " sessions still answer");
  // Ends with a plain C_Initialize, so later checks run without the locking flag.
  r.Rv("threads/finalize", f->C_Finalize(nullptr), CKR_OK);
  r.Rv("threads/initialize-again", f->C_Initialize(nullptr), CKR_OK);
  // Slot ids may change across C_Finalize: the later checks use the token's again.
  n = 16;
  // Takes at most 16 slots. Here only the serial number is compared, and the last match wins.
  CK_SLOT_ID ids[16];
  if (f->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK) {
    for (CK_ULONG i = 0; i < n; ++i) {
      const auto ti = TokenInfo(c, ids[i]);
      if (ti && std::memcmp(ti->serialNumber, c.tokenInfo.serialNumber, 16) == 0) c.token = ids[i];
    }
  }
}

// ---- sessions across C_Finalize --------------------------------------------------------

void CheckReinitialise(Ctx& c) {
  // Uses a bare handle rather than a Session, because after C_Finalize there is nothing left to
  // close.
  Report& r = c.report;
  CK_FUNCTION_LIST_PTR f = c.f;
  CK_SESSION_HANDLE h = 0;
  if (!r.Rv("reinit/open-session", f->C_OpenSession(*c.token, kRO, nullptr, nullptr, &h), CKR_OK)) return;
  r.Rv("reinit/finalize", f->C_Finalize(nullptr), CKR_OK);
  CK_SESSION_INFO si;
  // While the module is finalised, even a call on an old handle must answer
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  r.Rv("reinit/session-after-finalize", f->C_GetSessionInfo(h, &si), CKR_CRYPTOKI_NOT_INITIALIZED);
  r.Rv("reinit/initialize", f->C_Initialize(nullptr), CKR_OK);
  CK_ULONG n = 0;
  r.Rv("reinit/slot-list", f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  // A session from before C_Finalize must be invalid after re-initialising.
  r.Rv("reinit/old-session-invalid", f->C_GetSessionInfo(h, &si), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace p11harness
