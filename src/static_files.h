// The dashboard files compiled into the program (the tree under static_resource/, names such as
// "static_resource/assets/js/dash.js"); the table is generated at build time.
#pragma once

#include "utils/embed/embed.h"

namespace trawlmate::embed {
const Entry* StaticResource();
}  // namespace trawlmate::embed
