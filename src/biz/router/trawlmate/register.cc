#include "biz/router/trawlmate/register.h"

#include "biz/handler/trawlmate/handlers.h"

namespace trawlmate::biz::router::trawlmate {

void Register(http::Server& server) {
  namespace h = ::trawlmate::biz::handler::trawlmate;
  server.Get("/all_tasks", h::GetAllTasks);
  server.PostBlocking("/async_no_limt_page_task", h::AsyncSpiderNoLimitPageTask);
  server.GetBlocking("/async_page_task", h::AsyncSpiderPageTask);
  server.PostBlocking("/async_spider_epub_task", h::AsyncSpiderEpubTask);
  server.GetBlocking("/async_task", h::AsyncSpiderTask);
  // Reads a whole file: kept off the I/O threads.
  server.GetBlocking("/download", h::DownFile);
  server.Get("/hello", h::Hello);
  server.GetBlocking("/page_task", h::SpiderPageTask);
  server.GetBlocking("/page_task_excel", h::SpiderPageTaskExcel);
  server.GetBlocking("/task", h::SpiderTask);
  server.GetBlocking("/task_excel", h::SpiderTaskExcel);
}

}  // namespace trawlmate::biz::router::trawlmate
