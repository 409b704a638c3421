// Store dispatch, the file stores, the result records and the run's attachment file.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "global_var/settings.h"
#include "spider_engine/chrome_action/component/data_store/service.h"
#include "spider_engine/chrome_action/model/param/data_store_param.h"
#include "support/store_helpers.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {
namespace {

using model::result::DataStoreResult;
using model::result::NewDataStoreResult;
using model::result::NewTableStoreResult;

ValueMap Row(std::initializer_list<std::pair<const std::string, Value>> kv) { return ValueMap(kv); }

// Three entries describe two tables: "chapter" appears twice, with different unique fields and
// with its key once in capitals, so one configuration exercises both duplicate names and key
// matching. The type is pasted into the JSON unescaped and must not contain quotes or backslashes.
Value Conf(const std::string& type) {
  return Value::parse(R"({"type":")" + type + R"(","tables":[
      {"table_name":"overview","uniq_field":"title","create_fields":["title","author"]},
      {"table_name":"chapter","uniq_field":"url","create_fields":["chapter_name","content"]},
      {"TABLE_NAME":"chapter","uniq_field":"chapter_url","create_fields":["chapter_name","content"],
       "update_fields":["content"]}]})");
}

// A file that cannot be opened reads as an empty string, not as an error, so callers that compare
// contents should also check for emptiness.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(StoreDispatch, GetServiceByTag) {
  for (const char* tag : {kStoreAsMysqlTable, kStoreAsExcelTable, kStoreAsTxtTable, kStoreAsEpubTable}) {
    auto s = GetService(tag, Conf(tag), 7);
    ASSERT_TRUE(s.ok()) << tag << ": " << s.err.message();
    // Later tables of one name win; keys match without regard to case.
    EXPECT_EQ(s.value->GetTableUniqField(),
              (std::map<std::string, std::string>{{"chapter", "chapter_url"}, {"overview", "title"}}))
        << tag;
  }
  // An unknown tag gives no service at all, whereas the undecodable configuration below gives an
  // error together with a non-null service. Callers therefore have to test the error, not the
  // pointer.
  auto unknown = GetService("store_as_csv", Conf("x"), 7);
  EXPECT_EQ(unknown.value, nullptr);
  EXPECT_EQ(unknown.err.message(), "data_store.GetService error, dataStoreTag:[store_as_csv] not configed");

  auto bad = GetService(kStoreAsTxtTable, Value::parse(R"({"tables":[{"table_name":5}]})"), 7);
  EXPECT_TRUE(bad.err) << "a number where text is expected";
  EXPECT_NE(bad.value, nullptr);

  // Having no tables is accepted at load time; the complaint comes only when SaveOrUpdate is
  // called.
  auto empty = GetService(kStoreAsExcelTable, Value::parse(R"({"type":"store_as_excel_table"})"), 7);
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value->GetTableUniqField().empty());
}

// SaveOrUpdate takes the batch by reference and empties it on success and on a missing table
// configuration alike, so a caller cannot retry with the same map. An empty batch is a success
// with no table results.
TEST(StoreDispatch, FileStoresCountAndAlwaysEmptyTheBatch) {
  Dependencies deps;
  auto txt = GetService(kStoreAsTxtTable, Conf(kStoreAsTxtTable), 1).value;
  MultiRow batch;
  auto r = txt->SaveOrUpdate(batch, {0}, &deps);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value->TableResultMap.empty());

  // The second row has no "content" and still counts as created. The table "unlisted" is absent
  // from the configuration: its row is counted as needing creation but never as created, and the
  // call as a whole still succeeds.
  batch["chapter"] = {Row({{"chapter_name", "c1"}, {"content", "x"}}), Row({{"chapter_name", "c2"}})};
  batch["unlisted"] = {Row({{"a", 1}})};
  r = txt->SaveOrUpdate(batch, {0, 1}, &deps);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(batch.empty());
  // Must hold before the lookups below: operator[] would insert a null result for a missing table,
  // and dereferencing it would crash.
  ASSERT_EQ(r.value->TableResultMap.size(), 2u);
  const auto& ch = *r.value->TableResultMap["chapter"];
  EXPECT_EQ(ch.Count, 2);
  EXPECT_EQ(ch.NeedCreateCount, 2);
  EXPECT_EQ(ch.SuccessCreateCount, 2);
  const auto& un = *r.value->TableResultMap["unlisted"];
  EXPECT_EQ(un.Count, 1);
  EXPECT_EQ(un.NeedCreateCount, 1);
  EXPECT_EQ(un.SuccessCreateCount, 0);

  const std::vector<std::pair<const char*, const char*>> noTables = {
      {kStoreAsExcelTable, "[StoreAsExcel.SaveOrUpdate] StoreAsExcel.Tables is empty"},
      {kStoreAsTxtTable, "[StoreAsTxt.SaveOrUpdate] StoreAsExcel.Tables is empty"},
      {kStoreAsEpubTable, "[StoreAsEpub.SaveOrUpdate] StoreAsExcel.Tables is empty"},
      {kStoreAsMysqlTable, "[StoreAsMysqlTable.SaveOrUpdate] MysqlTableConf.Tables is empty"},
  };
  for (const auto& [tag, msg] : noTables) {
    auto s = GetService(tag, Value::object(), 1).value;
    // Refilled on each pass because the previous save emptied it.
    batch["chapter"] = {Row({{"a", 1}})};
    auto e = s->SaveOrUpdate(batch, {}, &deps);
    EXPECT_EQ(e.err.message(), msg);
    // Even with an error the result object exists, merely without table entries, so callers can
    // merge it without a null check.
    ASSERT_NE(e.value, nullptr);
    EXPECT_TRUE(e.value->TableResultMap.empty());
    EXPECT_TRUE(batch.empty()) << tag;
  }
}

// Merge takes ownership of the part it is given, and null is accepted as nothing to add.
TEST(StoreResults, MergeAddsAndRecycles) {
  auto total = NewDataStoreResult();
  total->Merge(nullptr);
  auto empty = NewDataStoreResult();
  // Kept only to compare addresses; after the move the object belongs to Merge and must not be
  // read through this pointer.
  DataStoreResult* emptyRaw = empty.get();
  total->Merge(std::move(empty));
  EXPECT_TRUE(total->TableResultMap.empty());
  EXPECT_EQ(NewDataStoreResult().get(), emptyRaw);  // given back to the pool

  // The first pass brings in "book" as a new table and the second adds to it: Count 3 + 3 = 6,
  // NeedCreateCount 2 + 2 = 4, SuccessCreateCount 1 + 1 = 2. Failed keys are appended in merge
  // order, "k0" before "k1".
  for (int i = 0; i < 2; ++i) {
    auto part = NewDataStoreResult();
    auto t = NewTableStoreResult();
    t->Count = 3;
    t->NeedCreateCount = 2;
    t->SuccessCreateCount = 1;
    t->FailedCreateFieldArr = {"k" + std::to_string(i)};
    t->NeedUpdateCount = 1;
    t->SuccessUpdateCount = 1;
    part->TableResultMap["book"] = std::move(t);
    total->Merge(std::move(part));
  }
  const auto& book = *total->TableResultMap["book"];
  EXPECT_EQ(book.Count, 6);
  EXPECT_EQ(book.NeedCreateCount, 4);
  EXPECT_EQ(book.SuccessCreateCount, 2);
  EXPECT_EQ(book.NeedUpdateCount, 2);
  EXPECT_EQ(book.SuccessUpdateCount, 2);
  EXPECT_EQ(book.FailedCreateFieldArr, (std::vector<std::string>{"k0", "k1"}));

  auto resp = dal::specific_table::model::NewInsertOrUpdateResp();
  resp->Count = 2;
  // Failed keys arrive as JSON values and are stored as text: 42.0 loses its fraction and becomes
  // "42", a string stays without quotes, and the array [1] is written out as JSON.
  resp->FailedCreateFieldArr = {42.0, "x"};
  resp->FailedUpdateFieldArr = {Value::array({1})};
  auto t = NewTableStoreResult();
  t->mergeInsertOrUpdate(std::move(resp));
  EXPECT_EQ(t->Count, 2);
  EXPECT_EQ(t->FailedCreateFieldArr, (std::vector<std::string>{"42", "x"}));
  EXPECT_EQ(t->FailedUpdateFieldArr, (std::vector<std::string>{"[1]"}));
}

TEST(StoreParams, GroupMergesEntriesAndBizIds) {
  using namespace model::param;
  // The lookup key joins the first and third arguments, so both entries fall under "5_1" and their
  // second arguments are listed as "a,b"; an unknown key gives an empty string. Count follows the
  // merged entries, not the rows, since the second one has no rows at all. TableRowExtras likewise
  // keeps one record per merge, in order, each with its own index array.
  GroupStoreParam group;
  group.Merge(NewDataStoreParam(5, "a", 1, {{"t", {Row({{"id", 1}})}}}, {{"t", "id"}}, {0, 1}));
  group.Merge(NewDataStoreParam(5, "b", 1, {{"t", {}}}, {{"t", "id"}}, {0, 2}));
  EXPECT_EQ(group.Count, 2);
  EXPECT_EQ(group.GetBizIds("5_1"), "a,b");
  EXPECT_EQ(group.GetBizIds("6_1"), "");
  ASSERT_EQ(group.TableRowExtras.size(), 2u);
  EXPECT_EQ(group.TableRowExtras[0].Key, "5_1");
  EXPECT_EQ(group.TableRowExtras[1].IndexArr, (std::vector<int>{0, 2}));
  auto reused = NewDataStoreParam(0, "", 0, {}, {}, {});
  EXPECT_TRUE(reused->TableRow.empty());  // records come back reset
  group.Clear();
  EXPECT_EQ(group.Count, 0);
  EXPECT_TRUE(group.TableRowExtras.empty());
}

// Points the three output folders at subfolders of the test's own directory. The settings are
// global to the process and are not restored, so each test relies on this SetUp to overwrite what
// the previous one left, and a test that needs another folder changes the setting afterwards.
class AttachFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_var::StoreExcelDir = dir.path() + "/excel";
    global_var::StoreTxtDir = dir.path() + "/txt";
    global_var::SetStoreEpubDir(dir.path() + "/epub");
    for (const char* sub : {"/excel", "/txt", "/epub"}) std::filesystem::create_directory(dir.path() + sub);
  }
  testing::TempDir dir;
};

// Both stores collect their rows in the same Dependencies, and StoreAttachFile then writes the
// files. With a workbook and a text book pending, both are written but only the text book's path
// is recorded as the attachment.
TEST_F(AttachFileTest, WorkbookThenTextBook) {
  Dependencies deps;
  MultiRow batch{{"overview", {Row({{"title", "T"}, {"author", "A"}})}}};
  // What the saves leave behind is checked through the files below.
  (void)GetService(kStoreAsExcelTable, Conf(kStoreAsExcelTable), 1).value->SaveOrUpdate(batch, {0}, &deps);
  // The first save emptied the batch, so it can be assigned afresh for the next store.
  batch = {{"chapter", {Row({{"chapter_name", "c"}, {"content", "x"}})}}};
  (void)GetService(kStoreAsTxtTable, Conf(kStoreAsTxtTable), 1).value->SaveOrUpdate(batch, {0, 1}, &deps);
  EXPECT_EQ(deps.GetAttachFileName(), "");
  deps.StoreAttachFile("run_1");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/excel/run_1.xlsx"));
  EXPECT_EQ(deps.GetAttachFileName(), dir.path() + "/txt/run_1.txt");
  // One chapter is its name, its content, then an indented line with the index array {0, 1}
  // written as 0:0,1:1, and a blank line.
  EXPECT_EQ(ReadFile(deps.GetAttachFileName()), "c\nx\n   0:0,1:1\n\n");
  // Exactly 0644: the owner may write and everyone may read. The mask perms::all also covers the
  // set-ID and sticky bits, so those have to be clear too.
  auto perms = std::filesystem::status(deps.GetAttachFileName()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST_F(AttachFileTest, FailedWorkbookStopsBeforeTheTextBook) {
  // This folder is never created, so writing the workbook fails. The text folder does exist, which
  // means a missing text book can only come from stopping early.
  global_var::StoreExcelDir = dir.path() + "/missing";
  Dependencies deps;
  // Fills the services directly, without going through a configured store.
  deps.GetExcelService()->PutRow("t", {"a"}, {Row({{"a", 1}})});
  deps.GetTxtService()->Append("chapter", {"a"}, {Row({{"a", 1}})}, {0});
  deps.StoreAttachFile("run_2");
  EXPECT_EQ(deps.GetAttachFileName(), "");  // no attachment is recorded for it
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/txt/run_2.txt"));
}

// Without an overview row the book is named after the attachment name; with one, the title takes
// its place and "run_4" is not used. Each block has its own Dependencies so that no title carries
// over, and the last shows that with nothing collected no path is recorded.
TEST_F(AttachFileTest, EpubNamedAfterTitleOrAttachName) {
  {
    Dependencies deps;
    deps.GetEpubService()->Append("chapter", {"content"}, Row({{"content", "x"}}), {0});
    deps.StoreAttachFile("run_3");
    EXPECT_EQ(deps.GetAttachFileName(), dir.path() + "/epub/run_3.epub");
    EXPECT_TRUE(std::filesystem::exists(deps.GetAttachFileName()));
  }
  {
    Dependencies deps;
    MultiRow batch{{"overview", {Row({{"title", "../../Escape/Title"}, {"author", "A"}})}}};
    // The file it leads to is checked below.
    (void)GetService(kStoreAsEpubTable, Conf(kStoreAsEpubTable), 1).value->SaveOrUpdate(batch, {0}, &deps);
    deps.StoreAttachFile("run_4");
    // A title cannot lead the file out of its folder.
    EXPECT_EQ(deps.GetAttachFileName(), dir.path() + "/epub/.._.._Escape_Title.epub");
    EXPECT_TRUE(std::filesystem::exists(deps.GetAttachFileName()));
  }
  {
    Dependencies deps;
    deps.StoreAttachFile("nothing");
    EXPECT_EQ(deps.GetAttachFileName(), "");
  }
}

// Titles come from crawled pages, and different titles can clean to one file name ("/" and "\\"
// both give "_"). A book never replaces one already in the folder: it takes the first free name
// with a numeric suffix, the same for the same folder contents.
TEST_F(AttachFileTest, EpubNamesThatCleanAlikeGetTheirOwnFiles) {
  // One store can serve all the books because the collected content and the title live in the
  // Dependencies, which the lambda creates anew for each book.
  auto epubStore = GetService(kStoreAsEpubTable, Conf(kStoreAsEpubTable), 1).value;
  auto store = [&](const std::string& title, const std::string& chapter) {
    Dependencies deps;
    MultiRow batch{{"overview", {Row({{"title", title}})}}};
    // The book's file name is what is checked.
    (void)epubStore->SaveOrUpdate(batch, {0}, &deps);
    batch = {{"chapter", {Row({{"chapter_name", chapter}, {"content", chapter}})}}};
    (void)epubStore->SaveOrUpdate(batch, {0, 1}, &deps);
    deps.StoreAttachFile("run");
    return deps.GetAttachFileName();
  };
  const std::string epub = dir.path() + "/epub/";
  // All three titles clean to "_". The first gets the plain name and the next ones count up from
  // 2, even the third, whose title is literally "_".
  EXPECT_EQ(store("/", "first"), epub + "_.epub");
  std::string first = ReadFile(epub + "_.epub");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(store("\\", "second"), epub + "_-2.epub");
  EXPECT_EQ(store("_", "third"), epub + "_-3.epub");
  EXPECT_EQ(ReadFile(epub + "_.epub"), first);  // the first book is still there
  EXPECT_FALSE(ReadFile(epub + "_-2.epub").empty());
  EXPECT_FALSE(ReadFile(epub + "_-3.epub").empty());
  // Opens a gap below -3. The fourth book has to fill it, which shows that the search starts from
  // the lowest number and not after the highest one in use.
  std::filesystem::remove(epub + "_-2.epub");
  EXPECT_EQ(store("/", "fourth"), epub + "_-2.epub");  // the first free name
  // Nothing but the books is left in the folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(epub)) {
    files += e.is_regular_file() ? 1 : 0;
  }
  // Four books were stored and one was removed. A leftover temporary file would raise the count.
  EXPECT_EQ(files, 3u);
}

// Runs that end at the same moment under one attachment name each get a file of their own, and
// each file is a whole workbook with that run's rows.
TEST_F(AttachFileTest, ConcurrentRunsOfOneNameGetWorkbooksOfTheirOwn) {
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<Dependencies>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Dependencies>());
    // Filled before any thread starts. Each thread then works on its own Dependencies, so the runs
    // compete only for names in the shared folder.
    runs.back()->GetExcelService()->PutRow("t", {"run"}, {Row({{"run", "run " + std::to_string(i)}})});
  }
  std::vector<std::thread> threads;
  // The capture refers to the vector's element, not to a loop copy; it stays valid because the
  // vector is not resized and outlives the joins below.
  for (auto& deps : runs) threads.emplace_back([&deps] { deps->StoreAttachFile("same"); });
  for (auto& t : threads) t.join();

  const std::string excel = dir.path() + "/excel/";
  std::set<std::string> names;
  for (int i = 0; i < kRuns; ++i) {
    std::string path = runs[i]->GetAttachFileName();
    ASSERT_FALSE(path.empty()) << i;
    names.insert(path);
    std::string out;
    // The script's error output is merged into the captured text so that a failure message shows
    // it. The path stands in single quotes and must not contain one itself.
    ASSERT_EQ(testing::RunCommand("/usr/bin/python3 " + testing::SourceDir() +
                                      "/tests/dal/read_xlsx.py '" + path + "' 2>&1",
                                  &out),
              0)
        << out;
    auto read = ParseJson(out, false);
    ASSERT_TRUE(read.ok()) << out;
    // Row 1 holds the column header, so the run's only data row is at A2.
    EXPECT_EQ(read.value["cells"]["t"]["A2"], "run " + std::to_string(i)) << path;
  }
  // Which run gets which suffix depends on timing, so the names are compared as a set; two runs
  // given the same path would leave it short.
  EXPECT_EQ(names, (std::set<std::string>{excel + "same.xlsx", excel + "same-2.xlsx",
                                          excel + "same-3.xlsx", excel + "same-4.xlsx"}));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(excel)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, static_cast<size_t>(kRuns));  // no temporary file left
}

// A file system that fills up while an attachment is written: no part of the file stays under any
// name and the run records no attachment, whatever the kind of file.
TEST_F(AttachFileTest, WriteThatFailsLeavesNoFileAndNoAttachment) {
  const std::string full = dir.path() + "/full";
  std::filesystem::create_directory(full);
  // Mounting needs privileges that a test environment may lack, so a refusal skips the test
  // instead of failing it.
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, before the fixture's directory is destroyed. It is
  // declared only after the mount succeeded, so the skip above never unmounts anything. MNT_DETACH
  // lets the unmount go through even if a file there is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{full};
  // One folder for all three kinds lets a single listing check each case.
  global_var::StoreExcelDir = full;
  global_var::StoreTxtDir = full;
  global_var::SetStoreEpubDir(full);

  // Text that does not compress: far more than the file system holds, even zipped.
  std::mt19937 random(7);
  std::string big;
  for (int i = 0; i < 64 * 1024; ++i) big += static_cast<char>('a' + random() % 26);

  struct Case {
    const char* kind;
    std::function<void(Dependencies&)> fill;
  } cases[] = {
      {"workbook",
       [&](Dependencies& d) {
         // Split into four rows of 16384 characters, which together cover all 65536, because an
         // Excel cell holds at most 32767.
         for (int i = 0; i < 4; ++i) {
           d.GetExcelService()->PutRow("t", {"a"}, {Row({{"a", big.substr(i * 16384, 16384)}})});
         }
       }},
      {"text book",
       [&](Dependencies& d) { d.GetTxtService()->Append("chapter", {"a"}, {Row({{"a", big}})}, {0}); }},
      {"epub book",
       [&](Dependencies& d) { d.GetEpubService()->Append("chapter", {"content"}, Row({{"content", big}}), {0}); }},
  };
  for (const Case& c : cases) {
    Dependencies deps;
    c.fill(deps);
    deps.StoreAttachFile("big");
    EXPECT_EQ(deps.GetAttachFileName(), "") << c.kind;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(full)) left.push_back(e.path().filename());
    // The message is built only when the check fails, so front() is not called on an empty vector.
    // An empty folder here also gives the next case the full space to start from.
    EXPECT_TRUE(left.empty()) << c.kind << ": " << left.front();
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_store
