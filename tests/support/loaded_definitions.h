// The definitions a test loaded last: its own registry, made with the registry's loaders and kept
// here for the checks and runs that follow, so no test reaches into the service's definitions.
#pragma once

#include <map>
#include <string>

#include "spider_engine/chrome_action/registry.h"
#include "utils/result/result.h"

namespace trawlmate::testing {

// Loads the given files (and folder files) as the registry does; the faults, if any. What
// passed is kept either way.
Error LoadDefinitionFiles(const std::map<std::string, std::string>& files,
                          const std::map<std::string, std::string>& folder_files = {});
// Loads the scene's compiled-in set and the definition folder, as the service's start does.
Error LoadSceneDefinitions();
// The registry loaded last (empty before the first load, and after a load that read nothing).
const spider_engine::chrome_action::RegistryPtr& LoadedDefinitions();

}  // namespace trawlmate::testing
