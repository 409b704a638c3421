// The handlers of the crawling API. The run handlers make runs of the engine they are given. Each
// binds its request record (400 with the binding error's
// text when that fails), calls its service with a context of its own and a fresh response record,
// and answers 400 with the service's error text, or 200 with the response as JSON. The workbook
// variants answer the workbook as a download instead; the download route serves a result file.
#pragma once

#include <string_view>

#include "http/http.h"
#include "spider_engine/task/engine.h"

namespace trawlmate::biz::handler::trawlmate {

using Engine = spider_engine::task::Engine;

// GET /all_tasks: the task catalogue.
http::Response GetAllTasks(const Engine& engine, http::Request& request);
// POST /async_no_limt_page_task
http::Response AsyncSpiderNoLimitPageTask(const Engine& engine, http::Request& request);
// GET /async_page_task
http::Response AsyncSpiderPageTask(const Engine& engine, http::Request& request);
// POST /async_spider_epub_task
http::Response AsyncSpiderEpubTask(const Engine& engine, http::Request& request);
// GET /async_task
http::Response AsyncSpiderTask(const Engine& engine, http::Request& request);
// GET /download?file_name=...: a result file from the folder of its kind, as an attachment. Only a
// plain file name is served: one holding "/", "\", a NUL or being "." or "..", before or after
// percent-decoding, one of no known kind, one whose real path (links resolved) leaves the result
// folders, and a missing file are all answered 404.
http::Response DownFile(http::Request& request);
// GET /hello
http::Response Hello(http::Request& request);
// GET /page_task
http::Response SpiderPageTask(const Engine& engine, http::Request& request);
// GET /page_task_excel
http::Response SpiderPageTaskExcel(const Engine& engine, http::Request& request);
// GET /task
http::Response SpiderTask(const Engine& engine, http::Request& request);
// GET /task_excel
http::Response SpiderTaskExcel(const Engine& engine, http::Request& request);

// POST /stop_task?tag=<run tag>[&grace=<seconds>], POST /pause_task?tag=, POST /resume_task?tag=:
// steer a run in progress (of this process, or shared with it). 200 with {"tag", "state"}; 404
// for a tag of no run in progress; 400 for a missing tag or a grace outside 0..300.
http::Response StopTask(const Engine& engine, http::Request& request);
http::Response PauseTask(const Engine& engine, http::Request& request);
http::Response ResumeTask(const Engine& engine, http::Request& request);

// Whether a peer address as the server records it ("127.0.0.1:5000", "::1:5000") is a loopback
// address (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6).
bool IsLoopbackPeer(std::string_view remote_address);

}  // namespace trawlmate::biz::handler::trawlmate
