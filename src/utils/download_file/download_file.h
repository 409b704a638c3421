// Downloading the file behind an extracted link through the open page: the page itself fetches
// the link, the body is captured from the tab's network events.
//
// Everything here is independent of the browser library: the tab plugs in through `PageHooks`
// (listen to network events, evaluate a script, read a response body, run work off the event
// thread), so the routine can be exercised with a fake page.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock/clock.h"
#include "utils/context/context.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::utils::download_file {

// A value beginning with "http://" or "https://" (lower case, exactly) is the link; any other gets
// the schema prefix in front.
std::string GetDownUrl(std::string_view schema_prefix, std::string_view value);

// False when the link contains any exclude keyword or lacks any include keyword (byte-wise).
bool ShouldDownload(std::string_view link, const std::vector<std::string>& exclude_key_words,
                    const std::vector<std::string>& include_key_words);

// The asynchronous page script that fetches the link with GET, awaits the response and reads the
// body to its end.
std::string BuildFetchScript(std::string_view link);

// Follows one download through the tab's network events: remembers the request id of the request
// whose URL equals the link byte for byte (a later one replaces it), and on the first
// loadingFinished of that id reads the body off the event thread, then signals completion once.
class DownloadCapture : public std::enable_shared_from_this<DownloadCapture> {
 public:
  // Reads the response body of a request (already decoded from Base64 when the browser marked it).
  using BodyFetcher = std::function<Result<std::string>(const std::string& request_id)>;
  // Runs a job on a worker other than the event thread.
  using Spawn = std::function<void(std::function<void()>)>;
  // Lets the page's events in until one arrives or `until` passes (a short slice at most); an
  // error when the page can't deliver them any more (it is gone, or the context ended).
  using WaitEvents = std::function<Error(clock::SteadyTime until)>;

  // Without `wait_events` the events are taken to arrive on a thread of their own.
  DownloadCapture(std::string down_url, BodyFetcher fetch_body, Spawn spawn,
                  WaitEvents wait_events = nullptr);

  void OnRequestWillBeSent(std::string_view url, std::string_view request_id);
  void OnLoadingFinished(std::string_view request_id);

  // The captured bytes (possibly empty) once complete; "download file timeout, downUrl[%s]" after
  // `timeout` (scaled by the shared clock); "download file failed, cause context timeout,
  // downUrl[%s]" when the context ends first; the error of `wait_events` when the page is gone
  // before the body was asked for.
  Result<std::string> Wait(const ContextPtr& ctx, clock::Duration timeout);

  const std::string& down_url() const { return down_url_; }
  // Why the body could not be read, once complete; the capture then holds no bytes.
  Error body_error();

 private:
  void Complete(std::string bytes, Error body_error);

  std::string down_url_;
  BodyFetcher fetch_body_;
  Spawn spawn_;
  WaitEvents wait_events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> request_id_;
  bool finishing_ = false;
  bool done_ = false;
  std::string bytes_;
  Error body_error_;
};

struct PageHooks {
  // Registers the capture's two handlers on the tab's network events; the result removes them.
  std::function<std::function<void()>(std::shared_ptr<DownloadCapture>)> listen;
  // Evaluates the script in the page, awaiting its promise, no result wanted.
  std::function<Error(const std::string& script)> evaluate;
  DownloadCapture::BodyFetcher fetch_body;
  DownloadCapture::Spawn spawn;
  DownloadCapture::WaitEvents wait_events;
};

// What one download came to: the bytes or the error that ended it, and what the caller logs. Nothing
// here logs: this layer sits below the logging client.
struct Downloaded : Result<std::string> {
  using Result<std::string>::Result;
  // The link, when the keywords let it through.
  std::string down_url;
  // The fetch script, when evaluating it failed (`err` is that failure).
  std::string failed_script;
  // Why the browser could not hand over the body; the file then counts as empty.
  Error body_error;
};

// The download routine: no bytes and no error when the keywords skip the link. The capture
// listens to the tab's events only while the download runs.
Downloaded DownFile(const ContextPtr& ctx, std::string_view schema_prefix,
                    const std::vector<std::string>& exclude_key_words,
                    const std::vector<std::string>& include_key_words, const Value& input,
                    const PageHooks& page);

}  // namespace trawlmate::utils::download_file
