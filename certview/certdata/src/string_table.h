// The library's string table (English and Italian): weekday and month names and
// the words of the version and key-usage texts.
#pragma once
#include <string>

#include "vexa/platform/wintypes.h"

namespace vexa::certdata {

inline constexpr const char* kStringModule = "vexacertdata";

// Ids: 1-7 Sunday to Saturday, 8-19 January to December.
inline constexpr UINT kFirstWeekday = 1;
inline constexpr UINT kFirstMonth = 8;
inline constexpr UINT kVersionWord = 121;
inline constexpr UINT kNoneWord = 122;

// The text of id in the user's language ("" for an unknown id). Registers the
// table on first use.
std::string Text(UINT id);

}  // namespace vexa::certdata
