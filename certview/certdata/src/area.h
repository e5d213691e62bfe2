// The process's working area: blocks that never move once made, so that every
// text placed in it stays where it is until the whole area is released. The
// area stops growing at CERTVIEW_AREA_LIMIT bytes.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "vexa/platform/thread_annotations.h"

namespace vexa::certdata {

class CAPABILITY("mutex") AreaLock {
 public:
  void lock() ACQUIRE() { m_mu.lock(); }
  void unlock() RELEASE() { m_mu.unlock(); }

 private:
  std::mutex m_mu;
};

class SCOPED_CAPABILITY AreaHold {
 public:
  explicit AreaHold(AreaLock& l) ACQUIRE(l) : m_l(l) { m_l.lock(); }
  AreaHold(const AreaHold&) = delete;
  AreaHold& operator=(const AreaHold&) = delete;
  ~AreaHold() RELEASE() { m_l.unlock(); }

 private:
  AreaLock& m_l;
};

class Area {
 public:
  explicit Area(size_t limit, size_t firstBlock = 64000) : m_limit(limit), m_firstBlock(firstBlock) {}

  AreaLock& Lock() RETURN_CAPABILITY(m_lock) { return m_lock; }

  // Creates the area (an existing one is kept); false when memory runs out.
  bool Open() EXCLUDES(m_lock);
  // Releases the area; false when there was none.
  bool Close() EXCLUDES(m_lock);

  // n bytes aligned to align, zeroed; nullptr when there is no area or the
  // limit would be passed.
  void* Take(size_t n, size_t align) REQUIRES(m_lock);
  // A copy of text with its NUL; nullptr as Take.
  char* Copy(std::string_view text) REQUIRES(m_lock);
  // Bytes in use by the area's blocks.
  size_t Size() const REQUIRES(m_lock) { return m_total; }

 private:
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0;
    size_t used = 0;
  };

  const size_t m_limit;
  const size_t m_firstBlock;
  AreaLock m_lock;  // guards m_open, m_blocks and m_total
  bool m_open GUARDED_BY(m_lock) = false;
  std::vector<Block> m_blocks GUARDED_BY(m_lock);
  size_t m_total GUARDED_BY(m_lock) = 0;
};

// The one area of the process.
Area& TheArea();

}  // namespace vexa::certdata
