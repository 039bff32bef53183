#pragma once
// Owning pointers for GLib objects: GObjectPtr<T> drops its one reference, GCharPtr frees a
// string that GLib handed over.
#include <glib-object.h>

#include <memory>

namespace pebblix::platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr)
      g_object_unref(p);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// Takes over a reference the caller owns (a "transfer full" result, or one from g_object_ref).
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A new reference to an object someone else owns.
template <class T> GObjectPtr<T> retain(T* p) {
  return GObjectPtr<T>(p != nullptr ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

} // namespace pebblix::platform
