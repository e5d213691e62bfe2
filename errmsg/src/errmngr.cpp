#include "vexa/errmsg/errmngr.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state.h"
#include "suppliers.h"
#include "vexa/platform/boundary.h"
#include "vexa/platform/no_destructor.h"

namespace {

// Every failure at the boundary answers FALSE.
constexpr vexa::LayerCodes<BOOL> kErrCodes{
    .module = "vexaerr", .notStarted = FALSE, .outOfMemory = FALSE, .otherException = FALSE};

using SupplierList = std::vector<std::shared_ptr<CErrorSupplier>>;

// The process-wide supplier list that every live manager shares.
struct SharedSuppliers {
  // Guards every member below. Never held while a supplier runs (suppliers
  // added by callers may do anything, ask a manager included): lookups copy
  // the list under it and ask the copy.
  std::mutex lock;
  std::size_t managers = 0;  // live managers
  SupplierList builtIns;     // the three built-in suppliers once built, in their order
  SupplierList added;        // suppliers added through AddErrorSupplier, in order
};

SharedSuppliers& Shared() {
  // Never destroyed: a manager that lives in another static object may still
  // go away after this library's globals.
  static vexa::NoDestructor<SharedSuppliers> shared;
  return *shared;
}

// Builds the built-in suppliers when they are missing (the first manager, or a
// later call after that manager ran out of memory). Called with the lock held.
void BuildBuiltInsLocked(SharedSuppliers& shared) {
  if (!shared.builtIns.empty()) return;
  SupplierList list;
  list.reserve(3);
  list.push_back(std::make_shared<vexa::errmsg::SystemMessageSupplier>());
  list.push_back(std::make_shared<vexa::errmsg::CardStatusSupplier>());
  list.push_back(std::make_shared<vexa::errmsg::Pkcs11Supplier>());
  shared.builtIns = std::move(list);
}

// The suppliers to ask, in order, while the caller's manager is alive.
SupplierList Snapshot() {
  SharedSuppliers& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);  // guards the lists and the count
  BuildBuiltInsLocked(shared);
  SupplierList list;
  list.reserve(shared.builtIns.size() + shared.added.size());
  list.insert(list.end(), shared.builtIns.begin(), shared.builtIns.end());
  list.insert(list.end(), shared.added.begin(), shared.added.end());
  return list;
}

// Length of the longest prefix of text that fits in capacity bytes with its
// terminator and does not end inside a UTF-8 character.
std::size_t CutLength(const std::string& text, std::size_t capacity) noexcept {
  if (text.size() < capacity) return text.size();
  std::size_t n = capacity - 1;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

CErrorSupplier::CErrorSupplier() = default;
CErrorSupplier::~CErrorSupplier() = default;

CErrorMngr::CErrorMngr() {
  try {
    SharedSuppliers& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);  // guards the lists and the count
    ++shared.managers;
    BuildBuiltInsLocked(shared);
  } catch (...) {
    // Out of memory: the manager has joined and the first lookup builds the
    // built-in suppliers.
  }
}

CErrorMngr::~CErrorMngr() {
  SupplierList releasedBuiltIns;
  SupplierList releasedAdded;
  SharedSuppliers& shared = Shared();
  {
    std::lock_guard<std::mutex> guard(shared.lock);  // guards the lists and the count
    if (shared.managers > 0) --shared.managers;
    if (shared.managers == 0) {
      // Moving the lists out allocates nothing; they are left empty.
      releasedBuiltIns = std::move(shared.builtIns);
      releasedAdded = std::move(shared.added);
      shared.builtIns.clear();
      shared.added.clear();
    }
  }
  // The suppliers are deleted here, outside the lock, added ones first (their
  // destructors may do anything, ask a manager included).
  releasedAdded.clear();
  releasedBuiltIns.clear();
}

BOOL CErrorMngr::AddErrorSupplier(CErrorSupplier* supplier) {
  std::unique_ptr<CErrorSupplier> owned(supplier);  // owned from here on, FALSE included
  return vexa::Boundary(kErrCodes, "CErrorMngr::AddErrorSupplier", [&]() -> BOOL {
    if (!owned) return FALSE;
    std::shared_ptr<CErrorSupplier> entry(std::move(owned));
    SharedSuppliers& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);  // guards the lists and the count
    shared.added.push_back(std::move(entry));
    return TRUE;
  });
}

BOOL CErrorMngr::GetErrorMessage(unsigned long code, CString* text) {
  return vexa::Boundary(kErrCodes, "CErrorMngr::GetErrorMessage", [&]() -> BOOL {
    if (text == nullptr) return FALSE;
    for (const auto& supplier : Snapshot()) {
      CString found;
      if (supplier->GetErrorMessage(code, &found)) {
        *text = std::move(found);
        return TRUE;
      }
    }
    return FALSE;
  });
}

BOOL CErrorMngr::GetErrorMessage(unsigned long code, char* buffer, std::size_t bufferSize) {
  return vexa::Boundary(kErrCodes, "CErrorMngr::GetErrorMessage", [&]() -> BOOL {
    if (buffer == nullptr || bufferSize == 0) return FALSE;
    CString text;
    if (!GetErrorMessage(code, &text)) return FALSE;
    const std::size_t n = CutLength(text, bufferSize);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return TRUE;
  });
}

BOOL CErrorMngr::GetErrorMessage(unsigned long code, char* buffer) {
  return GetErrorMessage(code, buffer, VEXA_ERROR_MESSAGE_MAX);
}

namespace vexa::errmsg {

SupplierListState CurrentSupplierListState() {
  SharedSuppliers& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);  // guards the lists and the count
  return {shared.managers, shared.builtIns.size(), shared.added.size()};
}

}  // namespace vexa::errmsg
