// Stack traces of aborts taken where the exception was thrown. A trace taken inside the catch
// block shows only the catcher (the pool worker, the tab run); the frames of the thrower are gone
// by then. Every throw in the process (ours and the standard library's, such as the
// std::out_of_range of .at()) records its stack on the throwing thread; the catch places look
// the exception up there.
#pragma once

#include <string>

namespace trawlmate::utils::errors {

// For use inside a catch block: the stack at the throw of the exception being handled, one frame
// a line. When the throw was not seen (an exception handed over from another thread), the stack
// of the caller instead.
std::string CurrentExceptionStack();

}  // namespace trawlmate::utils::errors
