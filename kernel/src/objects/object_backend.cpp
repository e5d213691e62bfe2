#include "objects/object_backend.h"

#include <mutex>

#include "vexa/platform/no_destructor.h"

namespace vexa::kernel::objects {

namespace {
// Held in the library's own storage (not on the heap), so that unloading the
// engine leaves no block behind. Guards the installed backend only (a leaf).
std::mutex& BackendMu() {
  static vexa::NoDestructor<std::mutex> mu;
  return *mu;
}
std::shared_ptr<ObjectBackend>& Backend() {
  static vexa::NoDestructor<std::shared_ptr<ObjectBackend>> b;
  return *b;
}
}  // namespace

std::shared_ptr<ObjectBackend> GetObjectBackend() {
  std::lock_guard<std::mutex> lk(BackendMu());  // guards the installed backend
  return Backend();
}

void SetObjectBackend(std::shared_ptr<ObjectBackend> backend) {
  std::lock_guard<std::mutex> lk(BackendMu());  // guards the installed backend
  Backend() = std::move(backend);
}

}  // namespace vexa::kernel::objects
