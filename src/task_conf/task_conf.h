// The compiled-in task definition sets. The scene picks the set: "docker" the full set in
// all_task_json, "electron" the book-export set in epub_task_json.
#pragma once

#include <map>
#include <string>

#include "utils/result/result.h"

namespace trawlmate::task_conf {

// Every file of the scene's set, keyed by its path below the definitions folder
// ("all_task_json/1.json") -> the file's bytes. Any other scene: "bizScene does not configed".
Result<std::map<std::string, std::string>> GetAllTaskContent();

}  // namespace trawlmate::task_conf
