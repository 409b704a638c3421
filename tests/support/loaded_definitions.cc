/*
 * Keeps one registry for the whole process, which both loaders replace through Keep while
 * returning just the error.
 */
#include "support/loaded_definitions.h"

#include <memory>
#include <utility>

namespace trawlmate::testing {

namespace chrome_action = spider_engine::chrome_action;

namespace {

chrome_action::RegistryPtr& Loaded() {
  static chrome_action::RegistryPtr loaded = std::make_shared<const chrome_action::Registry>();
  return loaded;
}

Error Keep(Result<chrome_action::RegistryPtr> r) {
  // A load that yields no registry installs an empty one, so the slot is never null and
  // definitions from an earlier load do not linger.
  Loaded() = r.value ? std::move(r.value) : std::make_shared<const chrome_action::Registry>();
  return r.err;
}

}  // namespace

Error LoadDefinitionFiles(const std::map<std::string, std::string>& files,
                          const std::map<std::string, std::string>& folder_files) {
  return Keep(chrome_action::NewRegistryFrom(files, folder_files));
}

Error LoadSceneDefinitions() { return Keep(chrome_action::NewRegistry()); }

const chrome_action::RegistryPtr& LoadedDefinitions() { return Loaded(); }

}  // namespace trawlmate::testing
