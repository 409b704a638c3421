/*
 * Binds the URL paths of the API to their handler functions on the given server. Handlers that
 * need the engine are wrapped in a small closure that supplies it, and the others are registered
 * directly.
 */
#include "biz/router/trawlmate/register.h"

#include "biz/handler/trawlmate/handlers.h"

namespace trawlmate::biz::router::trawlmate {

// The namespace alias below starts with "::" because a bare trawlmate would find this file's
// innermost namespace first.
void Register(http::Server& server, const spider_engine::task::Engine& engine) {
  namespace h = ::trawlmate::biz::handler::trawlmate;
  // A handler that takes the engine, as a route's handler.
  auto with = [&engine](http::Response (*handler)(const h::Engine&, http::Request&)) {
    // Runs long after Register has returned. That works because engine refers to the caller's
    // object, not to a local, while handler is a local parameter and so is captured by value.
    return [&engine, handler](http::Request& r) { return handler(engine, r); };
  };
  server.Get("/all_tasks", with(h::GetAllTasks));
  server.PostBlocking("/async_no_limt_page_task", with(h::AsyncSpiderNoLimitPageTask));
  server.GetBlocking("/async_page_task", with(h::AsyncSpiderPageTask));
  server.PostBlocking("/async_spider_epub_task", with(h::AsyncSpiderEpubTask));
  server.GetBlocking("/async_task", with(h::AsyncSpiderTask));
  // Reads a whole file: kept off the I/O threads.
  server.GetBlocking("/download", h::DownFile);
  // Needs no engine, so it goes in without the wrapper.
  server.Get("/hello", h::Hello);
  server.GetBlocking("/page_task", with(h::SpiderPageTask));
  server.PostBlocking("/pause_task", with(h::PauseTask));
  server.PostBlocking("/resume_task", with(h::ResumeTask));
  server.PostBlocking("/stop_task", with(h::StopTask));
  server.GetBlocking("/page_task_excel", with(h::SpiderPageTaskExcel));
  server.GetBlocking("/task", with(h::SpiderTask));
  server.GetBlocking("/task_excel", with(h::SpiderTaskExcel));
}

}  // namespace trawlmate::biz::router::trawlmate
