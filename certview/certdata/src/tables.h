// The library's three tables of display names, looked up by the whole dotted
// OID text. Each returns nullptr for an OID that is not listed.
#pragma once
#include <cstddef>

namespace vexa::certdata {

const char* AttributeTypeName(const char* oid) noexcept;
const char* ExtensionName(const char* oid) noexcept;
// The first row of the algorithm table that matches.
const char* AlgorithmName(const char* oid) noexcept;

size_t AttributeTypeCount() noexcept;
size_t ExtensionCount() noexcept;
size_t AlgorithmCount() noexcept;

}  // namespace vexa::certdata
