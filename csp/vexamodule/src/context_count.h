// The number of provider contexts open in all processes of the user together,
// in a named shared block every process that loads the provider maps. Each
// process adds only contexts it handed out and takes back only its own, also
// those still open when it unloads the provider.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::csp {

class ContextCount {
 public:
  static ContextCount& Get();
  // Maps the block of that name (at load). Without it the count is this
  // process's own.
  void Open(const std::string& name);
  // Takes back this process's contexts and unmaps the block (at unload).
  void Close();
  void Add();
  // Takes one back when this process has one counted.
  void Sub();
  // Contexts open in every process.
  std::uint32_t Total() const;
  // Contexts this process counted.
  std::uint32_t Own() const { return m_own; }

 private:
  std::uint32_t* m_shared = nullptr;  // in the mapped block; atomic access only
  std::uint32_t m_local = 0;          // used when there is no block
  std::uint32_t m_own = 0;            // under the provider lock
};

}  // namespace vexa::csp
