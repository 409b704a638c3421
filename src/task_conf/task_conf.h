// The task definition files: the compiled-in sets, of which the scene picks one ("docker" the
// full set in all_task_json, "electron" the book-export set in epub_task_json), and the files of
// an operator's folder.
#pragma once

#include <map>
#include <string>

#include "utils/result/result.h"

namespace trawlmate::task_conf {

// Every file of the scene's set, keyed by its path below the definitions folder
// ("all_task_json/1.json") -> the file's bytes. Any other scene: "bizScene does not configed".
Result<std::map<std::string, std::string>> GetAllTaskContent();

// Every "*.json" file directly in `dir`, keyed by its path (`dir` joined with the file name) ->
// the file's bytes. A folder that is missing or cannot be listed, or a file that cannot be read
// (a folder or a broken link under a ".json" name included), is an error naming it.
Result<std::map<std::string, std::string>> GetTaskDirContent(const std::string& dir);

}  // namespace trawlmate::task_conf
