// The task registry: decoding and checking definition sets, the numbered fault message, the
// questions the action service answers about a definition, and the engine start-up.
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/loaded_definitions.h"

#include "global_var/settings.h"
#include "spider_engine/chrome_action/impl/service_impl.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/init.h"
#include "utils/file_path/file_path.h"

namespace trawlmate::spider_engine::chrome_action {
namespace {

using Files = std::map<std::string, std::string>;

// The smallest definition that loads without a fault: an id and a url, with no steps, page turning
// or store.
constexpr const char* kPlain = R"j({"task_id": 1, "url": "http://127.0.0.1/$biz_id"})j";

TEST(Registry, UndecodableFilesAreAllNamedAndNothingRegisters) {
  // A map keyed by path, so the entries are ordered by file name, the order in which the two bad
  // files are expected in the message. One is cut-off JSON, the other is valid JSON with a wrong
  // type, and both count as undecodable.
  Files files = {
      {"set/1.json", kPlain},
      {"set/2.json", "{\"task_id\": 2, "},
      {"set/3.json", R"j({"task_id": "three", "url": "http://127.0.0.1/"})j"},
  };
  // Loading returns the error and leaves its result behind LoadedDefinitions(), which the checks
  // below read. Each load starts a new result, so a case sees only its own files.
  Error err = testing::LoadDefinitionFiles(files);
  ASSERT_TRUE(err);
  const std::string& m = err.message();
  // rfind with start position 0 can match only at the beginning, so this tests a prefix.
  EXPECT_EQ(m.rfind("filePath:[set/2.json] json unmarshal error:[", 0), 0u) << m;
  EXPECT_NE(m.find("]\nfilePath:[set/3.json] json unmarshal error:["), std::string::npos) << m;
  EXPECT_EQ(m.back(), '\n');
  EXPECT_EQ(m.find("set/1.json"), std::string::npos) << m;
  // The decodable definition is kept, but no service is built.
  EXPECT_EQ(testing::LoadedDefinitions()->Confs().size(), 1u);
  EXPECT_TRUE(testing::LoadedDefinitions()->Services().empty());
  // Definition 1 is sound and still has no service, since one undecodable file keeps the whole set
  // from being registered.
  EXPECT_EQ(testing::LoadedDefinitions()->Service(1).err.message(), "chromeActionService not exist, taskId:[1]");
}

TEST(Registry, EveryFaultOfEveryDefinitionIsNumberedInCheckOrder) {
  // Definition 5 carries one fault in each kind of section, so the message shows the check order:
  // url, steps in their listed order, page turning, store. The last step, an empty object, names
  // neither an action nor an extraction and adds no fault.
  Files files = {
      {"a.json", R"j({"task_id": 5, "url": "",
          "user_actions": [{"action": "click"}, {"action": "hover"}, {"exact": "nope"}, {}],
          "turn_page": {"type": "page_flip"},
          "data_store_conf": {"type": "store_as_csv"}})j"},
      {"b.json", R"j({"task_id": 6, "url": "http://127.0.0.1/", "turn_page": {"type": "static_page_get_next_url"}})j"},
      {"c.json", R"j({"task_id": 7, "url": "http://127.0.0.1/$biz_id",
          "user_actions": [{"action": "sleep", "sleep_time": 1}]})j"},
  };
  Error err = testing::LoadDefinitionFiles(files);
  // Each line starts with the fault's number, which begins again at 1 for every definition, and a
  // blank line closes each definition's block. Definition 7 is sound and does not appear.
  EXPECT_EQ(err.message(),
            "第1个异常: filePath:[a.json] taskId:[5] [navigate.DecodeAndCheckConf] CheckConf false, Url:[]\n"
            "第2个异常: filePath:[a.json] taskId:[5] [click.DecodeAndCheckConf] CheckConf false, SelKey:[]\n"
            "第3个异常: filePath:[a.json] taskId:[5] user_action.GetService error, actionTag:[hover] not configed\n"
            "第4个异常: filePath:[a.json] taskId:[5] data_exact.GetService error, dataExactTag:[nope] not configed\n"
            "第5个异常: filePath:[a.json] taskId:[5] turn_page.GetService error, turnPageTag:[page_flip] not configed\n"
            "第6个异常: filePath:[a.json] taskId:[5] data_store.GetService error, dataStoreTag:[store_as_csv] not configed\n"
            "\n"
            "第1个异常: filePath:[b.json] taskId:[6] StaticPageGetNextUrl GetNextPageUrlJs is empty\n"
            "\n");
  // Only the sound definition gets a service; the store tag is kept even for a failed store.
  EXPECT_EQ(testing::LoadedDefinitions()->Services().size(), 1u);
  // Unlike an undecodable file, a fault found by the checks costs only its own definition the
  // service, although the load as a whole still returns an error.
  EXPECT_TRUE(testing::LoadedDefinitions()->Service(7).value);
  ASSERT_NE(testing::LoadedDefinitions()->Conf(5), nullptr);
  EXPECT_EQ(testing::LoadedDefinitions()->Conf(5)->DataStoreTag, std::optional<std::string>("store_as_csv"));
}

// A key that no component reads is ignored, but named: its file, task id, path in the
// definition and the nearest key that was read there.
TEST(Registry, UnknownKeysAreNamedWithTheNearestKnownKey) {
  // Each case places one misspelt or foreign key at a different depth. The expected path uses
  // zero-based indexes, and the suggestion comes from the keys read at that same place: typo in
  // turn_page leads to type, while notes at the top level is too far from everything to get one.
  struct Case {
    std::string definition;  // the body of task 1 after its url
    std::string path;        // of the unknown key
    std::string nearest;     // empty: nothing near enough to suggest
  } cases[] = {
      {R"("user_action": [])", "user_action", "user_actions"},
      {R"("notes": "kept for later")", "notes", ""},
      {R"("cookies": [{"name": "a", "value": "b", "domian": "x"}])", "cookies[0].domian", "domain"},
      {R"("user_actions": [{"action": "sleep", "sleep_time": 1}, {"exac": "field"}])",
       "user_actions[1].exac", "exact"},
      {R"("user_actions": [{"exact": "field", "field_name": "a", "sel_key": "'x'", "chek_key": "true"}])",
       "user_actions[0].chek_key", "check_key"},
      {R"("user_actions": [{"exact": "field", "field_name": "a", "sel_key": "'x'", "optimiser": []}])",
       "user_actions[0].optimiser", "optimizers"},
      {R"("user_actions": [{"exact": "field", "field_name": "a", "sel_key": "'x'",
           "optimizers": [{"optimizer": "replace_str", "old_str": ",", "new_sr": ""}]}])",
       "user_actions[0].optimizers[0].new_sr", "new_str"},
      {R"("user_actions": [{"exact": "field", "field_name": "a", "sel_key": "'x'",
           "sub_task": {"task_id": 1, "limit_nmu": 2}}])",
       "user_actions[0].sub_task.limit_nmu", "limit_num"},
      {R"("user_actions": [{"exact": "list_to_row", "table_name": "t", "length_key": "1",
           "fields": [{"field_name": "a", "sel_key": "'x'", "check_kye": "true"}]}])",
       "user_actions[0].fields[0].check_kye", "check_key"},
      {R"("turn_page": {"type": "static_page_get_next_url", "get_next_page_url_js": "''", "typo": 1})",
       "turn_page.typo", "type"},
      {R"("data_store_conf": {"type": "store_as_excel_table",
           "tables": [{"table_name": "t", "uniq_feild": "a", "create_fields": ["a"]}]})",
       "data_store_conf.tables[0].uniq_feild", "uniq_field"},
  };
  for (const Case& c : cases) {
    std::string json = R"({"task_id": 1, "url": "http://127.0.0.1/$biz_id", )" + c.definition + "}";
    // This check hands back errors and warnings directly. An unknown key must turn up among the
    // warnings and leave the error empty, so a definition with a spelling slip still loads.
    DefinitionCheck found = CheckDefinitionsFrom({{"set/c.json", json}});
    EXPECT_FALSE(found.err) << found.err.message();
    std::string want = "filePath:[set/c.json] taskId:[1] key:[" + c.path +
                       "] is not a known key and is ignored";
    if (!c.nearest.empty()) want += "; did you mean `" + c.nearest + "`?";
    std::vector<std::string> unknown;
    for (const std::string& w : found.warnings) {
      // The snippets can draw other warnings as well. In the last case, for example, column a is
      // stored but no step writes it. Only the unknown-key warnings are compared, and exactly one
      // is expected.
      if (w.find("] key:[") != std::string::npos) unknown.push_back(w);
    }
    EXPECT_EQ(unknown, std::vector<std::string>{want}) << json;
  }
}

// What definitions say of each other: a child that does not exist, a stored column nothing
// writes (the ancestors' values travel down, so theirs count), a definition the catalogue cannot
// show. A step's type error names its place in the definition.
TEST(Registry, WarningsAcrossDefinitions) {
  // The doubled braces are fmt's escape for literal ones. The rest argument is inserted as it is,
  // so braces inside it need no escaping.
  auto def = [](int id, const std::string& rest) {
    return fmt::format(R"({{"task_id": {}, "url": "http://127.0.0.1/$biz_id"{}}})", id, rest);
  };
  // The same step template is filled with table, field and an optional tail such as a sub_task. It
  // is a run-time string, so each use needs fmt::runtime to get past fmt's compile-time format
  // check.
  const std::string field = R"({{"exact": "field", "table_name": "{}", "field_name": "{}",
                                "sel_key": "'x'"{}}})";
  // Definition 1 writes name and leads to 2, which itself writes only age. Storing name in 2 is
  // therefore fine, as the parent's value travels down, and nobody_writes is the one column left
  // without a writer. Definition 3 is reached from itself alone.
  DefinitionCheck found = CheckDefinitionsFrom({
      {"1.json", def(1, ", \"user_actions\": [" +
                            fmt::format(fmt::runtime(field), "t", "name", R"(, "sub_task": {"task_id": 2})") + "," +
                            fmt::format(fmt::runtime(field), "t", "ghost", R"(, "sub_task": {"task_id": 99})") +
                            "]")},
      {"2.json", def(2, ", \"user_actions\": [" + fmt::format(fmt::runtime(field), "t", "age", "") + R"(],
          "data_store_conf": {"type": "store_as_mysql_table", "tables": [{"table_name": "t",
            "uniq_field": "name", "create_fields": ["name", "age", "nobody_writes"]}]})")},
      {"3.json", def(3, ", \"user_actions\": [" +
                            fmt::format(fmt::runtime(field), "f", "name", R"(, "sub_task": {"task_id": 3})") + "]")},
  });
  EXPECT_FALSE(found.err) << found.err.message();
  // The whole list is compared, so these three and no others may appear, in file order. Definition
  // 2 is a sub-task too but can be reached from 1, so it draws no catalogue warning.
  EXPECT_EQ(found.warnings,
            (std::vector<std::string>{
                "filePath:[1.json] taskId:[1] sub_task task_id:[99] names no definition: its "
                "children cannot be made",
                "filePath:[2.json] taskId:[2] data_store_conf.tables[0].create_fields:[nobody_writes] "
                "is written by no extraction step of this definition or of a definition it is a "
                "child of, in table [t]",
                "filePath:[3.json] taskId:[3] is listed nowhere in the catalogue (/all_tasks), so the "
                "dashboard cannot start it: every definition leading to it is itself a sub_task (it "
                "names itself as one); the API starts it"}));

  DefinitionCheck typed = CheckDefinitionsFrom(
      {{"4.json", def(4, R"(, "user_actions": [{"action": "sleep", "sleep_time": 1},
                                               {"action": "click", "sel_key": 5}])")}});
  // The wrong type sits in the second step, hence index 1. This one is an error and not a warning.
  EXPECT_NE(typed.err.message().find("'user_actions[1].sel_key' expected type 'string'"),
            std::string::npos)
      << typed.err.message();
}

// The shipped sets read every key they hold.
TEST(Registry, ShippedSetsHaveNoUnknownKeys) {
  // The scene is a process-wide global that later tests read as well, so it is put back at the
  // end. The loop uses EXPECT, which carries on after a failure, so the last line is still
  // reached.
  std::string saved = global_var::BizScene;
  for (const char* scene : {"docker", "electron"}) {
    global_var::BizScene = scene;
    DefinitionCheck found = CheckDefinitions("");
    EXPECT_FALSE(found.err) << scene << found.err.message();
    // The list must be entirely empty, so the shipped sets may not cause warnings across
    // definitions either, such as a missing child or a column without a writer.
    EXPECT_EQ(found.warnings, std::vector<std::string>{}) << scene;
  }
  global_var::BizScene = saved;
}

// A value rule without "sel_key" would never read anything: it stops the start.
TEST(Registry, ValueRuleWithoutSelKeyIsAFault) {
  // A misspelt key, a missing key and an empty string all end the same way, with SelKey empty. In
  // the first case sel_kye is ignored as unknown, which leaves nothing to read. For rules in a
  // list the fault gives the zero-based position, so the second field is fields[1].
  struct Case {
    std::string step;
    std::string fault;
  } cases[] = {
      {R"({"exact": "field", "field_name": "pt", "sel_kye": "'x'", "table_name": "t"})",
       "[FieldExactConf.DecodeAndCheckConf] CheckConf false, SelKey:[], fieldName:[pt]"},
      {R"({"exact": "list_to_row", "table_name": "t", "length_key": "1",
           "fields": [{"field_name": "a", "sel_key": "'x'"}, {"field_name": "b"}]})",
       "[ListToRowExactConf.DecodeAndCheckConf] CheckConf false, fields[1] SelKey:[], fieldName:[b]"},
      {R"({"exact": "list", "table_name": "t", "length_key": "1", "module_name": "m",
           "properties": [{"field_name": "c", "sel_key": ""}]})",
       "[ListExactConf.DecodeAndCheckConf] CheckConf false, properties[0] SelKey:[], fieldName:[c]"},
  };
  for (const Case& c : cases) {
    std::string json =
        R"({"task_id": 4, "url": "http://127.0.0.1/$biz_id", "user_actions": [)" + c.step + "]}";
    Error err = testing::LoadDefinitionFiles({{"d/s.json", json}});
    // The full text is compared, including the blank line that ends the definition's block. With
    // its only definition at fault, the set has no services.
    EXPECT_EQ(err.message(), "第1个异常: filePath:[d/s.json] taskId:[4] " + c.fault + "\n\n");
    EXPECT_TRUE(testing::LoadedDefinitions()->Services().empty());
  }
}

TEST(Registry, DefinitionWithoutStepsAnswersTheEngine) {
  // Four definitions with different task types and page-turning components, all of which must
  // load. Type 7 matches neither the normal nor the page kind, and this is no fault: both
  // questions are simply answered with false.
  Files files = {
      {"x/1.json", kPlain},
      {"x/2.json", R"j({"task_id": 2, "task_type": 2, "biz_id": "http://127.0.0.1/b/", "describe": "d",
          "url": "$biz_id", "turn_page": {"type": "static_page_get_next_url", "get_next_page_url_js": "''"}})j"},
      {"x/3.json", R"j({"task_id": 3, "task_type": 1, "url": "http://127.0.0.1/",
          "turn_page": {"type": "single_page_turn", "check_and_turn_target_page_js": "true"}})j"},
      {"x/4.json", R"j({"task_id": 4, "task_type": 7, "url": "http://127.0.0.1/",
          "turn_page": {"type": "static_page_turn", "check_has_target_js": "true", "click": "document.body"}})j"},
  };
  ASSERT_FALSE(testing::LoadDefinitionFiles(files)) << "load";
  // The expected answers for one id. A static_page_turn definition, id 4, is neither dynamic nor
  // able to give a next url, so page turning being configured does not imply either of the last
  // two.
  struct Want {
    int64_t id;
    bool normal, page, dynamic, next_url;
  };
  for (const Want& w : {Want{1, true, false, false, false}, Want{2, false, true, false, true},
                        Want{3, false, true, true, false}, Want{4, false, false, false, false}}) {
    auto s = testing::LoadedDefinitions()->Service(w.id);
    ASSERT_TRUE(s.value) << s.err.message();
    EXPECT_EQ(s.value->IsNormalTask(), w.normal) << w.id;
    EXPECT_EQ(s.value->IsPageTask(), w.page) << w.id;
    EXPECT_EQ(s.value->HasConfigCheckAndTurnForDynamicPage(), w.dynamic) << w.id;
    EXPECT_EQ(s.value->HasConfigGetNextUrlForStaticPage(), w.next_url) << w.id;
    // Without a store section there is no map at all, which differs from an empty one.
    EXPECT_FALSE(s.value->GetTableUniqField().has_value());
  }
  auto s2 = testing::LoadedDefinitions()->Service(2).value;
  // The biz id of the definition itself, while the context map built below takes the page's own
  // biz id, "p", from the argument.
  EXPECT_EQ(s2->GetOriginalBizId(), "http://127.0.0.1/b/");
  EXPECT_EQ(s2->GetTaskDescribe(), "d");
  EXPECT_EQ(s2->GetTaskType(), 2);
  auto ctx = s2->GetContextMap("p", 3);
  EXPECT_EQ(utils::context_map::GetBizId(ctx), "p");
  EXPECT_EQ(utils::context_map::GetDepth(ctx), 3);
  EXPECT_EQ(utils::context_map::GetTaskId(ctx), 2);

  component::data_store::MultiRow rows;
  // No store was configured, so storing comes back as an error value that the caller has to look
  // at; it does not crash.
  auto stored = s2->DataStore(rows, {1}, nullptr);
  EXPECT_EQ(stored.err.message(), "[DataStore] dataStoreHandler is nil");
}

TEST(Registry, StoreRuleGivesTheUniqueFields) {
  Files files = {{"s.json", R"j({"task_id": 9, "url": "http://127.0.0.1/",
      "data_store_conf": {"type": "store_as_mysql_table", "tables": [
        {"table_name": "t", "uniq_field": "u", "create_fields": ["u"], "update_fields": []}]}})j"}};
  ASSERT_FALSE(testing::LoadDefinitionFiles(files));
  auto s = testing::LoadedDefinitions()->Service(9).value;
  ASSERT_TRUE(s->GetTableUniqField().has_value());
  // The map goes from table name to unique field, one entry per table rule.
  EXPECT_EQ(s->GetTableUniqField()->at("t"), "u");
  EXPECT_EQ(testing::LoadedDefinitions()->Conf(9)->DataStoreTag, std::optional<std::string>("store_as_mysql_table"));
}

TEST(Registry, ErrorsThatAreNeverRetried) {
  // Four failures end the matter: an abort, status 404, a terminating value check and a malformed
  // url. Status 500, deadline, cancellation, load timeout and errors without a kind may be tried
  // again. Note that not every HTTP status is final: 404 is and 500 is not.
  struct Case {
    Error err;
    bool not_retried;
  };
  const Case cases[] = {
      {Error::Of(ErrorKind::kAbort, "[ChromeRun] recovered from panic: boom\n#0 f"), true},
      {Error::HttpStatus(404, "navigate_error:[404], url:[http://x/]"), true},
      {Error::Of(ErrorKind::kValueCheckTerminate, "[value_check:terminate] keyword:[login]"), true},
      {Error::Of(ErrorKind::kMalformed, "navigate_error:[invalid url], url:[]"), true},
      {Error::HttpStatus(500, "navigate_error:[500], url:[http://x/]"), false},
      {Error::Of(ErrorKind::kDeadline, "context deadline exceeded"), false},
      {Error::Of(ErrorKind::kCancelled, "context canceled"), false},
      {Error::Of(ErrorKind::kLoadTimeout, "navigate_error:[timeout], url:[http://x/]"), false},
      {Error::Msg("page not ready"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(impl::IsNotRetried(c.err), c.not_retried) << c.err.message();
  }
}

TEST(Registry, TheRetryDecisionFollowsTheKindNotTheWording) {
  // Reworded errors keep their decision; a text that merely looks like one decides nothing.
  EXPECT_TRUE(impl::IsNotRetried(Error::Of(ErrorKind::kAbort, "the run broke down")));
  EXPECT_TRUE(impl::IsNotRetried(Error::HttpStatus(404, "not found")));
  EXPECT_TRUE(impl::IsNotRetried(Error::Of(ErrorKind::kValueCheckTerminate, "stop")));
  // Msg attaches no kind, so the familiar wording changes nothing. The same holds for the 500
  // below, whose text mentions 404 while its status decides.
  EXPECT_FALSE(impl::IsNotRetried(Error::Msg("[ChromeRun] recovered from panic: boom")));
  EXPECT_FALSE(impl::IsNotRetried(Error::Msg("navigate_error:[404], url:[http://x/]")));
  EXPECT_FALSE(impl::IsNotRetried(Error::Msg("[value_check:terminate] keyword:[login]")));
  EXPECT_FALSE(impl::IsNotRetried(Error::HttpStatus(500, "navigate_error:[404]")));
  // Re-worded with a prefix, or joined with others, the failure keeps its kind.
  Error wrapped = Error::HttpStatus(404, "navigate_error:[404], url:[http://x/]")
                      .Rewrap("[navigate] navigate_error:[404], url:[http://x/]");
  EXPECT_TRUE(impl::IsNotRetried(wrapped));
  // The abort stands second in the join, so the decision has to take in every joined error and not
  // just the first.
  EXPECT_TRUE(impl::IsNotRetried(
      JoinErrors({Error::Msg("first"), Error::Of(ErrorKind::kAbort, "second")})));
}

TEST(Registry, SubTaskIdsSortedAndUnknownSubTaskLoads) {
  auto field = [](int id, const char* name) {
    // The placeholders take the name first and then the id, the reverse of the lambda's
    // parameters. Doubled braces come out as single ones.
    return fmt::format(R"j({{"exact": "field", "field_name": "{}", "sel_key": "'x'", "table_name": "t",
        "sub_task": {{"task_id": {}}}}})j", name, id);
  };
  Files files = {{"p.json", fmt::format(R"j({{"task_id": 8, "url": "http://127.0.0.1/",
      "user_actions": [{}, {}, {}]}})j", field(53, "a"), field(9, "b"), field(53, "c"))}};
  // Neither child, 9 nor 53, has a definition here. Loading succeeds all the same, and the gap
  // shows only when service 53 is asked for.
  Error err = testing::LoadDefinitionFiles(files);
  ASSERT_FALSE(err) << err.message();
  // Two steps name 53, and both entries are kept after sorting.
  EXPECT_EQ(testing::LoadedDefinitions()->Conf(8)->SubTaskIds, (std::vector<int64_t>{9, 53, 53}));
  EXPECT_EQ(testing::LoadedDefinitions()->Service(53).err.message(), "chromeActionService not exist, taskId:[53]");
}

TEST(Registry, ShippedSetsLoadInBothScenes) {
  std::string saved = global_var::BizScene;
  global_var::BizScene = "electron";
  // Loads whatever set the current scene selects, so BizScene must be set before the call.
  Error err = testing::LoadSceneDefinitions();
  EXPECT_FALSE(err) << err.message();
  std::set<int64_t> ids;
  for (const auto& [id, s] : testing::LoadedDefinitions()->Services()) ids.insert(id);
  // The ids are spelt out, so adding a definition to this scene or removing one means changing
  // this set, just as the count of 23 below has to follow the docker scene.
  EXPECT_EQ(ids, (std::set<int64_t>{41, 42, 61, 62, 71, 72, 81, 82}));
  EXPECT_EQ(testing::LoadedDefinitions()->Service(1).err.message(), "chromeActionService not exist, taskId:[1]");

  global_var::BizScene = "docker";
  err = testing::LoadSceneDefinitions();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(testing::LoadedDefinitions()->Services().size(), 23u);
  EXPECT_EQ(testing::LoadedDefinitions()->Conf(52)->SubTaskIds, (std::vector<int64_t>{53}));
  // Picks one shipped definition whose pages are turned in the open tab, to show that its
  // page-turning component is still set up from the compiled-in file.
  EXPECT_TRUE(testing::LoadedDefinitions()->Service(31).value->HasConfigCheckAndTurnForDynamicPage());
  global_var::BizScene = saved;
}

TEST(Registry, DefinitionFolderLoadsBesideTheCompiledInSet) {
  testing::TempDir tmp;
  std::filesystem::path dir(tmp.path());
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before anything is loaded.
  std::ofstream(dir / "901.json") << R"j({"task_id": 901, "url": "http://127.0.0.1/$biz_id"})j";
  std::ofstream(dir / "notes.txt") << "not a definition";
  std::filesystem::create_directory(dir / "nested");
  // Broken on purpose: if the load went into subfolders, this file would make it fail instead of
  // being passed over.
  std::ofstream(dir / "nested" / "902.json") << "{ not even json";
  std::string saved_scene = global_var::BizScene, saved_dir = global_var::TaskDir;
  global_var::BizScene = "docker";
  global_var::TaskDir = dir.string();
  Error err = testing::LoadSceneDefinitions();
  EXPECT_FALSE(err) << err.message();
  // The 23 compiled-in docker definitions plus 901; notes.txt is skipped because of its extension.
  EXPECT_EQ(testing::LoadedDefinitions()->Services().size(), 24u);
  ASSERT_NE(testing::LoadedDefinitions()->Conf(901), nullptr);
  EXPECT_EQ(testing::LoadedDefinitions()->Conf(901)->Url, "http://127.0.0.1/$biz_id");
  EXPECT_EQ(testing::LoadedDefinitions()->Conf(902), nullptr);  // only the folder's own files count

  // A folder file that defines a compiled-in id again, or another folder file's id, is a fault
  // naming both files; the compiled-in set alone keeps its later-file-wins rule.
  std::ofstream(dir / "again.json") << R"j({"task_id": 1, "url": "http://127.0.0.1/"})j";
  std::ofstream(dir / "copy.json") << R"j({"task_id": 901, "url": "http://127.0.0.1/"})j";
  err = testing::LoadSceneDefinitions();
  const std::string f = dir.string() + "/";
  // Both clashes are listed, one per line, and not only the first. Within a line the earlier
  // definition comes first: the compiled-in file before the folder's, and 901.json before
  // copy.json.
  EXPECT_EQ(err.message(),
            "taskId:[1] is defined twice: filePath:[all_task_json/1.json] and filePath:[" + f +
                "again.json]\n" + "taskId:[901] is defined twice: filePath:[" + f +
                "901.json] and filePath:[" + f + "copy.json]\n");
  // A double id leaves nothing registered, not even the compiled-in definitions that have no part
  // in the clash.
  EXPECT_TRUE(testing::LoadedDefinitions()->Services().empty());

  // A definition of the folder goes through the same check and numbered message.
  std::filesystem::remove(dir / "again.json");
  // Opening the stream empties the existing file first, so copy.json now defines 903 and no longer
  // clashes with 901.json.
  std::ofstream(dir / "copy.json") << R"j({"task_id": 903, "url": ""})j";
  err = testing::LoadSceneDefinitions();
  EXPECT_EQ(err.message(), "第1个异常: filePath:[" + f +
                               "copy.json] taskId:[903] [navigate.DecodeAndCheckConf] CheckConf false, Url:[]\n\n");

  global_var::BizScene = saved_scene;
  global_var::TaskDir = saved_dir;
}

TEST(Registry, UnusableDefinitionFolderIsAClearError) {
  testing::TempDir tmp;
  std::filesystem::path dir(tmp.path());
  // A folder whose name ends in .json is taken for a definition file and refused, whereas the
  // folder nested in the previous test was passed over.
  std::filesystem::create_directory(dir / "folder.json");
  std::ofstream(dir / "plain") << "x";
  // The last case uses the temporary folder itself, where the entry folder.json is what goes
  // wrong. The first two fail on the configured path before any entry is looked at.
  struct Case {
    std::string dir;
    std::string message;
  } cases[] = {
      {(dir / "missing").string(), "task definition folder [" + (dir / "missing").string() +
                                       "] cannot be used: no such folder"},
      {(dir / "plain").string(),
       "task definition folder [" + (dir / "plain").string() + "] cannot be used: not a folder"},
      {dir.string(), "task definition file [" + (dir / "folder.json").string() +
                         "] cannot be read: not a regular file"},
  };
  std::string saved = global_var::TaskDir;
  for (const Case& c : cases) {
    global_var::TaskDir = c.dir;
    EXPECT_EQ(testing::LoadSceneDefinitions().message(), c.message);
  }
  // Removed so that the broken link is the only .json entry left and the error must be about it.
  std::filesystem::remove(dir / "folder.json");
  std::filesystem::create_symlink(dir / "gone", dir / "broken.json");
  global_var::TaskDir = dir.string();
  // A link to nothing: the reason is the system's.
  EXPECT_EQ(
      testing::LoadSceneDefinitions().message().rfind(
          "task definition file [" + (dir / "broken.json").string() + "] cannot be read: ", 0),
      0u);
  global_var::TaskDir = saved;
}

TEST(EngineInit, UnknownSceneStopsBeforeTheArchiveIsTouched) {
  testing::TempDir tmp;
  std::filesystem::path dir(tmp.path());
  // Serves as a witness: Init empties the archive folder as part of its work, so the file survives
  // only if the scene is checked first.
  std::ofstream(dir / "keep.bin") << "x";
  std::string saved_scene = global_var::BizScene, saved_dir = global_var::FinisTaskGobDir;
  global_var::BizScene = "desktop";
  global_var::FinisTaskGobDir = dir.string();
  // An unknown scene comes back as an error from Init, and nothing on disk has changed by then.
  Error err = Init().err;
  EXPECT_EQ(err.message(), "bizScene does not configed");
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.bin"));
  global_var::BizScene = saved_scene;
  global_var::FinisTaskGobDir = saved_dir;
}

TEST(EngineInit, ArchiveFolderIsEmptiedButKept) {
  testing::TempDir tmp;
  std::filesystem::path dir(tmp.path());
  // Nested folders with a file at the bottom, so that removing only the top-level files would not
  // pass.
  std::filesystem::create_directories(dir / "sub" / "deeper");
  std::ofstream(dir / "sub" / "deeper" / "a.gob") << "x";
  std::ofstream(dir / "b.gob") << "y";
  // An Error converts to true when something went wrong, so EXPECT_FALSE here means the deletion
  // succeeded.
  EXPECT_FALSE(utils::file_path::DeleteFiles(dir.string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // A missing folder is fine and is not created.
  EXPECT_FALSE(utils::file_path::DeleteFiles((dir / "missing").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action
