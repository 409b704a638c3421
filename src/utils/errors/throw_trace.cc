#include "utils/errors/throw_trace.h"

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <sstream>
#include <typeinfo>

#include <boost/stacktrace.hpp>

namespace trawlmate::utils::errors {

namespace {

using FramePtr = boost::stacktrace::frame::native_frame_ptr_t;

// The last throws of one thread: a catch place handles the newest exception or one of the few
// before it (a handler that threw and caught again), never an old one.
constexpr size_t kFrames = 64;
constexpr size_t kKept = 8;

struct Thrown {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  size_t frames = 0;
  FramePtr at[kFrames];
};

struct Recent {
  Thrown entries[kKept];
  size_t next = 0;
};

thread_local Recent t_recent;

// The thrown object of the exception being handled: libstdc++'s exception_ptr is a pointer to it.
const void* CurrentObject() {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  std::exception_ptr p = std::current_exception();
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

}  // namespace

// Defined with the throw hook (throw_hook.cc); naming it here links the hook in wherever aborts
// are described.
extern const bool kThrowHookLinked;

// Called by the throw hook only.
[[gnu::noinline]] void RecordThrow(const void* object, const void* type) {
  Thrown& t = t_recent.entries[t_recent.next++ % kKept];
  t.object = object;
  t.type = static_cast<const std::type_info*>(type);
  // Skips this function and the hook, so the first frame is the thrower; the count includes the
  // closing null frame.
  t.frames = boost::stacktrace::safe_dump_to(2, t.at, sizeof t.at);
  // Each frame is a return address; one byte back is the call itself, which names the caller
  // even when the call is its last instruction (a throw is such a call).
  for (size_t i = 0; i + 1 < t.frames; ++i) {
    if (t.at[i] != nullptr) t.at[i] = static_cast<const char*>(t.at[i]) - 1;
  }
}

std::string CurrentExceptionStack() {
  const void* object = CurrentObject();
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::ostringstream trace;
  if (kThrowHookLinked && object != nullptr && type != nullptr) {
    // Newest first; the type guards against an old entry at an address used again.
    for (size_t i = 1; i <= kKept; ++i) {
      const Thrown& t = t_recent.entries[(t_recent.next - i) % kKept];
      if (t.object != object || t.type == nullptr || *t.type != *type || t.frames == 0) continue;
      trace << boost::stacktrace::stacktrace::from_dump(t.at, t.frames * sizeof(FramePtr));
      return trace.str();
    }
  }
  trace << boost::stacktrace::stacktrace();
  return trace.str();
}

}  // namespace trawlmate::utils::errors
