/*
 * Reports whether an X display accepts a connection, loading libxcb at run time so the program
 * needs no link-time dependency on it. A missing library or function counts as no display.
 */
#include "vexa/platform/x_display.h"

#include <dlfcn.h>

namespace vexa {

bool XDisplayAnswers(const char* display) noexcept {
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool ok = false;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
    void* c = connect(display, nullptr);
    ok = c != nullptr && hasError(c) == 0;
    // Any non-null connection is disconnected, including one in an error state, before the library
    // is unloaded.
    if (c != nullptr) disconnect(c);
  }
  ::dlclose(xcb);
  return ok;
}

}  // namespace vexa
