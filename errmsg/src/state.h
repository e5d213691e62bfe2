// A look at the process-wide supplier list, for the tests.
#pragma once

#include <cstddef>

namespace vexa::errmsg {

struct SupplierListState {
  std::size_t managers;  // live managers
  std::size_t builtIns;  // built-in suppliers in the list
  std::size_t added;     // suppliers added through AddErrorSupplier
};

SupplierListState CurrentSupplierListState();

}  // namespace vexa::errmsg
