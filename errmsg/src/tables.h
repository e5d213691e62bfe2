// The texts of the error message manager, in English and Italian, and the codes
// they belong to.
#pragma once

#include <optional>
#include <span>

#include "vexa/platform/wintypes.h"

namespace vexa::errmsg {

// The string-table module name the texts are registered under.
inline constexpr const char* kStringModule = "vexaerr";

// String ids of the captions and of the 61xx text.
inline constexpr UINT kIdError = 1;
inline constexpr UINT kIdAttention = 2;
inline constexpr UINT kIdResponseBytes = 3;

// One text: its string id, the code it answers (a status word or a CKR value;
// 0 for the captions and the 61xx text) and its two languages.
struct TextRow {
  UINT id;
  unsigned long value;
  const char* english;
  const char* italian;
};

// The captions, the 61xx text and the fixed status words.
std::span<const TextRow> CardStatusRows() noexcept;
// The PKCS#11 return values.
std::span<const TextRow> Pkcs11Rows() noexcept;

// The string id of status word sw among the fixed ones; nullopt for any other.
std::optional<UINT> CardStatusId(unsigned long sw) noexcept;
// The string id of PKCS#11 value rv; nullopt for a value outside the table.
std::optional<UINT> Pkcs11Id(unsigned long rv) noexcept;

// Registers both tables with the platform's string tables once per process
// (again after a failed try). Throws std::bad_alloc when memory runs out.
void EnsureStringTable();

}  // namespace vexa::errmsg
