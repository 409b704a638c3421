// The finished-run archive: records written by run tag into real files of a temporary folder and
// read back, the attachment check against the store folders, and the failures that leave a run
// out of the finished snapshot (each logged on the cache channel with the converted tag).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/log.h"
#include "global_var/settings.h"
#include "spider_engine/task_result/model/po/finish_task_cache.h"
#include "spider_engine/task_result/model/po/finish_task_codec.h"
#include "spider_engine/task_result/model/vo/task_vo.h"
#include "support/temp_dir.h"
#include "utils/file_path/file_path.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::task_result::model::po {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::TempDir;
using utils::errors::SpiderError;

// The 123456 microseconds matter: an archive that kept whole seconds only would bring back a
// different start time, and the comparisons with kStart below would fail.
const utils::clock::WallTime kStart{std::chrono::seconds(1715771279) +
                                    std::chrono::microseconds(123456)};

// The dotted extension is searched for anywhere in the name, in the fixed order .xlsx, .txt,
// .epub. So "a.epub.txt" goes to /t although .epub stands first in the name, and "a.xlsx_old"
// still goes to /x. A name without a dotted match, such as "xlsx" or "a.pdf", gives an empty
// folder.
TEST(FilePath, FolderByTheFirstExtensionFoundInOrder) {
  utils::file_path::AttachDirs dirs{"/x", "/t", "/e"};
  struct Case {
    std::string name;
    std::string want;
  };
  std::vector<Case> cases = {
      {"book.xlsx", "/x"},        {"book.txt", "/t"},       {"book.epub", "/e"},
      {"a.txt.xlsx", "/x"},       {"a.epub.txt", "/t"},     {"a.xlsx.epub", "/x"},
      {"a.xlsx_old", "/x"},       {"notes", ""},            {"xlsx", ""},
      {"a.pdf", ""},              {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::file_path::FilePath(c.name, dirs), c.want) << c.name;
  }
}

// The second series has no data on purpose, so a round trip also covers an empty list inside a
// chart that is otherwise filled.
template <typename N>
vo::ChartLinePtr<N> Chart(std::vector<std::string> labels, std::vector<N> data) {
  auto chart = std::make_shared<vo::ChartLine<N>>();
  chart->Labels = std::move(labels);
  chart->Series.push_back({"series a", vo::kChartTypeBar, data});
  chart->Series.push_back({"series b", vo::kChartTypeLine, {}});
  return chart;
}

// A record with every field set, negative and wide numbers included.
vo::FinishTaskResult FullRecord() {
  // The counts need not agree with the logs: ErrCount is 1 beside two ErrLogs. The record only has
  // to come back as it was written, so do not expect it to describe a real run.
  vo::FinishTaskResult r;
  r.Tag = "list_task:1:1715771279";
  r.Title = "标题";
  r.Describe = "describe";
  r.StartTime = kStart;
  r.StartTimeStr = "2024-05-15 19:07:59";
  r.TaskCount = 12;
  r.FinishTaskCount = 11;
  r.CostTime = "2m5.0345s";
  r.State = "stopped";
  r.StoppedTaskCount = 6;
  r.NavigateErrBarChart = Chart<int32_t>({"net::ERR_X"}, {3});
  r.NavigateErrLogs = {"nav 1", "nav 2"};
  r.NavigateErrCount = 2;
  r.ValueCheckBarChart = std::make_shared<vo::ChartLine<int32_t>>();  // exists, but empty
  r.ValueCheckLogs = {{"taskId:1, bizId:b, depth:0", {{"keyword", "title, body"}}}};
  r.ValueCheckCount = 2;
  r.ErrorTaskCount = 3;
  // 1 << 40 does not fit in 32 bits and -1 is negative, so a narrowed or unsigned id in the
  // encoding would show up here.
  r.ErrLogs = {{int64_t{1} << 40, 2, "biz", "boom"}, {-1, 0, "", "x"}};
  r.ErrCount = 1;
  r.TableResultBarChart =
      Chart<int64_t>({"t1", "t2"}, {int64_t{1} << 40, std::numeric_limits<int64_t>::min()});
  r.FailedStoreIdLogs = {{"t1", "a, b, ", ""}};
  r.FailedStoreCount = 1;
  r.FieldNotExistBarChart = Chart<int32_t>({"t1"}, {std::numeric_limits<int32_t>::max()});
  r.FieldNotExistLogs = {{"taskId:2, bizId:c, depth:1", {{"表:t1, 不存在字段:", "f1, f2"}}}};
  r.FieldNotExistCount = 1;
  r.OptimizeErrBarChart = Chart<int32_t>({"regex"}, {-5});
  r.OptimizeErrLogs = {{"taskId:3, bizId:d, depth:2", {{"加工器[regex]_字段[f]", "bad"}}}};
  r.OptimizeErrCount = 1;
  r.HasAttachFile = true;
  // This only names an attachment. No such file exists until a test creates it, and without the
  // file a read returns the record with the name cleared.
  r.AttachFullName = "result.xlsx";
  return r;
}

// Charts are held by shared_ptr, so comparing them directly would compare addresses. The JSON form
// compares their contents; the start time and the two attachment fields are then checked on the
// structs themselves.
void ExpectSame(const vo::FinishTaskResult& got, const vo::FinishTaskResult& want) {
  EXPECT_EQ(vo::ToValue(got), vo::ToValue(want));
  EXPECT_EQ(got.StartTime, want.StartTime);
  EXPECT_EQ(got.HasAttachFile, want.HasAttachFile);
  EXPECT_EQ(got.AttachFullName, want.AttachFullName);
}

// The temporary stream is closed at the end of the statement, so the content is written before the
// next line runs. The parent folder has to exist already.
void Touch(const fs::path& p) { std::ofstream(p) << "content"; }

// The archive and the three store folders in a fresh temporary folder, and logging into it.
class FinishTaskCacheTest : public ::testing::Test {
 protected:
  // The settings are process-wide, so each test points them at its own temporary folder. They are
  // assigned after Init, and the log path is set before logging starts.
  void SetUp() override {
    ASSERT_TRUE(global_var::Init().ok());
    global_var::BizScene = "docker";
    global_var::LogPath = Dir("logs");
    ASSERT_TRUE(client::InitLog().ok());
    global_var::FinisTaskGobDir = Dir("archive");
    global_var::StoreExcelDir = Dir("excel");
    global_var::StoreTxtDir = Dir("txt");
    global_var::SetStoreEpubDir(Dir("epub"));
    for (const char* d : {"archive", "excel", "txt", "epub"}) fs::create_directories(Dir(d));
  }

  // Only builds the path. Folders outside the list in SetUp, such as "missing" and "elsewhere",
  // therefore do not exist, and some tests depend on that.
  std::string Dir(const char* name) const { return (fs::path(dir_.path()) / name).string(); }

  std::string CacheLogText() const {
    return ReadFileText(fs::path(Dir("logs")) /
                        ("trawlmate.cache_error.log" +
                         global_var::FormatTime(utils::clock::Now(), ".%Y_%m_%d")));
  }

  // Lists the folder the setting names at the moment of the call. Directory order is unspecified,
  // so a test with several files should compare counts or single names, not the whole list.
  std::vector<std::string> ArchiveEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(global_var::FinisTaskGobDir)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  FinshTaskCache cache_;
};

TEST_F(FinishTaskCacheTest, FullRecordRoundTripsUnderTheConvertedTag) {
  // Without this file the read would clear the attachment name and the full comparison below would
  // fail.
  Touch(fs::path(global_var::StoreExcelDir) / "result.xlsx");
  vo::FinishTaskResult want = FullRecord();
  cache_.Set(want.Tag, want);

  // One file, named by the tag with "/", ":" and "." replaced, and no temporary left behind.
  EXPECT_EQ(ArchiveEntries(), std::vector<std::string>{"list_task_1_1715771279.cbor"});
  auto got = cache_.Get(want.Tag);
  ASSERT_TRUE(got.ok()) << got.err.message();
  ExpectSame(got.value, want);

  // The same converted name reads the same file; a later record replaces it.
  auto same = cache_.Get("list_task/1.1715771279");
  ASSERT_TRUE(same.ok()) << same.err.message();
  // The tag comes from the stored record, not from the argument of Get, which here is spelled
  // differently.
  EXPECT_EQ(same.value.Tag, want.Tag);
  vo::FinishTaskResult later = want;
  later.TaskCount = 99;
  // "list_task.1/1715771279" also converts to list_task_1_1715771279, so this write lands on the
  // existing file: still one entry, now with TaskCount 99.
  cache_.Set("list_task.1/1715771279", later);
  EXPECT_EQ(ArchiveEntries().size(), 1u);
  EXPECT_EQ(cache_.Get(want.Tag).value.TaskCount, 99);
}

TEST_F(FinishTaskCacheTest, FileIsWrittenWithReadWriteBitsLessTheMask) {
  // The mask belongs to the whole process, so the old one is put back right after the write. With
  // 0022 the expected mode is 0666 & ~0022 = 0644.
  mode_t mask = ::umask(0022);
  cache_.Set("t", FullRecord());
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(FinshTaskCache::FileOf("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FinishTaskCacheTest, RunWithoutAttachmentReadsBackWithNullNameAndFalseFlag) {
  auto view = vo::NewSingleTaskVO("plain:1", "title", "describe", kStart);
  vo::FinishTaskResult record = vo::ConvertToFinishTaskResult(*view);
  // Before archiving, the name is present but empty. The null seen after Get therefore comes from
  // the trip through the archive, not from the conversion.
  ASSERT_EQ(record.AttachFullName, std::optional<std::string>(""));
  cache_.Set(record.Tag, record);

  auto got = cache_.Get(record.Tag);
  ASSERT_TRUE(got.ok()) << got.err.message();
  Value json = vo::ToValue(got.value);
  EXPECT_TRUE(json["attach_full_name"].is_null()) << json.dump();
  EXPECT_EQ(json["has_attach_file"], false);
  EXPECT_EQ(got.value.StartTime, kStart);
  // Everything left at zero reads back as zero: null charts, empty lists.
  EXPECT_EQ(got.value.TaskCount, 0);
  EXPECT_EQ(got.value.NavigateErrBarChart, nullptr);
  EXPECT_TRUE(got.value.ErrLogs.empty());
  // An empty list is written to JSON as null, not as [].
  EXPECT_TRUE(json["err_logs"].is_null());
}

// The record is stored once and read twice, which shows that the attachment is looked for at each
// Get. Only the name depends on that check; the flag comes back as stored.
TEST_F(FinishTaskCacheTest, WorkbookDeletedBetweenTwoGetsLosesItsNameKeepsTheFlag) {
  fs::path book = fs::path(global_var::StoreExcelDir) / "run.xlsx";
  Touch(book);
  vo::FinishTaskResult record = FullRecord();
  record.AttachFullName = "run.xlsx";
  cache_.Set(record.Tag, record);

  auto first = cache_.Get(record.Tag);
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(first.value.AttachFullName, std::optional<std::string>("run.xlsx"));

  fs::remove(book);
  auto second = cache_.Get(record.Tag);
  ASSERT_TRUE(second.ok()) << second.err.message();
  EXPECT_EQ(second.value.AttachFullName, std::nullopt);
  EXPECT_TRUE(second.value.HasAttachFile);
  EXPECT_TRUE(vo::ToValue(second.value)["attach_full_name"].is_null());
}

// Every case reuses the tag "attach", so each Set replaces the record of the case before. A name
// without an extension has an empty folder, which makes "proc/self/status" resolve to
// /proc/self/status, a readable file on Linux, and "tmp" to the folder /tmp.
TEST_F(FinishTaskCacheTest, AttachmentIsLookedForInTheFolderOfItsExtension) {
  struct Case {
    std::string name;
    std::string createIn;  // folder the file is made in; empty for none
    bool kept;
  };
  std::vector<Case> cases = {
      {"a.xlsx", global_var::StoreExcelDir, true},
      {"a.txt", global_var::StoreTxtDir, true},
      {"a.epub", global_var::StoreEpubDir(), true},
      {"b.txt", global_var::StoreExcelDir, false},  // not where a text book lives
      {"b.epub", global_var::StoreTxtDir, false},
      // No extension: the path is "/" and the name, never one of the store folders.
      {"proc/self/status", "", true},
      {"no-such-attachment", global_var::StoreExcelDir, false},
      {"tmp", "", false},  // a folder cannot be read as a file
  };
  for (const Case& c : cases) {
    // With an empty createIn nothing is made, and the outcome rests on what the system already has
    // at that path.
    if (!c.createIn.empty()) Touch(fs::path(c.createIn) / c.name);
    vo::FinishTaskResult record = FullRecord();
    record.AttachFullName = c.name;
    cache_.Set("attach", record);
    auto got = cache_.Get("attach");
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.AttachFullName.has_value(), c.kept) << c.name;
  }
}

// The record holds the bare file name, not its folder, so the lookup follows the current setting.
// The book is still in the old folder, yet the read no longer finds it.
TEST_F(FinishTaskCacheTest, BookLeftBehindByAChangedFolderSettingShowsAsExpired) {
  Touch(fs::path(global_var::StoreEpubDir()) / "book.epub");
  vo::FinishTaskResult record = FullRecord();
  record.AttachFullName = "book.epub";
  cache_.Set("book", record);
  ASSERT_TRUE(cache_.Get("book").value.AttachFullName.has_value());

  global_var::SetStoreEpubDir(Dir("elsewhere"));
  auto got = cache_.Get("book");
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value.AttachFullName, std::nullopt);
}

TEST_F(FinishTaskCacheTest, TruncatedOrCorruptFileFailsAndIsLogged) {
  // A valid encoding is the base of the damaged cases: cut in half, one byte short, or one byte
  // too long. The byte 0x05 is complete CBOR for the integer 5 and so fails for not being a
  // record, while the last case is a proper map whose TaskCount is text.
  std::string whole = EncodeFinishTaskResult(FullRecord());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"one byte short", whole.substr(0, whole.size() - 1)},
      {"empty", ""},
      {"not a record", "plain text, not a record"},
      {"trailing bytes", whole + "x"},
      {"an integer", std::string("\x05", 1)},
      {"a field of the wrong kind", [] {
         auto b = Value::to_cbor(Value{{"TaskCount", "twelve"}});
         return std::string(b.begin(), b.end());
       }()},
  };
  for (const Case& c : cases) {
    std::string tag = std::string("bad:") + c.what;
    // Written straight to the path Get will use, because Set could only produce well-formed files.
    std::ofstream(FinshTaskCache::FileOf(tag), std::ios::binary) << c.bytes;
    auto got = cache_.Get(tag);
    EXPECT_TRUE(got.err.Is(ErrorKind::kMalformed)) << c.what << ": " << got.err.message();
  }
  std::string log = CacheLogText();
  EXPECT_NE(log.find("[error]"), std::string::npos) << log;
  EXPECT_NE(log.find("tag=bad_truncated"), std::string::npos) << log;
  // The tag is logged in its converted form, with ":" turned into "_", and a value containing
  // spaces is put in quotes.
  EXPECT_NE(log.find("tag=\"bad_a field of the wrong kind\""), std::string::npos) << log;
}

// Set returns nothing, so a failed write can be noticed only in the log or by a later Get.
TEST_F(FinishTaskCacheTest, MissingFolderFailsSetAndGetWithoutCreatingIt) {
  global_var::FinisTaskGobDir = Dir("missing");
  cache_.Set("gone:1", FullRecord());
  EXPECT_FALSE(fs::exists(global_var::FinisTaskGobDir));
  auto got = cache_.Get("gone:1");
  EXPECT_FALSE(got.ok());

  std::string log = CacheLogText();
  // Searching again from just past the first hit proves a second entry, one for each failed call.
  size_t first = log.find("tag=gone_1");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("tag=gone_1", first + 1), std::string::npos) << log;  // Set and Get
}

// Tags carry biz ids from outside: any bytes, any length. Each archives under a file of its own
// that the file system takes, and reads back as its own record with its exact tag.
TEST_F(FinishTaskCacheTest, HostileTagsEachReadBackTheirOwnRecord) {
  using namespace std::string_literals;
  // Prefix and suffix are the same for every tag, so only the biz id in the middle can keep the
  // files apart, even when the name is too long to be used whole.
  const std::string prefix = "nlpt_id_31_bizId_";
  const std::string suffix = "_1715771279";
  // The s suffix is needed where an id contains a NUL: it keeps the full length, while a plain
  // literal would end at the NUL and turn "a\0b" and "a\0c" both into "a".
  std::vector<std::string> bizIds = {
      "a",
      "a\0b"s,                       // a NUL, as "a%00b" decodes
      "a\0c"s,                       // another NUL id that ends the same way
      "a%00b",                       // the escape itself, as text
      "a\nb",
      "\x01\x1f\x7f",
      "..",
      std::string(300, 'x'),
      std::string(300, 'x') + "y",   // shares the first 300 bytes of the one above
      [] {
        std::string s;
        // Each character takes three bytes in UTF-8, so 120 of them make 360 bytes, too long for a
        // file name although the character count looks small.
        for (int i = 0; i < 120; ++i) s += "书";
        return s;
      }(),
      std::string(5000, '%'),
      std::string(250, 'z') + "\0"s + std::string(250, 'z'),
  };
  std::vector<std::string> tags;
  for (size_t i = 0; i < bizIds.size(); ++i) {
    tags.push_back(prefix + bizIds[i] + suffix);
    vo::FinishTaskResult record = FullRecord();
    record.Tag = tags.back();
    // The index marks the record. All records are written before the first is read, so two tags
    // sharing a file would show up as a wrong count or tag on the earlier one.
    record.TaskCount = static_cast<int32_t>(i);
    cache_.Set(record.Tag, record);
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    auto got = cache_.Get(tags[i]);
    ASSERT_TRUE(got.ok()) << "case " << i << ": " << got.err.message();
    EXPECT_EQ(got.value.Tag, tags[i]) << "case " << i;
    EXPECT_EQ(got.value.TaskCount, static_cast<int32_t>(i)) << "case " << i;
  }
  // One file per tag, each a name the file system takes, and no temporary left behind.
  std::vector<std::string> entries = ArchiveEntries();
  EXPECT_EQ(entries.size(), tags.size());
  for (const std::string& e : entries) {
    // 255 bytes is the usual limit for one file name on Linux file systems. The extension must
    // survive any shortening, as the next check requires.
    EXPECT_LE(e.size(), 255u) << e;
    EXPECT_TRUE(e.ends_with(kFinishTaskFileExt)) << e;
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::task_result::model::po
