// Shared helpers of the error message manager's tests.
#pragma once

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "vexa/errmsg/errmngr.h"

namespace vexa::errmsg::test {

// Sets the user's language for its lifetime (LC_ALL wins over the others) and
// puts the previous LC_ALL back. Not for threaded tests.
class ScopedLanguage {
 public:
  explicit ScopedLanguage(const char* lcAll) {
    if (const char* old = std::getenv("LC_ALL")) m_old = old;
    setenv("LC_ALL", lcAll, 1);
  }
  ~ScopedLanguage() {
    if (m_old)
      setenv("LC_ALL", m_old->c_str(), 1);
    else
      unsetenv("LC_ALL");
  }
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

 private:
  std::optional<std::string> m_old;
};

// A supplier that answers one code with one text, and counts the live
// instances so that a test sees when the list released it.
class FixedSupplier : public CErrorSupplier {
 public:
  static inline std::atomic<int> live{0};

  FixedSupplier(unsigned long code, std::string text) : m_code(code), m_text(std::move(text)) { ++live; }
  ~FixedSupplier() override { --live; }

  BOOL GetErrorMessage(unsigned long code, CString* text) override {
    if (code != m_code) return FALSE;
    *text = m_text;
    return TRUE;
  }

 private:
  unsigned long m_code;
  std::string m_text;
};

// The text a manager gives for code, or nullopt on FALSE (then the text must be
// untouched: checked here).
inline std::optional<std::string> Message(CErrorMngr& mngr, unsigned long code) {
  CString text = "untouched";
  if (!mngr.GetErrorMessage(code, &text)) {
    if (text != "untouched") return std::string("FALSE, but the text was changed to: ") + text;
    return std::nullopt;
  }
  return text;
}

}  // namespace vexa::errmsg::test
