// A shared library loaded at run time: dlopen on Open, dlclose when the owner
// goes; the loader's error text kept for the caller's message.
#pragma once

#include <string>

namespace vexa {

class SharedLibrary {
 public:
  SharedLibrary() noexcept = default;
  SharedLibrary(SharedLibrary&& o) noexcept;
  SharedLibrary& operator=(SharedLibrary&& o) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { Close(); }

  // Loads path (RTLD_NOW | RTLD_LOCAL), closing what was held before. False on
  // failure, with Error() telling why.
  bool Open(const char* path);
  // The address of symbol name, nullptr (and Error() set) when absent or nothing
  // is loaded.
  void* Symbol(const char* name);
  // The symbol as a function pointer of type Fn.
  template <class Fn>
  Fn Function(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  bool IsOpen() const noexcept { return m_handle != nullptr; }
  // Unloads now (dlclose). Safe when nothing is loaded.
  void Close() noexcept;
  // The loader's text of the last failure ("" when none).
  const std::string& Error() const noexcept { return m_error; }

 private:
  void* m_handle = nullptr;
  std::string m_error;
};

}  // namespace vexa
