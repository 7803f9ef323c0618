#pragma once

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace halvo {

// Holds one reference to a GObject (or to an object behind a GObject interface such as
// GAsyncResult) and gives it back when it goes away, so that no early return or exception
// can leak a session, a message or a stream.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;

  // Takes over a reference the caller already owns (a "transfer full" return value).
  static GObjectPtr adopt(T* object) noexcept {
    GObjectPtr ptr;
    ptr.object_ = object;
    return ptr;
  }

  // Adds a reference of its own to an object it was only lent ("transfer none").
  static GObjectPtr ref(T* object) noexcept {
    if (object) g_object_ref(object);
    return adopt(object);
  }

  GObjectPtr(const GObjectPtr& other) noexcept : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() noexcept {
    if (auto* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

  T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

struct GErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Makes `context` the thread-default main context for one scope. GIO and libsoup deliver the
// callbacks of an asynchronous call on the context that was thread-default when the call began,
// so every call is started inside one of these to land on the executor's own loop.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace halvo
