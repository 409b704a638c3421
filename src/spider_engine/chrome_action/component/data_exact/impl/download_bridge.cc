/*
 * Runs a property's download rule inside the page of a tab and returns the rule's output, or
 * nullopt once the failure is logged. DownloadValue builds the hooks, passes the rule a routine
 * that calls DownFile with them, and then closes the BodyJobs set. Events come in through the
 * tab's listener, body reads go out to a shared pool, and the set's counter, guarded by its mutex,
 * is what lets DownloadValue wait for them before the tab can go away.
 */
#include "spider_engine/chrome_action/component/data_exact/impl/download_bridge.h"

#include <fmt/format.h>

#include "client/log.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

namespace file_download = plugin::file_download;

namespace {

// The routine's own failures go to the general log: an unreadable body with its link, a fetch
// script the page refused with the execution's fields and the script.
void LogDownloadFaults(const utils::download_file::Downloaded& out,
                       const cm::ContextMap& context_map) {
  // Tested apart from the script failure below, so one download can log both. Logging here does
  // not change the result that the routine returns.
  if (out.body_error)
    client::Default().Error(out.body_error.message(), {{"downUrl", out.down_url}});
  if (!out.failed_script.empty()) {
    client::Fields fields = ContextLogFields(context_map);
    fields.emplace_back("down_js", out.failed_script);
    // The message comes from out.err, so this has to run while the error is still in place.
    client::Default().Error(out.err.message(), fields);
  }
}

}  // namespace

std::optional<Value> DownloadValue(browser::BrowserTab& tab, const FieldConf& f, const Value& value,
                                   std::string_view prefix, const cm::ContextMap& context_map) {
  file_download::FileDownload fd;
  if (Error err = fd.DecodeAndCheck(Value(f.FileDownload), cm::GetTaskId(context_map))) {
    LogError(context_map, fmt::format("{} file_download.GetService error:[{}], fieldName:[{}]",
                                      prefix, err.message(), f.FieldName));
    return std::nullopt;
  }
  // Made fresh per download, since a closed set does not open again.
  auto jobs = std::make_shared<BodyJobs>();
  utils::download_file::PageHooks hooks = TabPageHooks(tab, jobs);
  file_download::DownloadRoutine routine =
      [&hooks](const utils::ContextPtr& ctx, const std::string& schema_prefix,
               const std::vector<std::string>& exclude, const std::vector<std::string>& include,
               const Value& input, const cm::ContextMap& cmap) {
        utils::download_file::Downloaded out =
            utils::download_file::DownFile(ctx, schema_prefix, exclude, include, input, hooks);
        // Must come before the return below, which moves the value and the error out of the struct
        // this call reads.
        LogDownloadFaults(out, cmap);
        return Result<std::string>(std::move(out.value), std::move(out.err));
      };
  auto out = fd.DownFile(tab.BrowserTabCtx(), routine, f.FieldName, value, context_map);
  // Waits on success and failure alike, because the hooks used by a running read point at this
  // tab.
  jobs->CloseAndWait();
  if (out.err) {
    LogError(context_map, fmt::format("{} fileDownloadService.DownFile error:[{}], fieldName:[{}]",
                                      prefix, out.err.message(), f.FieldName));
    return std::nullopt;
  }
  return std::move(out.value);
}

namespace {

// Response bodies are read here, never on the thread that reads the connection.
utils::WorkerPool& BodyReaders() {
  // Created on first use and deliberately left allocated, so static destruction at exit does not
  // touch it.
  static auto* pool = new utils::WorkerPool("file_download_body", 4);
  return *pool;
}

}  // namespace

// A job offered after closing is dropped without notice to the caller, so work that must happen
// does not belong here.
void BodyJobs::Spawn(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // Raised before the job reaches the pool, so that CloseAndWait also waits for jobs that are
    // queued but not yet started.
    ++running_;
  }
  BodyReaders().Submit([self = shared_from_this(), job = std::move(job)] {
    job();
    std::lock_guard<std::mutex> lock(self->mu_);
    // Lowered under the lock that the waiter's predicate runs under, so the wake-up cannot be
    // missed; just the last job to end needs to notify.
    if (--self->running_ == 0) self->cv_.notify_all();
  });
}

void BodyJobs::CloseAndWait() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  // The predicate is tested before sleeping, so a set with no jobs returns at once, and again
  // after a spurious wake-up.
  cv_.wait(lock, [this] { return running_ == 0; });
}

utils::download_file::PageHooks TabPageHooks(browser::BrowserTab& tab,
                                             const std::shared_ptr<BodyJobs>& jobs) {
  using utils::download_file::DownloadCapture;
  utils::download_file::PageHooks hooks;
  browser::BrowserTab* t = &tab;
  // Returns the function that removes the listener; whoever called listen has to run it, while the
  // tab still exists.
  hooks.listen = [t](std::shared_ptr<DownloadCapture> capture) -> std::function<void()> {
    // The capture is held weakly: the download that owns it removes the listener when it ends.
    std::weak_ptr<DownloadCapture> weak = capture;
    uint64_t id = t->AddEventListener(
        {"Network.requestWillBeSent", "Network.loadingFinished"},
        [weak](std::string_view method, const Value& params) {
          if (method == "Network.requestWillBeSent") {
            // An empty lock means that the download is over, and a late event is then ignored.
            auto c = weak.lock();
            if (!c) return;
            const Value& request = params.value("request", Value::object());
            c->OnRequestWillBeSent(request.value("url", ""), params.value("requestId", ""));
          } else if (method == "Network.loadingFinished") {
            if (auto c = weak.lock()) c->OnLoadingFinished(params.value("requestId", ""));
          }
        });
    return [t, id] { t->RemoveEventListener(id); };
  };
  hooks.evaluate = [t](const std::string& script) {
    return browser::EvaluateRemote(*t, script, /*await_promise=*/true).err;
  };
  hooks.fetch_body = [t](const std::string& request_id) {
    return browser::GetResponseBody(*t, request_id);
  };
  // Captures jobs by value, so the set lives as long as the hooks do, even if the caller lets go
  // of its own reference.
  hooks.spawn = [jobs](std::function<void()> job) { jobs->Spawn(std::move(job)); };
  hooks.wait_events = [t](utils::clock::SteadyTime until) { return t->WaitEvents(until); };
  return hooks;
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl
