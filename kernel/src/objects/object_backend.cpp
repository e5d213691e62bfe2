#include "objects/object_backend.h"

#include <mutex>

namespace vexa::kernel::objects {

namespace {
// Guards s_backend only (a leaf).
std::mutex& BackendMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<ObjectBackend>& Backend() {
  static auto* b = new std::shared_ptr<ObjectBackend>();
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
