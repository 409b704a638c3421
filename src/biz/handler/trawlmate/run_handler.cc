/*
 * Runs crawling tasks on request through two templates: Serve answers with the response record as
 * JSON, ServeWorkbook with an xlsx download. Each handler only names its record types and the
 * service function to call; the templates do the binding, the context, the choice of engine and
 * the error answers. Both bind before anything else, so a request that fails to bind starts no
 * run. The context is cancelled when the template returns, which also holds for the async
 * handlers.
 */
#include <fmt/format.h>

#include "biz/handler/bind.h"
#include "biz/handler/trawlmate/handlers.h"
#include "biz/service/spider_service.h"
#include "biz/view_service/async_service.h"
#include "http/media_type.h"
#include "utils/context/context.h"

namespace trawlmate::biz::handler::trawlmate {

namespace {

namespace api = ::trawlmate::biz::model::trawlmate;

// The context of one request: it ends with the answer, so nothing may keep depending on it.
class RequestContext {
 public:
  // The context derives from the background one and not from the connection, so nothing here
  // cancels it when the client goes away.
  RequestContext() : ctx_(utils::Context::WithCancel(utils::Context::Background())) {}
  // Cancelling in the destructor covers each way out of the templates, the error returns included.
  ~RequestContext() { ctx_->Cancel(); }
  const utils::ContextPtr& get() const { return ctx_; }

 private:
  utils::ContextPtr ctx_;
};

// Bind, call with the engine, answer: 400 with the binding or service error, else 200 with the
// response. "distributed=false" in the query keeps the run in this process.
template <typename Req, typename Resp, typename Call>
http::Response Serve(const Engine& engine, http::Request& request, Call call) {
  Req req;
  if (Error err = Bind(request, req)) return http::Response::Text(400, err.message());
  Resp resp;
  RequestContext ctx;
  // Only the exact text "false" has an effect, and only when the engine has a cluster; any other
  // value leaves the engine as given.
  const bool local = engine.Cluster && request.Query("distributed") == "false";
  if (Error err = call(local ? engine.Local() : engine, ctx.get(), req, resp)) {
    return http::Response::Text(400, err.message());
  }
  // The JSON is built before `ctx` is destroyed, so the cancel comes after the response has been
  // read.
  return http::Response::Json(200, resp.ToValue());
}

// The same for a workbook variant: the workbook as a download named by `fileName`. The workbook
// holds every row the run stores, so the run stays in this process.
template <typename Req, typename Resp, typename Call, typename Name>
http::Response ServeWorkbook(const Engine& engine, http::Request& request, Call call,
                             Name fileName) {
  Req req;
  if (Error err = Bind(request, req)) return http::Response::Text(400, err.message());
  Resp resp;
  RequestContext ctx;
  // The engine is local whatever the query says, as "distributed" is not looked at here. The
  // service also gets `resp`, but the answer is made from the returned bytes alone.
  Result<std::string> book = call(engine.Local(), ctx.get(), req, resp);
  if (book.err) return http::Response::Text(400, book.err.message());
  http::Response r =
      http::Response::Data(200, http::MediaTypeByExtension(".xlsx"), std::move(book.value));
  // The name is built from the bound request, so it can rely on the required fields being set.
  r.SetHeader("Content-Disposition", http::Response::AttachmentDisposition(fileName(req)));
  return r;
}

}  // namespace

http::Response SpiderTask(const Engine& engine, http::Request& request) {
  return Serve<api::SpiderTaskReq, api::SpiderTaskResp>(engine, request, service::SpiderTask);
}

http::Response SpiderPageTask(const Engine& engine, http::Request& request) {
  return Serve<api::SpiderPageTaskReq, api::SpiderPageTaskResp>(engine, request,
                                                                service::SpiderPageTask);
}

http::Response SpiderTaskExcel(const Engine& engine, http::Request& request) {
  return ServeWorkbook<api::SpiderTaskExcelReq, api::SpiderTaskExcelResp>(
      engine, request, service::SpiderTaskExcel, [](const api::SpiderTaskExcelReq& req) {
        // Task 7 with business id 42 downloads as task_result_7_42.xlsx.
        return fmt::format("task_result_{}_{}.xlsx", req.TaskID, req.BizID);
      });
}

http::Response SpiderPageTaskExcel(const Engine& engine, http::Request& request) {
  return ServeWorkbook<api::SpiderPageTaskExcelReq, api::SpiderPageTaskExcelResp>(
      engine, request, service::SpiderPageTaskExcel, [](const api::SpiderPageTaskExcelReq& req) {
        // Task 7 from page 1 with limit 20 downloads as task_result_7_1_20.xlsx, so different page
        // ranges of a task get different names.
        return fmt::format("task_result_{}_{}_{}.xlsx", req.TaskID, req.PageStart, req.Limit);
      });
}

http::Response AsyncSpiderTask(const Engine& engine, http::Request& request) {
  return Serve<api::AsyncSpiderTaskReq, api::AsyncSpiderTaskResp>(engine, request,
                                                                  view_service::AsyncSpiderTask);
}

http::Response AsyncSpiderPageTask(const Engine& engine, http::Request& request) {
  return Serve<api::AsyncSpiderPageTaskReq, api::AsyncSpiderPageTaskResp>(
      engine, request, view_service::AsyncSpiderPageTask);
}

http::Response AsyncSpiderNoLimitPageTask(const Engine& engine, http::Request& request) {
  return Serve<api::AsyncSpiderNoLimitPageTaskReq, api::AsyncSpiderNoLimitPageTaskResp>(
      engine, request, view_service::AsyncNoLimitPageTask);
}

// Serve calls with four arguments, so the lambda carries the extra flag to the service. It is
// captured by value and worked out before Serve binds the request.
http::Response AsyncSpiderEpubTask(const Engine& engine, http::Request& request) {
  // Both conditions are needed: a client anywhere can send the header, and a loopback peer need
  // not be the desktop app.
  bool fromDesktopApp = IsLoopbackPeer(request.remote_address()) &&
                        request.Header(view_service::kDesktopClientHeader) ==
                            view_service::kDesktopClientValue;
  return Serve<api::AsyncSpiderEpubTaskReq, api::AsyncSpiderEpubTaskResp>(
      engine, request,
      [fromDesktopApp](const Engine& engine, const utils::ContextPtr& ctx,
                       const api::AsyncSpiderEpubTaskReq& req, api::AsyncSpiderEpubTaskResp& resp) {
        return view_service::AsyncSpiderEpubTask(engine, ctx, req, resp, fromDesktopApp);
      });
}

}  // namespace trawlmate::biz::handler::trawlmate
