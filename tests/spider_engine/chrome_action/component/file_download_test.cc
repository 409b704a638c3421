/*
 * Checks how a file is downloaded through a browser page and turned into a value. The helpers that
 * build the URL, filter links and write the fetch script come first, then DownFile itself, then
 * the FileDownload component. No browser runs: FakePage supplies the page hooks, keeps the scripts
 * it is asked to evaluate and replays network events from another thread, from which DownFile
 * picks its request and body. The component is driven by a canned download routine instead, so its
 * conversions are checked apart from the page.
 */
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/bencode_writer.h"
#include "utils/clock/clock.h"
#include "utils/download_file/download_file.h"
#include "utils/strings/strings.h"

namespace trawlmate::utils::download_file {
namespace {

TEST(GetDownUrl, OnlyLowerCaseSchemesAreAbsolute) {
  struct Case {
    const char* prefix;
    const char* value;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1", "/a.torrent", "http://127.0.0.1/a.torrent"},
      {"P", "http://127.0.0.1/a", "http://127.0.0.1/a"},
      {"P", "https://127.0.0.1/a", "https://127.0.0.1/a"},
      {"P", "HTTP://127.0.0.1/a", "PHTTP://127.0.0.1/a"},
      {"P", "magnet:?xt=1", "Pmagnet:?xt=1"},
      {"", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDownUrl(c.prefix, c.value), c.want) << c.value;
}

TEST(ShouldDownload, KeywordLists) {
  struct Case {
    const char* link;
    std::vector<std::string> exclude, include;
    bool want;
  } cases[] = {
      {"magnet:?xt=urn:btih:1", {"magnet:?xt"}, {}, false},
      {"http://h/a.torrent", {"magnet:?xt"}, {".torrent"}, true},
      {"http://h/a.zip", {}, {".torrent"}, false},
      {"http://h/a.torrent?x", {}, {".torrent", "?x"}, true},
      {"http://h/a.torrent", {}, {".torrent", "?x"}, false},
      {"anything", {}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldDownload(c.link, c.exclude, c.include), c.want) << c.link;
}

TEST(JsonQuoted, EscapesWhatWouldBreakTheScript) {
  const std::string inputs[] = {
      "http://127.0.0.1/a.torrent",
      "it's \"quoted\" and back\\slashed",
      "line\nbreak\rand\ttab\x01\x7f",
      "sep\u2028para\u2029end",
      "</script><script>alert(1)</script><!--",
      "中文链接/种子.torrent",
      "${template} `tick`",
  };
  for (const auto& in : inputs) {
    std::string lit = strings::JsonQuoted(in);
    ASSERT_GE(lit.size(), 2u);
    EXPECT_EQ(lit.front(), '"');
    EXPECT_EQ(lit.back(), '"');
    EXPECT_EQ(lit.find('\n'), std::string::npos) << lit;
    EXPECT_EQ(lit.find('\r'), std::string::npos) << lit;
    // U+2028 and U+2029 are legal inside a JSON string but ended a line in older JavaScript, where
    // a raw one would break the string literal.
    EXPECT_EQ(lit.find("\u2028"), std::string::npos) << lit;
    EXPECT_EQ(lit.find("\u2029"), std::string::npos) << lit;
    // With no raw '<' in the literal, neither "</script>" nor "<!--" can take effect where the
    // script is embedded in HTML.
    EXPECT_EQ(lit.find('<'), std::string::npos) << lit;
    // Every escape used is also JSON's, so a JSON reader gives back the text exactly.
    auto back = ParseJson(lit);
    ASSERT_TRUE(back.ok()) << lit << ": " << back.err.message();
    EXPECT_EQ(back.value.get<std::string>(), in);
  }
  // Each byte that is not valid UTF-8 becomes U+FFFD: 0xff can't start a character, and 0xe4
  // starts one that is cut short. The input is written as two literals because "\xffb" would be
  // read as one longer hex escape.
  EXPECT_EQ(strings::JsonQuoted("a\xff" "b\xe4"), "\"a\\ufffdb\\ufffd\"");
  // An encoded surrogate.
  EXPECT_EQ(strings::JsonQuoted("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
}

// The quote in the link has to arrive escaped, or it would end the string early. The script reads
// the body to its end but returns nothing, since the bytes are collected by way of the network
// events.
TEST(BuildFetchScript, FetchesTheLinkWithGet) {
  EXPECT_EQ(BuildFetchScript("http://127.0.0.1/a\"b"),
            "(async () => { const r = await fetch(\"http://127.0.0.1/a\\\"b\", {method: \"GET\"}); "
            "await r.arrayBuffer(); })()");
}

// A page that answers the fetch script by sending network events from another thread.
struct FakePage {
  std::string request_url;  // what the browser reports as the request's URL
  // May also hold an Error, to play a browser that can no longer give the body.
  Result<std::string> body = std::string("BODY");
  // When set, evaluate returns it and sends no events, whatever send_events says.
  Error evaluate_err;
  bool send_events = true;
  std::vector<std::string> scripts;
  std::shared_ptr<DownloadCapture> capture;
  int listening = 0;  // listeners on the page now
  std::mutex mu;  // guards threads: the event thread starts the body reader
  std::vector<std::thread> threads;

  // Joins until no thread is left. The lock is released before each join because the event thread
  // may call Start() to add the body reader, and would block for ever on a mutex held here. A
  // reader added during a join is found on the next pass.
  ~FakePage() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (threads.empty()) return;
        t = std::move(threads.back());
        threads.pop_back();
      }
      t.join();
    }
  }

  // Called from the test's thread by evaluate and, through the spawn hook, from the event thread,
  // hence the lock.
  void Start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu);
    threads.emplace_back(std::move(job));
  }

  // The hooks hold a pointer to this page, so the page must outlive them and everything they
  // started.
  PageHooks Hooks() {
    PageHooks h;
    h.listen = [this](std::shared_ptr<DownloadCapture> c) -> std::function<void()> {
      // Kept so that evaluate can send events to it: listening has to come before evaluating, or
      // there is no capture to call.
      capture = std::move(c);
      ++listening;
      // The caller gets back the function that ends the listening, and the count shows whether it
      // was called.
      return [this] { --listening; };
    };
    h.evaluate = [this](const std::string& script) {
      // Recorded before the error is looked at, so an empty list means that evaluate was not
      // called at all.
      scripts.push_back(script);
      if (evaluate_err) return evaluate_err;
      if (send_events) {
        // The events arrive on their own thread, possibly after evaluate has returned. r0 is a
        // foreign request that starts and finishes first and must not be taken for the download;
        // r1 has the URL under test.
        Start([this] {
          capture->OnRequestWillBeSent("http://127.0.0.1/other", "r0");
          capture->OnLoadingFinished("r0");
          capture->OnRequestWillBeSent(request_url, "r1");
          capture->OnLoadingFinished("r1");
          capture->OnLoadingFinished("r1");  // later events are ignored
        });
      }
      return Error();
    };
    h.fetch_body = [this](const std::string& id) -> Result<std::string> {
      // The body may be asked for only under the id of the matching request, not for r0.
      EXPECT_EQ(id, "r1");
      return body;
    };
    // The body reader joins the same list of threads, so the destructor waits for it as well.
    h.spawn = [this](std::function<void()> job) { Start(std::move(job)); };
    return h;
  }
};

TEST(DownFile, CapturesTheBodyOfTheMatchingRequest) {
  FakePage page;
  page.request_url = "http://127.0.0.1/f/a.torrent";
  auto r = DownFile(Context::Background(), "http://127.0.0.1", {}, {".torrent"}, "/f/a.torrent", page.Hooks());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "BODY");
  ASSERT_EQ(page.scripts.size(), 1u);
  EXPECT_NE(page.scripts[0].find("\"http://127.0.0.1/f/a.torrent\""), std::string::npos);
}

TEST(DownFile, SkippedLinksAndFailures) {
  {
    // An excluded link is a success with an empty body, and the page is not asked to run anything.
    FakePage page;
    auto r = DownFile(Context::Background(), "", {"magnet:?xt"}, {}, "magnet:?xt=urn:btih:1", page.Hooks());
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.value.empty());
    EXPECT_TRUE(page.scripts.empty());
  }
  {
    // A request that finished but whose body can't be read is no error either: the result is
    // empty, just as for a skipped link.
    FakePage page;
    page.request_url = "http://127.0.0.1/a";
    page.body = Error::Msg("No resource with given identifier found");
    auto r = DownFile(Context::Background(), "", {}, {}, "http://127.0.0.1/a", page.Hooks());
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.value.empty());
  }
  {
    // A script that fails ends the download with the script's own error text, unchanged.
    FakePage page;
    page.evaluate_err = Error::Msg("TypeError: Failed to fetch");
    auto r = DownFile(Context::Background(), "", {}, {}, "http://127.0.0.1/a", page.Hooks());
    EXPECT_EQ(r.err.message(), "TypeError: Failed to fetch");
  }
}

// A request does finish, but under a URL that differs from the one asked for, so the download goes
// on waiting until its time is up.
TEST(DownFile, TimesOutWhenNoRequestMatches) {
  // Makes the wait a thousand times shorter. The scale is global, so it is put back right after
  // the call, before other tests can run with it.
  clock::SetTimeScaleForTest(0.001);
  FakePage page;
  page.request_url = "http://127.0.0.1/rewritten";
  auto r = DownFile(Context::Background(), "", {}, {}, "http://127.0.0.1/a", page.Hooks());
  clock::SetTimeScaleForTest(1);
  EXPECT_EQ(r.err.message(), "download file timeout, downUrl[http://127.0.0.1/a]");
}

TEST(DownFile, StopsWhenTheTabContextEnds) {
  FakePage page;
  // Without events and with the clock at its normal scale, the cancel after 20 ms is what ends the
  // wait.
  page.send_events = false;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->Cancel();
  });
  auto r = DownFile(ctx, "", {}, {}, "http://127.0.0.1/a", page.Hooks());
  canceller.join();
  // The wording speaks of a context timeout for a plain cancel as well.
  EXPECT_EQ(r.err.message(), "download file failed, cause context timeout, downUrl[http://127.0.0.1/a]");
}

// The capture listens to the page only while its download runs, however the download ends.
TEST(DownFile, ListensOnlyWhileTheDownloadRuns) {
  // One case for each way a download can end: body fetched, script failed, time run out, context
  // cancelled.
  struct Case {
    const char* name;
    std::function<void(FakePage&)> set_up;
    bool cancel;  // the context ends while the download waits
    bool failed;
  } cases[] = {
      {"fetched", [](FakePage& p) { p.request_url = "http://127.0.0.1/a"; }, false, false},
      {"fetch failed", [](FakePage& p) { p.evaluate_err = Error::Msg("Failed to fetch"); }, false, true},
      {"out of time", [](FakePage& p) { p.request_url = "http://127.0.0.1/x"; }, false, true},
      {"context ended", [](FakePage& p) { p.send_events = false; }, true, true},
  };
  for (const auto& c : cases) {
    FakePage page;
    c.set_up(page);
    auto ctx = Context::WithCancel(Context::Background());
    PageHooks hooks = page.Hooks();
    // The original hook is copied out first, because the wrapper below replaces it and would
    // otherwise call itself.
    auto evaluate = hooks.evaluate;
    // Runs in the middle of the download, which makes it the place to see that listening began
    // before the script and to cancel the context while DownFile is still at work.
    hooks.evaluate = [&](const std::string& script) {
      EXPECT_EQ(page.listening, 1) << c.name;
      if (c.cancel) ctx->Cancel();
      return evaluate(script);
    };
    clock::SetTimeScaleForTest(0.001);
    auto r = DownFile(ctx, "", {}, {}, "http://127.0.0.1/a", hooks);
    clock::SetTimeScaleForTest(1);
    EXPECT_EQ(static_cast<bool>(r.err), c.failed) << c.name << ": " << r.err.message();
    // Checked as soon as DownFile has returned, so the listener must be gone by then and not only
    // when the page is destroyed.
    EXPECT_EQ(page.listening, 0) << c.name;
  }
}

}  // namespace
}  // namespace trawlmate::utils::download_file

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_download {
namespace {

const utils::context_map::ContextMap kCtx{{"task_id", 3}, {"biz_id", "b"}, {"depth", 1}, {"describe", ""}};

// Loading refuses an empty file_type and fields of the wrong type, but accepts a file_transfer
// nobody knows: that name is reported only when a file is converted, as the next test shows.
TEST(FileDownload, LoadChecks) {
  struct Case {
    const char* conf;
    const char* err;  // prefix, or nullptr when fine
  } cases[] = {
      {R"({"file_type": "torrent", "file_transfer": "torrent_to_magnet", "include_key_words": [".torrent"]})", nullptr},
      {R"({"file_type": "torrent", "file_transfer": "no_such_transfer"})", nullptr},
      {R"({"schema_prefix": "http://127.0.0.1"})", "[FileDownload.DecodeAndCheckConf] fileType:[] is invalid"},
      {R"({"file_type": "torrent", "exclude_key_words": "magnet"})", "[FileDownload.DecodeAndCheckConf] Decode error["},
      {R"({"file_type": 1})", "[FileDownload.DecodeAndCheckConf] Decode error["},
  };
  for (const auto& c : cases) {
    FileDownload fd;
    Error err = fd.DecodeAndCheck(Value::parse(c.conf), 3);
    if (c.err == nullptr) {
      EXPECT_TRUE(err.ok()) << c.conf << ": " << err.message();
    } else {
      // rfind from position 0 matches only at the start, so c.err is compared as a prefix and the
      // decoder's own details may follow it.
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    }
  }
}

// Makes a download routine that ignores its arguments and returns the given result on each call,
// so the tests below depend on the conversion alone.
DownloadRoutine Returning(Result<std::string> r) {
  return [r](const utils::ContextPtr&, const std::string&, const std::vector<std::string>&,
             const std::vector<std::string>&, const Value&, const utils::context_map::ContextMap&) { return r; };
}

// A downloaded body becomes a base64 data URL or, with torrent_to_magnet, a magnet link. An empty
// body, as a skipped link gives, leaves the link itself as the value. A download error is passed
// on as it is.
TEST(FileDownload, DownFileOutcomes) {
  using test::Bencode;
  // The hash in a magnet link is the SHA-1 of the bencoded info dictionary alone, so the expected
  // value is computed from that inner part and not from the whole file.
  std::string torrent =
      Bencode::Dict({{"info", Bencode::Dict({{"name", Bencode::Str("a")}, {"pieces", Bencode::Str("")}})}}).bytes();
  struct Case {
    const char* conf;
    Result<std::string> downloaded;
    Value want;
    const char* err;
  } cases[] = {
      {R"({"file_type": "torrent"})", std::string("hello"), "data:torrent;base64,aGVsbG8=", nullptr},
      {R"({"file_type": "torrent"})", std::string(), "/a.torrent", nullptr},
      {R"({"file_type": "torrent"})", Error::Msg("download file timeout, downUrl[x]"), nullptr,
       "download file timeout, downUrl[x]"},
      {R"({"file_type": "torrent", "file_transfer": "zip"})", std::string("x"), nullptr, "file_transfer:[zip] not exist"},
      {R"({"file_type": "torrent", "file_transfer": "torrent_to_magnet"})", torrent,
       "magnet:?xt=urn:btih:" + test::Sha1Hex(Bencode::Dict({{"name", Bencode::Str("a")}, {"pieces", Bencode::Str("")}}).bytes()),
       nullptr},
  };
  for (const auto& c : cases) {
    FileDownload fd;
    ASSERT_TRUE(fd.DecodeAndCheck(Value::parse(c.conf), 3).ok());
    auto r = fd.DownFile(utils::Context::Background(), Returning(c.downloaded), "f", "/a.torrent", kCtx);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << c.conf << ": " << r.err.message();
      EXPECT_EQ(r.value, c.want) << c.conf;
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.conf;
    }
  }
}

// Three bytes make four characters, and a shorter rest is padded: "f" gives "Zg==", "fo" gives
// "Zm8=". The bytes ff fe give "//4=", which shows the standard alphabet with '/' and that high
// bytes are not sign-extended.
TEST(Base64Encode, Rfc4648) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::file_download
