// `trawlmate check [folder]`: loads the compiled-in definition set of the server installation and
// the definition folder (the argument, else TRAWLMATE_TASK_DIR) through the checks of the start,
// without starting anything, and prints what they found on standard output: one "warning: " line
// per key that no component reads, then the numbered faults that would stop the start. The exit
// status is 0 when nothing would stop the start (warnings alone do not), else 1.
#pragma once

namespace trawlmate {

int RunCheck(int argc, char** argv);

}  // namespace trawlmate
