// Shared set-up of the browser tests: a subreaper process (so every browser helper is ours to
// reap), a private folder for temporary profiles, the shortened time scale, and checks that no
// browser process or profile of the test is left.
#pragma once

#include <memory>
#include <string>

#include "spider_engine/browser/browser.h"
#include "support/fixture_site.h"

namespace trawlmate::testing {

// The TMPDIR of this test process (profiles are made below it).
const std::string& TestTmpDir();
// Processes carrying this process's browser mark, and our zombie children.
int LiveBrowserProcesses();
int ZombieChildren();
// Profile folders left in TestTmpDir().
int LeftoverProfiles();
// Expects none of the three: no browser process, zombie child or profile of the test left.
void ExpectNoBrowserLeft();

}  // namespace trawlmate::testing
