// The user guide to task definitions (docs/definitions.md) against the registry: every ```json
// block of the guide is a whole definition that loads and passes the start-up check, the examples
// can be dropped into a definition folder beside either compiled-in set, and together they show
// every step kind the program has.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "global_var/settings.h"
#include "support/loaded_definitions.h"
#include "spider_engine/chrome_action/component/data_exact/data_exact.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/data_optimize.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_transfer/file_transfer.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/list_organize/list_organize.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"
#include "spider_engine/chrome_action/component/data_store/service.h"
#include "spider_engine/chrome_action/component/turn_page/turn_page.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"
#include "spider_engine/chrome_action/registry.h"
#include "support/definitions_guide.h"
#include "task_conf/task_conf.h"

namespace trawlmate::spider_engine::chrome_action {
namespace {

namespace comp = component;
namespace plugin = component::data_exact::plugin;

using testing::DefinitionsGuideExamples;
using testing::GuideExample;
using testing::kDefinitionsGuide;

// Step names by kind, as the definitions name them.
using Kinds = std::map<std::string, std::set<std::string>>;

void Add(Kinds& kinds, const std::string& kind, const Value& obj, const char* key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) kinds[kind].insert(it->get<std::string>());
}

// The nested parts of one field or list property.
void CollectField(const Value& field, Kinds& kinds) {
  if (!field.is_object()) return;
  if (auto it = field.find("optimizers"); it != field.end() && it->is_array()) {
    for (const Value& o : *it) Add(kinds, "optimizer", o, "optimizer");
  }
  if (auto it = field.find("value_checks"); it != field.end() && it->is_array()) {
    for (const Value& c : *it) Add(kinds, "value_check", c, "value_check");
  }
  if (auto it = field.find("file_download"); it != field.end() && it->is_object() && !it->empty()) {
    kinds["file_download"].insert("file_download");
    Add(kinds, "file_transfer", *it, "file_transfer");
  }
}

void Collect(const Value& def, Kinds& kinds) {
  if (auto it = def.find("user_actions"); it != def.end() && it->is_array()) {
    for (const Value& step : *it) {
      Add(kinds, "action", step, "action");
      Add(kinds, "exact", step, "exact");
      if (!step.is_object()) continue;
      CollectField(step, kinds);
      for (const char* list : {"properties", "fields"}) {
        if (auto p = step.find(list); p != step.end() && p->is_array()) {
          for (const Value& property : *p) CollectField(property, kinds);
        }
      }
      if (auto o = step.find("list_organize"); o != step.end())
        Add(kinds, "list_organize", *o, "type");
    }
  }
  if (auto it = def.find("turn_page"); it != def.end()) Add(kinds, "turn_page", *it, "type");
  if (auto it = def.find("data_store_conf"); it != def.end()) Add(kinds, "data_store", *it, "type");
}

TEST(DefinitionsGuide, EveryExampleLoadsAndPassesTheCheck) {
  std::vector<GuideExample> blocks = DefinitionsGuideExamples();
  ASSERT_FALSE(blocks.empty());

  std::map<std::string, std::string> files;
  std::map<int64_t, std::string> block_of;  // task id -> the block that defines it
  for (const GuideExample& b : blocks) {
    files[b.label] = b.text;
    auto conf = TaskConf::FromJson(b.text);
    ASSERT_FALSE(conf.err) << b.label << ": " << conf.err.message();
    auto [at, fresh] = block_of.emplace(conf.value.TaskId, b.label);
    EXPECT_TRUE(fresh) << "task_id " << conf.value.TaskId << " of " << b.label
                       << " is already used by " << at->second;
  }

  Error err = testing::LoadDefinitionFiles(files);
  ASSERT_FALSE(err) << err.message();
  // Every key the guide shows is one the program reads.
  EXPECT_EQ(CheckDefinitionsFrom(files).warnings, std::vector<std::string>{});
  for (const auto& [id, label] : block_of) {
    EXPECT_FALSE(testing::LoadedDefinitions()->Service(id).err) << label;
    // A parent's children are examples of the guide too, so each pair runs as shown.
    const TaskConf* conf = testing::LoadedDefinitions()->Conf(id);
    ASSERT_NE(conf, nullptr) << label;
    for (int64_t child : conf->SubTaskIds) {
      EXPECT_TRUE(block_of.count(child))
          << label << " names sub-task " << child << ", which the guide does not define";
    }
  }
}

// The guide tells operators to load the examples from a definition folder, where an id that the
// scene's compiled-in set already has stops the start.
TEST(DefinitionsGuide, ExampleIdsAreFreeInBothCompiledInSets) {
  std::set<int64_t> example_ids;
  for (const GuideExample& b : DefinitionsGuideExamples()) {
    auto conf = TaskConf::FromJson(b.text);
    ASSERT_FALSE(conf.err) << b.label;
    example_ids.insert(conf.value.TaskId);
  }
  const std::string scene = global_var::BizScene;
  for (const char* set : {"docker", "electron"}) {
    global_var::BizScene = set;
    auto files = task_conf::GetAllTaskContent();
    ASSERT_FALSE(files.err) << set << ": " << files.err.message();
    ASSERT_FALSE(files.value.empty()) << set;
    for (const auto& [path, bytes] : files.value) {
      auto conf = TaskConf::FromJson(bytes);
      ASSERT_FALSE(conf.err) << path;
      EXPECT_FALSE(example_ids.count(conf.value.TaskId))
          << "an example of the guide uses task_id " << conf.value.TaskId << ", as " << path
          << " does";
    }
  }
  global_var::BizScene = scene;
}

// Whether a family knows a name: its lookup makes a component for a known name (whether or not the
// empty configuration then passes that component's check) and none for an unknown one.
using Knows = std::function<bool(const std::string&)>;

template <typename Lookup>
Knows FamilyOf(Lookup lookup) {
  return [lookup](const std::string& name) {
    return lookup(name, Value::object(), int64_t{0}).value != nullptr;
  };
}

TEST(DefinitionsGuide, ExamplesShowEveryStepKind) {
  // The families keep their names in private tables, so the names are listed here; the lookups
  // below make sure each listed name is one the program has.
  struct Family {
    std::string kind;
    Knows knows;
    std::vector<std::string> names;
  };
  const std::vector<Family> families = {
      {"action",
       FamilyOf(comp::user_action::GetService),
       {"page_scale", "cookie", "navigate", "click", "input", "sleep", "wait_sel_visible",
        "wait_sel_not_visible", "scroll"}},
      {"exact",
       FamilyOf(comp::data_exact::GetService),
       {"field", "list", "list_to_row", "image_shot", "list_image_shot"}},
      {"optimizer",
       FamilyOf(plugin::data_optimize::GetService),
       {"add_prefix", "replace_str", "regex", "regex_sub_string", "converter", "short_magnet"}},
      {"value_check", FamilyOf(plugin::value_check::GetService), {"keyword"}},
      {"list_organize", FamilyOf(plugin::list_organize::GetService), {"row_to_column"}},
      {"turn_page",
       FamilyOf(comp::turn_page::GetService),
       {"single_page_turn", "static_page_get_next_url", "static_page_turn"}},
      {"data_store",
       FamilyOf(comp::data_store::GetService),
       {"store_as_mysql_table", "store_as_excel_table", "store_as_txt_table",
        "store_as_epub_table"}},
      {"file_transfer",
       [](const std::string& name) {
         return plugin::file_transfer::GetFileTransfer(name) != nullptr;
       },
       {"torrent_to_magnet"}},
  };

  Kinds shown;
  for (const GuideExample& b : DefinitionsGuideExamples()) {
    auto conf = TaskConf::FromJson(b.text);
    ASSERT_FALSE(conf.err) << b.label;
    Collect(Value::parse(b.text), shown);
  }

  for (const Family& f : families) {
    EXPECT_FALSE(f.knows("no_such_" + f.kind)) << f.kind;
    for (const std::string& name : f.names) {
      EXPECT_TRUE(f.knows(name)) << f.kind << " \"" << name << "\" is not a name the program has";
      EXPECT_TRUE(shown[f.kind].count(name))
          << f.kind << " \"" << name << "\" has no example in " << kDefinitionsGuide;
    }
  }
  // A file download is a part of a field rather than a family of named kinds.
  EXPECT_TRUE(shown.count("file_download"))
      << "no field of " << kDefinitionsGuide << " downloads a file";
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action
