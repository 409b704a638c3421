// Extraction steps end to end in a real page: one browser for the whole suite, each test opening
// the fixture pages it reads.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/browser_test_env.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/data_exact.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"
#include "support/bencode_writer.h"
#include "utils/clock/clock.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact {
namespace {

using namespace std::chrono_literals;
using browser::Browser;
using browser::BrowserTab;
using model::result::DataExactResult;
using model::result::SubTaskDeqResult;
using model::result::SubTaskResult;
using test::Bencode;

// Passed to every extraction. The missing-field log is later searched for its biz_id and describe
// values, so changing them here means changing that test too.
const utils::context_map::ContextMap kCtx{{"task_id", 7}, {"biz_id", "b1"}, {"depth", 1}, {"describe", "book"}};

// The metainfo file served at /exact/a.torrent, and its "info" value.
Bencode TorrentInfo() {
  // A 5-byte file fits in one piece of 16384 bytes, so "pieces" holds a single 20-byte digest. The
  // keys are listed in sorted order, as bencoded dictionaries require.
  return Bencode::Dict({{"length", Bencode::Int(5)},
                        {"name", Bencode::Str("a.txt")},
                        {"piece length", Bencode::Int(16384)},
                        {"pieces", Bencode::Str(std::string(20, '\x07'))},
                        {"private", Bencode::Int(1)}});
}
// Embeds the same info value that the magnet test hashes, so the expected hash and the served file
// cannot drift apart.
std::string TorrentBytes() {
  return Bencode::Dict({{"announce", Bencode::Str("http://127.0.0.1:1/announce")}, {"info", TorrentInfo()}}).bytes();
}

// The fixture pages with the metainfo file beside them, served from a folder of the test's own.
struct Site {
  // Declared before the server because members are built in this order and the server is given
  // this path.
  std::filesystem::path dir = std::filesystem::path(testing::TestTmpDir()) / "site";
  std::unique_ptr<testing::FixtureSite> server;
  // The folder is complete before the server is created on it. The copy goes into a folder of its
  // own, so the metainfo file never lands among the source fixtures.
  Site() {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::copy(fs::path(TRAWLMATE_SOURCE_DIR) / "tests/fixtures/site/exact", dir / "exact");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything can request the file. Binary mode keeps the bytes exact.
    std::ofstream(dir / "exact/a.torrent", std::ios::binary) << TorrentBytes();
    server = std::make_unique<testing::FixtureSite>(dir.string());
  }
  ~Site() {
    // The server goes first, so it is not left serving a folder that is being deleted.
    server.reset();
    std::error_code ec;
    // The overload with an error code does not throw on file system errors; an exception leaving a
    // destructor would end the whole test program.
    std::filesystem::remove_all(dir, ec);
  }
};

// The site, browser and tab are static and live for the suite, while the three result containers
// belong to the fixture object, which Google Test builds anew for each test. Several extractions
// within one test therefore add to the same results, and later expectations count what earlier
// steps left there.
class DataExactPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    browser_ = Browser::NewBrowser(utils::Context::Background());
    // Ownership leaves the smart pointer here, and the suite teardown deletes the tab by hand.
    // This one tab, with its 300 seconds, serves all the tests.
    tab_ = browser_->NewTabWithTimeout(300s).release();
  }
  // Undoes the setup in reverse: the tab is cancelled and deleted while its browser still exists,
  // then the browser is released, then the site. The two counts come last because only then must
  // no process or profile remain.
  static void TearDownTestSuite() {
    tab_->ContextCancel();
    delete tab_;
    browser_->ContextCancel();
    browser_.reset();
    delete site_;
    EXPECT_EQ(testing::LiveBrowserProcesses(), 0);
    EXPECT_EQ(testing::LeftoverProfiles(), 0);
  }
  // The time scale outlives a test, and some tests shrink it to 0.002. Resetting it on both sides
  // means that a test which leaves early on a failed assertion cannot speed up the waits of the
  // next.
  void SetUp() override { utils::clock::SetTimeScaleForTest(1.0); }
  void TearDown() override { utils::clock::SetTimeScaleForTest(1.0); }

  static std::string Url(const std::string& path) { return site_->server->Url(path); }

  // The assertion returns from this helper only; the calling test goes on after a failed
  // navigation, with the failure recorded.
  void Open(const std::string& path) {
    Error err = tab_->ChromeRun({[&](BrowserTab& t) { return browser::NavigateAndWait(t, Url(path)); }});
    ASSERT_FALSE(err) << err.message();
  }

  // Loads the step (it must pass both load checks) and runs it on the open page.
  Error Extract(const std::string& type, const Value& conf) {
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
    auto s = GetService(type, conf, 7);
    EXPECT_FALSE(s.err) << s.err.message();
    // A step that failed to load has no service to call, so its load error is handed back instead.
    if (!s.value) return s.err;
    EXPECT_TRUE(s.value->SubNodeCheck(7).empty());
    // The step writes into the fixture's containers and returns only an error that ends the
    // action. Dropped items, missing fields and failed downloads leave that error empty, so tests
    // look for them in the results or the log.
    return tab_->ChromeRun({s.value->DataExact(&result_, &deq_, &subs_, kCtx)});
  }

  // Returns the value-initialized result if the evaluation fails, after recording the failure, so
  // the caller's comparison still runs.
  template <typename T>
  T Eval(const std::string& expr) {
    T out{};
    Error err = tab_->ChromeRun({[&](BrowserTab& t) { return browser::Evaluate(t, expr, &out); }});
    EXPECT_FALSE(err) << expr << ": " << err.message();
    return out;
  }

  // A list is stored as JSON text in a single column, and parsing it makes the comparison
  // independent of spacing and key order.
  Value ListColumn(const std::string& table, const std::string& module) {
    // Indexing creates the table if it is not there, so calling this helper can change the number
    // of tables in the result.
    auto& fields = result_.FieldResultMap[table];
    // A readable marker in place of a parse error when the column was never written.
    if (!fields.count(module)) return "absent";
    return Value::parse(fields[module].get<std::string>());
  }

  static Site* site_;
  static std::shared_ptr<Browser> browser_;
  static BrowserTab* tab_;
  DataExactResult result_;
  SubTaskDeqResult deq_;
  std::vector<SubTaskResult> subs_;
};

Site* DataExactPage::site_ = nullptr;
std::shared_ptr<Browser> DataExactPage::browser_;
BrowserTab* DataExactPage::tab_ = nullptr;

// Follows one page through fields, a list with sub-tasks, a list with a start index and an empty
// list, all writing to the same table.
TEST_F(DataExactPage, TableOfContentsWithSubTasks) {
  Open("/exact/book.html");
  const std::string anchors = "document.querySelectorAll('#toc a')";
  ASSERT_FALSE(Extract("field", Value{{"sel_key", "document.querySelector('#title').textContent"},
                                     {"field_name", "title"},
                                     {"table_name", "book"}}));
  ASSERT_FALSE(Extract("field", Value{{"sel_key", "document.querySelector('#author').textContent"},
                                     {"field_name", "author"},
                                     {"table_name", "book"}}));
  // The selector is page script in which $index is replaced for each item, so the name property
  // evaluates "0 + ':' + ..." first and yields "0:Chapter 1". The link passes through its
  // optimizer before it reaches the sub-task, which is why the ids below are full addresses.
  ASSERT_FALSE(Extract(
      "list", Value{{"length_key", anchors + ".length"},
                    {"table_name", "book"},
                    {"module_name", "chapters"},
                    {"properties",
                     {{{"sel_key", anchors + "[$index].getAttribute('href')"},
                       {"field_name", "link"},
                       {"optimizers", {{{"optimizer", "add_prefix"}, {"prefix", Url("")}}}},
                       {"sub_task", {{"task_id", 42}, {"limit_num", 2}}}},
                      {{"sel_key", "$index + ':' + " + anchors + "[$index].textContent"}, {"field_name", "name"}}}}}));
  EXPECT_EQ(result_.FieldResultMap["book"]["title"], "The Long Road");
  EXPECT_EQ(result_.FieldResultMap["book"]["author"], "Li Bai");
  // The links went to the sub-tasks (the limit of two per page turns the third away), not into the rows.
  EXPECT_EQ(ListColumn("book", "chapters"),
            Value::parse(R"j([{"name":"0:Chapter 1"},{"name":"1:Chapter 2 (free)"},{"name":"2:Chapter 3"}])j"));
  // Fatal, because the next two expectations index into the vector.
  ASSERT_EQ(subs_.size(), 2u);
  EXPECT_EQ(subs_[0], (SubTaskResult{42, Url("/exact/ch1.html"), true, 2}));
  EXPECT_EQ(subs_[1].BizId, Url("/exact/ch2.html"));

  // A start index of 1 visits items 1 and 2 only; a list without a table records nothing.
  ASSERT_FALSE(Extract("list", Value{{"length_key", anchors + ".length"},
                                    {"start_index", "1"},
                                    {"table_name", "book"},
                                    {"module_name", "later"},
                                    {"properties", {{{"sel_key", anchors + "[$index].textContent"}, {"field_name", "n"}}}}}));
  // The index still counts from the start of the page's collection, so starting at 1 skips the
  // first chapter and does not renumber the rest.
  EXPECT_EQ(ListColumn("book", "later"), Value::parse(R"j([{"n":"Chapter 2 (free)"},{"n":"Chapter 3"}])j"));
  ASSERT_FALSE(Extract("list", Value{{"length_key", "0"}, {"table_name", "book"}, {"module_name", "none"},
                                    {"properties", {{{"sel_key", "'x'"}, {"field_name", "n"}}}}}));
  // An empty list still writes its column, holding the text "null"; it is not left absent.
  EXPECT_EQ(result_.FieldResultMap["book"]["none"], "null");
}

// Compares how each kind of step treats a value that is not there: a failed check_key is recorded
// as missing, while a null value is handled differently by rows, plain fields and sub-tasks.
TEST_F(DataExactPage, ListToRowRowsAndMissingFields) {
  Open("/exact/book.html");
  const std::string rows = "document.querySelectorAll('#goods tr')";
  ::testing::internal::CaptureStderr();
  // The Number call makes price a JSON number in the row. The last field evaluates to null and is
  // left out of every row checked below, without an entry among the missing fields, which only the
  // failed check on note produces.
  Error err = Extract(
      "list_to_row",
      Value{{"length_key", rows + ".length"},
            {"table_name", "goods"},
            {"fields",
             {{{"sel_key", rows + "[$index].querySelector('.name').textContent"}, {"field_name", "name"}},
              {{"sel_key", "Number(" + rows + "[$index].querySelector('.price').textContent)"}, {"field_name", "price"}},
              {{"check_key", "!!" + rows + "[$index].querySelector('.note')"},
               {"sel_key", rows + "[$index].querySelector('.note').textContent"},
               {"field_name", "note"}},
              {{"sel_key", "null"}, {"field_name", "nothing"}}}}});
  // The check is evaluated before the selector. It is false here, so the selector, which would
  // fail on a missing element, does no harm and the step succeeds.
  ASSERT_FALSE(Extract("field", Value{{"check_key", "!!document.querySelector('#isbn')"},
                                     {"sel_key", "document.querySelector('#isbn').textContent"},
                                     {"field_name", "isbn"},
                                     {"table_name", "book"}}));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  // A null value is recorded as a null column; a sub-task without a table offers the empty text
  // for null and records nothing.
  ASSERT_FALSE(Extract("field", Value{{"sel_key", "null"}, {"field_name", "subtitle"}, {"table_name", "book"}}));
  ASSERT_FALSE(Extract("field", Value{{"sel_key", "undefined"}, {"field_name", "next"}, {"sub_task", {{"task_id", 8}}}}));
  EXPECT_TRUE(result_.FieldResultMap["book"].at("subtitle").is_null());
  // Rows from list_to_row go to their own container, and the sub-task field has no table, so
  // "book" is the only table so far.
  EXPECT_EQ(result_.FieldResultMap.size(), 1u);
  ASSERT_EQ(subs_.size(), 1u);
  // Undefined is treated like null: the sub-task still receives an entry, with empty text as its
  // id.
  EXPECT_EQ(subs_[0].BizId, "");
  // An organizer turns the rows of a list into single columns of its table.
  ASSERT_FALSE(Extract("list", Value{{"length_key", rows + ".length"},
                                    {"table_name", "prices"},
                                    {"module_name", "unused"},
                                    {"list_organize", {{"type", "row_to_column"},
                                                       {"input_field", "name"},
                                                       {"express_map", {{"apple", "apple_price"}, {"fig", "fig_price"}}},
                                                       {"output_field", "price"},
                                                       {"default_output_field", "other_price"}}},
                                    {"properties",
                                     {{{"sel_key", rows + "[$index].querySelector('.name').textContent"}, {"field_name", "name"}},
                                      {{"sel_key", rows + "[$index].querySelector('.price').textContent"},
                                       {"field_name", "price"}}}}}));
  EXPECT_EQ(Value(result_.FieldResultMap["prices"]),
            Value::parse(R"({"apple_price":"1.5","fig_price":"4","other_price":"5"})"));
  // Without a "type" the organized list records nothing.
  ASSERT_FALSE(Extract("list", Value{{"length_key", "1"}, {"table_name", "quiet"}, {"module_name", "m"},
                                    {"list_organize", {{"input_field", "name"}}},
                                    {"properties", {{{"sel_key", "'a'"}, {"field_name", "name"}}}}}));
  // Uses count because indexing would create the very table whose absence is being tested.
  EXPECT_FALSE(result_.FieldResultMap.count("quiet"));
  // The whole list_to_row step adds one element, keyed by table name, which holds all five rows.
  ASSERT_EQ(result_.ListToRowArr.size(), 1u);
  const auto& got = result_.ListToRowArr[0].at("goods");
  ASSERT_EQ(got.size(), 5u);
  // The first row has a note and the last has none; the missing key is simply left out of the row.
  EXPECT_EQ(Value(got[0]), Value::parse(R"({"name":"apple","note":"red","price":1.5})"));
  EXPECT_EQ(Value(got[4]), Value::parse(R"({"name":"kiwi","price":5.0})"));
  // For rows, the missing entry carries a number after the field name; a plain field is recorded
  // by its name alone.
  EXPECT_EQ(result_.FieldNotExistMap["goods"], std::vector<std::string>{"note:4"});
  EXPECT_EQ(result_.FieldNotExistMap["book"], std::vector<std::string>{"isbn"});
  EXPECT_FALSE(result_.FieldResultMap["book"].count("isbn"));
  for (const char* part : {"field not exist", "table=goods", "field=note:4", "table=book", "field=isbn", "biz_id=b1",
                           "describe=book"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << " in:\n" << log;
  }
}

// Separates the failures that end the action from those that only drop data. The results build up
// through the test, so each count relies on what the steps before it recorded.
TEST_F(DataExactPage, FailuresOfTheValuePipeline) {
  Open("/exact/book.html");
  const std::string anchors = "document.querySelectorAll('#toc a')";
  Value text = {{"sel_key", anchors + "[$index].textContent"}, {"field_name", "name"}};

  // A terminating keyword ends the action after the hit is recorded.
  Value keyword = text;
  // The second chapter's text contains "free", so the check fires at index 1, after the first item
  // has already passed.
  keyword["value_checks"] = {{{"value_check", "keyword"}, {"keyword", "free"}, {"terminate", true}}};
  Error err = Extract("list", Value{{"length_key", "3"}, {"table_name", "book"}, {"module_name", "toc"},
                                   {"properties", {keyword}}});
  EXPECT_EQ(err.message().rfind("[value_check:terminate]", 0), 0u) << err.message();
  // A hit is recorded under the check's name as table.module.field.
  EXPECT_EQ(result_.ValueCheckMap["keyword"], std::vector<std::string>{"book.toc.name"});
  // Ending the action discards the items already collected: the list is written whole or not at
  // all.
  EXPECT_FALSE(result_.FieldResultMap["book"].count("toc"));

  // An optimizer failing on the third item drops the whole list; earlier sub-tasks stay.
  Value regex = text;
  // The pattern matches chapters 1 and 2 but not 3, so the failure comes only at the last item.
  regex["optimizers"] = {{{"optimizer", "regex"}, {"represent", "Chapter [12]"}}};
  Value link = {{"sel_key", anchors + "[$index].href"}, {"field_name", "link"}, {"sub_task", {{"task_id", 5}}}};
  // The link comes before the failing property, so the third item's link has already been handed
  // over when the optimizer fails. That gives three sub-task entries although no row is kept.
  err = Extract("list", Value{{"length_key", "3"}, {"table_name", "book"}, {"module_name", "toc"},
                             {"properties", {link, regex}}});
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(result_.FieldResultMap["book"].count("toc"));
  EXPECT_EQ(subs_.size(), 3u);
  // One failure makes one entry, filed under the optimizer's name and keyed by the same dotted
  // path as a keyword hit.
  ASSERT_EQ(result_.OptimizeErrMap["regex"].size(), 1u);
  EXPECT_EQ(result_.OptimizeErrMap["regex"].begin()->first, "book.toc.name");

  // A "list" value that is not text ends the action with the evaluation error.
  err = Extract("list", Value{{"length_key", "1"}, {"module_name", "m"},
                             {"properties", {{{"sel_key", "$index + 1"}, {"field_name", "num"}}}}});
  EXPECT_EQ(err.message().rfind("[ListExactConf] EvaluateAsDevTools fieldName:[num] sel:[0 + 1] error:[", 0), 0u)
      << err.message();
  // A field whose check cannot be evaluated ends the action; a list property is only skipped.
  err = Extract("field", Value{{"check_key", "'yes'"}, {"sel_key", "1"}, {"field_name", "f"}});
  EXPECT_TRUE(err);
  err = Extract("list", Value{{"length_key", "1"}, {"table_name", "t"}, {"module_name", "m"},
                             {"properties", {{{"check_key", "'yes'"}, {"sel_key", "'v'"}, {"field_name", "f"}}}}});
  EXPECT_FALSE(err) << err.message();
  // With its only property skipped the list has no rows, and it is stored exactly like a list of
  // length zero.
  EXPECT_EQ(result_.FieldResultMap["t"]["m"], "null");
}

// Checks that a screenshot is a real PNG of the given size by reading its header, without decoding
// the image.
bool PngOfSize(const std::string& data_url, uint32_t width, uint32_t height) {
  const std::string prefix = "data:image;base64,";
  if (data_url.rfind(prefix, 0) != 0) return false;
  auto png = browser::DecodeBase64(data_url.substr(prefix.size()));
  // A PNG begins with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
  // then width and height of 4 bytes each. The size read below therefore ends at byte 24, and
  // anything shorter is rejected first.
  if (png.err || png.value.size() < 24 || png.value.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  // PNG numbers are stored high byte first. A width of 30 is the bytes 0, 0, 0, 30, and each step
  // shifts the sum left by 8 before adding the next byte.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be extended with ones and spoil the upper bits.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png.value[at + i]);
    return v;
  };
  return be32(16) == width && be32(20) == height;
}

// Screenshot selectors must yield an element, not text, and the stored value is a data URL.
TEST_F(DataExactPage, Screenshots) {
  Open("/exact/book.html");
  ASSERT_FALSE(Extract("image_shot", Value{{"sel_key", "document.querySelector('#shot')"},
                                          {"field_name", "cover"},
                                          {"table_name", "book"}}));
  std::string cover = result_.FieldResultMap["book"]["cover"].get<std::string>();
  EXPECT_TRUE(PngOfSize(cover, 30, 20)) << cover.substr(0, 80);
  // Standard Base64, padded.
  EXPECT_EQ((cover.size() - std::string("data:image;base64,").size()) % 4, 0u);
  // These two characters occur only in the URL-safe alphabet. The fixed prefix contains neither,
  // so the whole value can be searched.
  EXPECT_EQ(cover.find_first_of("-_"), std::string::npos);

  // The second property's check becomes "0 > 0" for the first thumbnail and "1 > 0" for the
  // second, so only the second row gets "again". The row that fails the check keeps its other
  // image.
  ASSERT_FALSE(Extract("list_image_shot",
                       Value{{"length_key", "document.querySelectorAll('.thumb').length"},
                             {"table_name", "book"},
                             {"module_name", "thumbs"},
                             {"properties",
                              {{{"sel_key", "document.querySelectorAll('.thumb')[$index]"}, {"field_name", "img"}},
                               {{"check_key", "$index > 0"},
                                {"sel_key", "document.querySelectorAll('.thumb')[$index]"},
                                {"field_name", "again"}}}}}));
  Value thumbs = ListColumn("book", "thumbs");
  ASSERT_EQ(thumbs.size(), 2u);
  EXPECT_TRUE(PngOfSize(thumbs[0]["img"], 12, 8));
  EXPECT_FALSE(thumbs[0].contains("again"));
  EXPECT_TRUE(PngOfSize(thumbs[1]["again"], 12, 8));
  // A list names the missing field as module.field, and the table is the key.
  EXPECT_EQ(result_.FieldNotExistMap["book"], std::vector<std::string>{"thumbs.again"});
}

TEST_F(DataExactPage, DownloadsThroughThePage) {
  Open("/exact/book.html");
  const std::string links = "document.querySelectorAll('.dl')";
  // The prefix completes the relative links taken from the attribute. A link containing an
  // excluded word is not downloaded at all, which keeps ready-made magnet links as they are.
  Value magnet = {{"file_type", "torrent"},
                  {"file_transfer", "torrent_to_magnet"},
                  {"schema_prefix", Url("")},
                  {"exclude_key_words", {"magnet:?xt"}}};
  ASSERT_FALSE(Extract("list_to_row", Value{{"length_key", links + ".length"},
                                           {"table_name", "files"},
                                           {"fields",
                                            {{{"sel_key", links + "[$index].getAttribute('href')"},
                                              {"field_name", "link"},
                                              {"file_download", magnet}}}}}));
  // A magnet link identifies a torrent by the SHA-1 of its bencoded info value alone, so the
  // announce entry has no part in the hash.
  const std::string hash = test::Sha1Hex(TorrentInfo().bytes());
  ASSERT_EQ(result_.ListToRowArr.size(), 1u);
  const auto& rows = result_.ListToRowArr[0].at("files");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("link"), "magnet:?xt=urn:btih:" + hash);
  EXPECT_EQ(rows[1].at("link"), "magnet:?xt=urn:btih:0123");  // excluded: kept as extracted

  // Without a transfer the file becomes a data URL of its type.
  ASSERT_FALSE(Extract("field", Value{{"sel_key", links + "[0].href"},
                                     {"field_name", "file"},
                                     {"table_name", "book"},
                                     {"file_download", {{"file_type", "torrent"}}}}));
  EXPECT_EQ(result_.FieldResultMap["book"]["file"],
            "data:torrent;base64," + plugin::file_download::Base64Encode(TorrentBytes()));
  // One request for each of the two downloads; the excluded link caused none. The server is shared
  // by the suite, so this relies on no earlier test having fetched the file.
  EXPECT_EQ(site_->server->Hits("/exact/a.torrent"), 2);
}

// The link has to pass from the page into the program and back into page script as the argument of
// a fetch, and must arrive unchanged.
TEST_F(DataExactPage, OddLinksReachTheFetchIntact) {
  Open("/exact/fetch_spy.html");
  // The spy answers without a request, so no body ever arrives: the wait ends with the limit.
  utils::clock::SetTimeScaleForTest(0.002);
  // Quotes, a backslash, line breaks, the U+2028 separator and a closing script tag are characters
  // that could end or corrupt a script string if they were pasted in without escaping.
  const std::string odd = "/exact/we\"ird\\name'\n\r\u2028</script>.torrent";
  ::testing::internal::CaptureStderr();
  Error err = Extract("list", Value{{"length_key", "1"},
                                   {"table_name", "book"},
                                   {"module_name", "odd"},
                                   {"properties",
                                    {{{"sel_key", MarshalJson(odd)},
                                      {"field_name", "f"},
                                      {"file_download", {{"file_type", "bin"}, {"schema_prefix", Url("")}}}}}}});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  // The spy keeps the arguments of each fetch. The comparison shows a single call, with the prefix
  // joined to the untouched link.
  EXPECT_EQ(Eval<Value>("window.fetched"), Value::array({Value::array({Url("") + odd, "GET"})}));
  // Running out of time does not end the action: the property is dropped, the list is left without
  // rows, and the cause appears only in the log.
  EXPECT_EQ(result_.FieldResultMap["book"]["odd"], "null");
  EXPECT_NE(log.find("[ListExactConf.DataExact] fileDownloadService.DownFile error:[download file timeout, downUrl["),
            std::string::npos)
      << log;
}

// Every download takes its listener off the tab when it ends: fetched, failed, or out of time.
TEST_F(DataExactPage, DownloadsLeaveNoListenersBehind) {
  // Only the column and the prefix vary, so the three outcomes differ in what the fetch meets and
  // not in how the step is set up.
  auto download = [&](const std::string& field, const std::string& prefix) {
    return Extract("field", Value{{"sel_key", "'/exact/a.torrent'"},
                                  {"field_name", field},
                                  {"table_name", "book"},
                                  {"file_download", {{"file_type", "torrent"}, {"schema_prefix", prefix}}}});
  };
  Open("/exact/book.html");
  // Counted after the page is open, so listeners the tab holds permanently are part of the
  // baseline.
  const size_t before = tab_->EventListenerCount();
  ::testing::internal::CaptureStderr();
  // Ten rounds of one success and one failure make a leak add up: a listener left by either kind
  // would raise the count by ten.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(download("fetched", Url("")));
    // Nothing listens on port 1: the page's fetch fails.
    ASSERT_FALSE(download("failed", "http://127.0.0.1:1"));
  }
  Open("/exact/fetch_spy.html");
  utils::clock::SetTimeScaleForTest(0.002);  // no body ever comes: the wait ends with the limit
  // A download that runs out of time still lets the step succeed, so the missing column below is
  // what shows that nothing arrived.
  ASSERT_FALSE(download("timed_out", Url("")));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result_.FieldResultMap["book"]["fetched"],
            "data:torrent;base64," + plugin::file_download::Base64Encode(TorrentBytes()));
  EXPECT_FALSE(result_.FieldResultMap["book"].contains("failed")) << log;
  EXPECT_FALSE(result_.FieldResultMap["book"].contains("timed_out")) << log;
  // The same tab was used throughout, across a navigation, so the two counts can be compared
  // directly.
  EXPECT_EQ(tab_->EventListenerCount(), before);
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact
