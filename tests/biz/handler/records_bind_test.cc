// The API records' text and JSON forms, and binding a request record from the query or a JSON body
// through the handlers (every case here fails or ends before a run is made).
#include <gtest/gtest.h>

#include <functional>

#include "biz/handler/bind.h"
#include "biz/handler/trawlmate/handlers.h"
#include "biz/model/trawlmate/trawlmate.h"
#include "http/http.h"

namespace trawlmate::biz {
namespace {

namespace api = ::trawlmate::biz::model::trawlmate;
namespace h = ::trawlmate::biz::handler::trawlmate;

http::Request Get(const std::string& target) { return http::Request("GET", target); }

// Bind reads the body only under the JSON content type, so the header matters as much as the text.
// The charset parameter checks that the type is recognised with something after it.
http::Request PostJson(const std::string& target, const std::string& body) {
  http::Request r("POST", target);
  r.AddHeader("Content-Type", "application/json; charset=utf-8");
  r.set_body(body);
  return r;
}

TEST(Records, TextForms) {
  // An optional left empty prints as <nil> and its getter answers 0, so a caller that must tell
  // "not sent" from a sent 0 has to ask IsSetPoolSize.
  api::SpiderTaskReq req{1, "abc", std::nullopt};
  EXPECT_EQ(req.String(), "SpiderTaskReq({TaskID:1 BizID:abc PoolSize:<nil>})");
  EXPECT_EQ(req.GetPoolSize(), 0);
  EXPECT_FALSE(req.IsSetPoolSize());
  req.PoolSize = 5;
  EXPECT_EQ(req.String(), "SpiderTaskReq({TaskID:1 BizID:abc PoolSize:5})");
  // The record type is spelled out because nullptr gives the template nothing to deduce it from.
  EXPECT_EQ(api::String<api::SpiderTaskReq>(nullptr), "<nil>");
  EXPECT_EQ(api::String(&req), req.String());

  api::SpiderTaskResp resp;
  // Filled by position, so the order of the struct's fields matters: count 2, one create needed
  // and done, no failed creates, one update needed, none done, and u1 and u2 as the failed
  // updates.
  resp.Results.push_back({"t", 2, 1, 1, {}, 1, 0, {"u1", "u2"}});
  resp.TaskErrs.push_back({7, {{"b", 2, {"e1"}}}});
  resp.CostTime = "函数执行耗时:1s";
  EXPECT_EQ(resp.String(),
            "SpiderTaskResp({Results:[{TableName:t Count:2 NeedCreateCount:1 SuccessCreateCount:1 "
            "FailedCreateUniqIds:[] NeedUpdateCount:1 SuccessUpdateCount:0 "
            "FailedUpdateUniqIds:[u1 u2]}] TaskErrs:[{TaskID:7 BizErrs:[{BizID:b Depth:2 "
            "ErrMsgs:[e1]}]}] CostTime:函数执行耗时:1s})");
  EXPECT_EQ(api::HelloReq().String(), "HelloReq({})");
}

TEST(Records, JsonFormsWriteEveryKeyAndEmptyListsAsNull) {
  // An empty list is null here, though the text form above prints it as []. An empty text stays
  // "", and a list with entries stays an array, as "x" shows. The wanted keys are in sorted order
  // because MarshalJson writes them so, not in the order of the fields.
  struct Case {
    Value got;
    const char* want;
  } cases[] = {
      {api::SpiderTaskResp().ToValue(), R"({"cost_time":"","results":null,"task_errs":null})"},
      {api::GetAllTasksResp().ToValue(), R"({"max_depth":0,"multi_row_tasks":null})"},
      {api::TaskErr{3, {{"b", 1, {}}}}.ToValue(),
       R"({"biz_errs":[{"biz_id":"b","depth":1,"err_msgs":null}],"task_id":3})"},
      {api::GenericSaveResult{"t", 1, 1, 0, {"x"}, 0, 0, {}}.ToValue(),
       R"({"count":1,"failed_create_uniq_ids":["x"],"failed_update_uniq_ids":null,)"
       R"("need_create_count":1,"need_update_count":0,"success_create_count":0,)"
       R"("success_update_count":0,"table_name":"t"})"},
      {api::AsyncSpiderTaskResp{"任务已提交"}.ToValue(), R"({"msg":"任务已提交"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJson(c.got), c.want);
}

// A run handler with an empty engine: binding fails before the engine is used.
std::function<http::Response(http::Request&)> WithoutEngine(
    http::Response (*handler)(const h::Engine&, http::Request&)) {
  // Drops the engine parameter so these handlers fit the same table as DownFile, which takes none.
  // The temporary engine lives until the handler returns.
  return [handler](http::Request& r) { return handler(h::Engine{}, r); };
}

TEST(Binding, FailuresAnswer400WithTheMessage) {
  // One more than the largest int64, 9223372036854775807. The pool_size case does the same for
  // int32 with 2147483648, one above 2147483647.
  const std::string big = "9223372036854775808";
  // A parameter that is present but empty ("task_id=") is a decoding error, not a missing one.
  // When a request has two faults, one message comes back: the body with the oversized task_id
  // also lacks time_out, yet the answer is about task_id. A JSON number is not turned into a text,
  // so biz_ids 7 is refused, and 1.5 is not cut down to 1.
  struct Case {
    std::function<http::Response(http::Request&)> handler;
    http::Request request;
    std::string want;  // the body, or its beginning when it ends in "..."
  } cases[] = {
      {WithoutEngine(h::SpiderTask), Get("/task?biz_id=1"),
       "'TaskID' field is a 'required' parameter, but the request body does not have this "
       "parameter 'task_id'"},
      {WithoutEngine(h::SpiderTask), Get("/task?task_id=abc&biz_id=1"),
       "unable to decode 'abc' as int64: invalid syntax"},
      {WithoutEngine(h::SpiderTask), Get("/task?task_id=" + big + "&biz_id=1"),
       "unable to decode '" + big + "' as int64: value out of range"},
      {WithoutEngine(h::SpiderTask), Get("/task?task_id=1&biz_id=1&pool_size=2147483648"),
       "unable to decode '2147483648' as int32: value out of range"},
      {WithoutEngine(h::SpiderTask), Get("/task?task_id=1"),
       "'BizID' field is a 'required' parameter, but the request body does not have this "
       "parameter 'biz_id'"},
      {WithoutEngine(h::SpiderPageTaskExcel), Get("/page_task_excel?task_id=1&page_start=1&limit=1x"),
       "unable to decode '1x' as int32: invalid syntax"},
      {WithoutEngine(h::AsyncSpiderTask), Get("/async_task?task_id=&biz_id=1"),
       "unable to decode '' as int64: invalid syntax"},
      // task_id and biz_ids come from the body; time_out is missing.
      {WithoutEngine(h::AsyncSpiderNoLimitPageTask),
       PostJson("/async_no_limt_page_task", R"({"task_id": 1, "biz_ids": "a"})"),
       "'TimeOut' field is a 'required' parameter, but the request body does not have this "
       "parameter 'time_out'"},
      {WithoutEngine(h::AsyncSpiderNoLimitPageTask),
       PostJson("/async_no_limt_page_task", R"({"task_id": 1.5, "biz_ids": "a", "time_out": 5})"),
       "unable to decode '1.5' as int64: not a whole number"},
      {WithoutEngine(h::AsyncSpiderNoLimitPageTask),
       PostJson("/async_no_limt_page_task", R"({"task_id": )" + big + R"(, "biz_ids": "a"})"),
       "unable to decode '" + big + "' as int64: value out of range"},
      {WithoutEngine(h::AsyncSpiderNoLimitPageTask),
       PostJson("/async_no_limt_page_task", R"({"task_id": 1, "biz_ids": 7, "time_out": 5})"),
       "unable to decode '7' as string: a JSON number is not a text"},
      {WithoutEngine(h::AsyncSpiderNoLimitPageTask), PostJson("/async_no_limt_page_task", R"({"task_id": 1,)"),
       "unable to decode the JSON body: ..."},
      {WithoutEngine(h::AsyncSpiderEpubTask), PostJson("/async_spider_epub_task", "[1]"),
       "unable to decode the JSON body: a JSON array is not an object"},
      {WithoutEngine(h::AsyncSpiderEpubTask),
       PostJson("/async_spider_epub_task",
                R"({"task_id": 1, "biz_id": "b", "attach_file_name": "a"})"),
       "'FileDir' field is a 'required' parameter, but the request body does not have this "
       "parameter 'file_dir'"},
      {h::DownFile, Get("/download"),
       "'FileName' field is a 'required' parameter, but the request body does not have this "
       "parameter 'file_name'"},
  };
  // By non-const reference, since the handlers take a mutable request.
  for (auto& c : cases) {
    http::Response r = c.handler(c.request);
    EXPECT_EQ(r.status, 400) << c.request.target();
    // Only the malformed JSON case uses this, as the parser's own wording follows the fixed part.
    // The three dots are cut off, and rfind from position 0 then tests that the body begins with
    // the rest.
    if (c.want.size() > 3 && c.want.substr(c.want.size() - 3) == "...") {
      EXPECT_EQ(r.body.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want) << c.request.target();
    }
  }
}

TEST(Binding, BodyFieldsBindAndTheQueryWins) {
  api::AsyncSpiderNoLimitPageTaskReq req;
  // task_id is in both places with different values, 8 in the query and 7 in the body, so the
  // bound value shows which one wins. The other fields come from the body alone.
  auto r = PostJson("/async_no_limt_page_task?task_id=8",
                    R"({"task_id": 7, "biz_ids": "a,b", "time_out": 3, "pool_size": 2,
                        "page_wait_time": null})");
  // Bind returns an Error that is true on failure, so false here means the record was filled.
  ASSERT_FALSE(handler::Bind(r, req));
  EXPECT_EQ(req.TaskID, 8);
  EXPECT_EQ(req.BizIds, "a,b");
  EXPECT_EQ(req.TimeOut, 3);
  EXPECT_EQ(req.GetPoolSize(), 2);
  // An explicit JSON null leaves an optional field unset, just like attach_file_name, which the
  // body does not mention at all.
  EXPECT_FALSE(req.IsSetPageWaitTime());
  EXPECT_FALSE(req.IsSetAttachFileName());

  // A body without the JSON content type is not read.
  http::Request plain("POST", "/async_no_limt_page_task");
  // The same kind of body would satisfy the required fields if it were read, so the malformed
  // error shows that it was ignored and they counted as missing.
  plain.set_body(R"({"task_id": 7, "biz_ids": "a", "time_out": 3})");
  api::AsyncSpiderNoLimitPageTaskReq unread;
  EXPECT_TRUE(handler::Bind(plain, unread).Is(ErrorKind::kMalformed));
}

TEST(Handlers, HelloAndLoopbackPeers) {
  // Kept in a variable because Hello takes a non-const reference, which cannot bind to a
  // temporary.
  auto r = Get("/hello");
  http::Response a = h::Hello(r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":"Welcome !"})");

  struct Case {
    const char* peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true},  {"127.3.4.5:1", true},
      {"::1:5000", true},        {"::ffff:127.0.0.1:80", true},
      {"10.0.0.1:5000", false},  {"::ffff:10.0.0.1:80", false},
      {"2001:db8::1:80", false}, {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h::IsLoopbackPeer(c.peer), c.loopback) << c.peer;
}

}  // namespace
}  // namespace trawlmate::biz
