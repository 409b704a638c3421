#include "utils/download_file/download_file.h"

#include <fmt/format.h>

#include "utils/clock/waits.h"
#include "utils/convert/convert.h"
#include "utils/strings/strings.h"

namespace trawlmate::utils::download_file {

std::string GetDownUrl(std::string_view schema_prefix, std::string_view value) {
  if (value.starts_with("http://") || value.starts_with("https://")) return std::string(value);
  return fmt::format("{}{}", schema_prefix, value);
}

bool ShouldDownload(std::string_view link, const std::vector<std::string>& exclude_key_words,
                    const std::vector<std::string>& include_key_words) {
  for (const auto& word : exclude_key_words) {
    if (link.find(word) != std::string_view::npos) return false;
  }
  for (const auto& word : include_key_words) {
    if (link.find(word) == std::string_view::npos) return false;
  }
  return true;
}

std::string BuildFetchScript(std::string_view link) {
  // The body is read to its end: the browser reports a fetch's load as finished only then.
  return fmt::format("(async () => {{ const r = await fetch({}, {{method: \"GET\"}}); await r.arrayBuffer(); }})()",
                     strings::JsonQuoted(link));
}

DownloadCapture::DownloadCapture(std::string down_url, BodyFetcher fetch_body, Spawn spawn,
                                 WaitEvents wait_events)
    : down_url_(std::move(down_url)),
      fetch_body_(std::move(fetch_body)),
      spawn_(std::move(spawn)),
      wait_events_(std::move(wait_events)) {}

void DownloadCapture::OnRequestWillBeSent(std::string_view url, std::string_view request_id) {
  if (url != down_url_) return;
  std::lock_guard<std::mutex> lock(mu_);
  request_id_ = std::string(request_id);
}

void DownloadCapture::OnLoadingFinished(std::string_view request_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finishing_ || !request_id_ || *request_id_ != request_id) return;
    finishing_ = true;
  }
  // The event thread must not wait for a protocol reply: read the body elsewhere.
  auto self = shared_from_this();
  std::string id(request_id);
  spawn_([self, id] {
    auto body = self->fetch_body_(id);
    if (body.err) body.value.clear();
    self->Complete(std::move(body.value), std::move(body.err));
  });
}

void DownloadCapture::Complete(std::string bytes, Error body_error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    bytes_ = std::move(bytes);
    body_error_ = std::move(body_error);
    done_ = true;
  }
  cv_.notify_all();
}

Error DownloadCapture::body_error() {
  std::lock_guard<std::mutex> lock(mu_);
  return body_error_;
}

Result<std::string> DownloadCapture::Wait(const ContextPtr& ctx, clock::Duration timeout) {
  std::weak_ptr<DownloadCapture> weak = weak_from_this();
  uint64_t wake = ctx->OnDone([weak] {
    if (auto self = weak.lock()) {
      { std::lock_guard<std::mutex> lock(self->mu_); }
      self->cv_.notify_all();
    }
  });
  // Taken back when the wait is over: a tab downloads many files under one context.
  struct Unregister {
    const ContextPtr& ctx;
    uint64_t id;
    ~Unregister() { ctx->RemoveOnDone(id); }
  } unregister{ctx, wake};
  auto deadline = clock::SteadyNow() + clock::Scaled(timeout);
  Error gone;  // the events can't come any more
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (done_) return bytes_;
    if (ctx->Done()) return Error::Fmt("download file failed, cause context timeout, downUrl[{}]", down_url_);
    // Once the body's reader runs, it completes the capture, whatever became of the page.
    if (gone && !finishing_) return gone;
    if (clock::SteadyNow() >= deadline) return Error::Fmt("download file timeout, downUrl[{}]", down_url_);
    if (wait_events_ && !finishing_) {
      // The finishing event comes only while somebody lets the events in; once it came, the
      // body's reader receives its own reply and completes the capture.
      lock.unlock();
      gone = wait_events_(deadline);
      lock.lock();
    } else {
      cv_.wait_until(lock, deadline);
    }
  }
}

Downloaded DownFile(const ContextPtr& ctx, std::string_view schema_prefix,
                    const std::vector<std::string>& exclude_key_words,
                    const std::vector<std::string>& include_key_words, const Value& input,
                    const PageHooks& page) {
  std::string link = GetDownUrl(schema_prefix, convert::ToAny<std::string>(input));
  if (!ShouldDownload(link, exclude_key_words, include_key_words)) return Downloaded(std::string());
  Downloaded out;
  out.down_url = link;

  auto capture = std::make_shared<DownloadCapture>(link, page.fetch_body, page.spawn, page.wait_events);
  // The capture listens only while this download runs, however it ends.
  struct Unlisten {
    std::function<void()> fn;
    ~Unlisten() {
      if (fn) fn();
    }
  } unlisten{page.listen(capture)};

  std::string script = BuildFetchScript(link);
  if (Error err = page.evaluate(script)) {
    out.err = std::move(err);
    out.failed_script = std::move(script);
    return out;
  }
  auto bytes = capture->Wait(ctx, clock::waits::kFileDownloadTimeout);
  out.value = std::move(bytes.value);
  out.err = std::move(bytes.err);
  out.body_error = capture->body_error();
  return out;
}

}  // namespace trawlmate::utils::download_file
