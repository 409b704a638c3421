// The throw hook of throw_trace.h. Every throw goes through the C++ runtime's __cxa_throw; this
// definition in the program comes first in the symbol search, records the stack and hands over
// to the next one (the runtime's, or the address sanitizer's, which then calls the runtime's).
// The file includes no C++ header: a throw expression seen by the compiler declares __cxa_throw
// with a signature of its own, which this definition would conflict with.
#include <dlfcn.h>
#include <stdlib.h>

namespace trawlmate::utils::errors {

void RecordThrow(const void* object, const void* type);

extern const bool kThrowHookLinked;
const bool kThrowHookLinked = true;

}  // namespace trawlmate::utils::errors

extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  trawlmate::utils::errors::RecordThrow(object, type);
  if (next == nullptr) abort();
  next(object, type, destroy);
  __builtin_unreachable();
}
