/*
 * Carries an extracted value from the page to its final form. EvaluateAny reads a value,
 * RunValuePipeline tests and rewrites it, and OfferSubTask and DownloadValue can take it further;
 * CheckFieldNodes tries the same plugin lookups at load, so that bad rules surface early. A
 * download crosses threads: TabPageHooks gives the routine callbacks bound to the tab, body reads
 * run on a shared pool, and BodyJobs counts them so that DownloadValue does not return while one
 * still uses the tab. ShotElement stands apart and turns an element into PNG bytes.
 */
#include "spider_engine/chrome_action/component/data_exact/impl/common.h"

#include <fmt/format.h>

#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/data_optimize/data_optimize.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/file_download/file_download.h"
#include "spider_engine/chrome_action/component/data_exact/plugin/value_check/value_check.h"
#include "utils/convert/convert.h"
#include "utils/pool/worker_pool.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

namespace optimize = plugin::data_optimize;
namespace value_check = plugin::value_check;
namespace file_download = plugin::file_download;

void SubTaskConf::Decode(Decoder& d) {
  d.Field("task_id", &TaskId).Field("limit_num", &LimitNum).Field("use_parent_cookie", &UseParentCookie);
}

void FieldConf::Decode(Decoder& d) {
  d.Field("sel_key", &SelKey)
      .Field("check_key", &CheckKey)
      .Field("field_name", &FieldName)
      .Field("value_checks", &ValueChecks)
      .Field("optimizers", &Optimizers)
      .Field("sub_task", &SubTask)
      .Field("file_download", &FileDownload);
}

Error ConfError(const client::Logger& log, std::string msg, int64_t task_id) {
  log.Error(msg, {{"task_id", task_id}});
  // The move has to follow the log call, which still reads msg.
  return Error::Msg(std::move(msg));
}

// An entry's tag picks the plugin and the whole entry is handed over as that plugin's
// configuration. A bad entry adds one error and is skipped, so the entries after it are still
// checked.
void CheckFieldNodes(const FieldConf& f, std::string_view prefix, int64_t task_id,
                     std::vector<Error>* errs) {
  for (const auto& m : f.ValueChecks) {
    auto it = m.find("value_check");
    if (it == m.end()) {
      errs->push_back(Error::Fmt("{} key:[value_check] not exist, fieldName:[{}]", prefix, f.FieldName));
      continue;
    }
    if (!it->second.is_string()) {
      errs->push_back(
          Error::Fmt("{} key:[value_check] value not type string, fieldName:[{}]", prefix, f.FieldName));
      continue;
    }
    // The is_string test has to come first, because get_ref throws on a value of another type.
    const auto& tag = it->second.get_ref<const std::string&>();
    if (tag.empty()) {
      errs->push_back(Error::Fmt("{} key:[value_check] value is empty, fieldName:[{}]", prefix, f.FieldName));
      continue;
    }
    // The service made here is dropped and just its error matters; RunValuePipeline looks it up
    // again for the values it handles.
    if (auto s = value_check::GetService(tag, Value(m), task_id); s.err) errs->push_back(s.err);
  }
  for (const auto& m : f.Optimizers) {
    auto it = m.find("optimizer");
    if (it == m.end()) {
      errs->push_back(Error::Fmt("key[optimizer] not configed, fieldName:[{}]", f.FieldName));
      continue;
    }
    if (!it->second.is_string()) {
      errs->push_back(Error::Fmt("key optimizer:[{}] value not string, fieldName:[{}]", FormatV(it->second),
                                 f.FieldName));
      continue;
    }
    const auto& tag = it->second.get_ref<const std::string&>();
    if (tag.empty()) {
      errs->push_back(Error::Fmt("key optimizer:[{}] value is empty, fieldName:[{}]", tag, f.FieldName));
      continue;
    }
    if (auto s = optimize::GetService(tag, Value(m), task_id); s.err) errs->push_back(s.err);
  }
  // An empty map means the rule has no download, which is not an error.
  if (!f.FileDownload.empty()) {
    file_download::FileDownload fd;
    if (Error err = fd.DecodeAndCheck(Value(f.FileDownload), task_id)) errs->push_back(err);
  }
}

// Works in one pass from left to right and does not rescan the digits it inserts. For
// "items[$index]" and index 12, the mark is found at 6, "items[" and "12" are appended, pos moves
// to 12 and the tail "]" completes "items[12]". The match ignores word ends, so "$indexes" becomes
// "12es".
std::string ReplaceIndex(std::string_view text, int64_t index) {
  static constexpr std::string_view kMark = "$index";
  std::string digits = std::to_string(index);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(kMark, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += digits;
    pos = hit + kMark.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Page numbers are doubles, as everywhere else a number comes from a page or a definition.
void NumbersToFloat(Value& v) {
  // This test also holds for unsigned integers, so 3 becomes 3.0 whichever way it was parsed.
  // Floats, text, booleans and null fall through unchanged.
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) NumbersToFloat(item);
  }
}

}  // namespace

Result<Value> EvaluateAny(browser::BrowserTab& tab, const std::string& expression) {
  auto r = browser::EvaluateRemote(tab, expression);
  if (r.err) return r.err;
  // An undefined result is settled as null here, before DecodeRemote is asked for a value.
  if (r.value.value("type", "") == "undefined") return Value();
  Value out;
  if (Error err = browser::DecodeRemote(r.value, &out)) return err;
  NumbersToFloat(out);
  return out;
}

// Recurses into lists and maps, separating items with one space: {"a": [1, true, null]} gives
// "map[a:[1 true <nil>]]". Text inside them is not quoted, so the output is for reading and cannot
// be parsed back.
std::string FormatV(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "<nil>";
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_float: return FormatFloat(v.get<double>());
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + FormatV(v[i]);
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + FormatV(item);
        first = false;
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

void LogError(const cm::ContextMap& context_map, const std::string& msg) {
  client::Default().Error(msg, cm::GetFields(context_map));
}

void LogFieldNotExist(const cm::ContextMap& context_map, std::string_view table, std::string_view field) {
  client::Fields fields = cm::GetFields(context_map);
  fields.emplace_back("table", table);
  fields.emplace_back("field", field);
  client::FieldNotExistLog().Warn("field not exist", fields);
}

namespace {

// A missing key gives an empty tag, which goes on to the plugin lookup like any other;
// CheckFieldNodes reports that case at load.
std::string TagOf(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : utils::convert::ToAny<std::string>(it->second);
}

}  // namespace

// The checks all see the text of the raw value, before an optimizer has touched it, while the
// optimizers form a chain in which the order of configuration matters. Plugins are looked up again
// for the value at hand, from the same entries CheckFieldNodes tried.
Result<std::optional<Value>> RunValuePipeline(const utils::ContextPtr& ctx, const FieldConf& f,
                                              const Value& raw, const ValueLabels& labels,
                                              result::DataExactResult* exact_result,
                                              const cm::ContextMap& context_map) {
  const int64_t task_id = cm::GetTaskId(context_map);
  if (!f.ValueChecks.empty()) {
    const std::string text = utils::convert::ToAny<std::string>(raw);
    for (const auto& m : f.ValueChecks) {
      std::string tag = TagOf(m, "value_check");
      auto checker = value_check::GetService(tag, Value(m), task_id);
      if (checker.err) return checker.err;
      auto hit = checker.value->DoValueCheck(ctx, context_map, f.FieldName, text);
      // Recorded before the error is tested, so a check that reports both a hit and an error is
      // still counted before the action ends.
      if (hit.value) exact_result->PutValueCheckField(tag, labels.table, labels.module, labels.label);
      if (hit.err) return hit.err;
    }
  }
  Value value = raw;
  for (const auto& m : f.Optimizers) {
    std::string tag = TagOf(m, "optimizer");
    auto optimizer = optimize::GetService(tag, Value(m), task_id);
    // A failed lookup ends the action, unlike a failed DoOptimize below, which costs just this
    // value.
    if (optimizer.err) return optimizer.err;
    auto out = optimizer.value->DoOptimize(ctx, f.FieldName, value, context_map);
    if (out.err) {
      // The optimizers after the failing one are skipped, and the returned Result carries no
      // error, just an empty optional.
      exact_result->PutOptimizeErrField(tag, labels.table, labels.module, labels.label, out.err.message());
      return std::optional<Value>();
    }
    // The output becomes the next optimizer's input, and may be of another JSON type than the raw
    // value.
    value = std::move(out.value);
  }
  // A null value still comes back as a filled optional, so the caller can tell "the result is
  // null" from "dropped by an optimizer".
  return std::optional<Value>(std::move(value));
}

void OfferSubTask(const SubTaskConf& st, const Value& value, const cm::ContextMap& context_map,
                  result::SubTaskDeqResult* deq, std::vector<result::SubTaskResult>* results) {
  deq->PutSubTask(st.TaskId, utils::convert::ToAny<std::string>(value), st.LimitNum, st.UseParentCookie,
                  context_map, results);
}

std::optional<Value> DownloadValue(browser::BrowserTab& tab, const FieldConf& f, const Value& value,
                                   std::string_view prefix, const cm::ContextMap& context_map) {
  file_download::FileDownload fd;
  if (Error err = fd.DecodeAndCheck(Value(f.FileDownload), cm::GetTaskId(context_map))) {
    LogError(context_map, fmt::format("{} file_download.GetService error:[{}], fieldName:[{}]", prefix,
                                      err.message(), f.FieldName));
    return std::nullopt;
  }
  auto jobs = std::make_shared<BodyJobs>();
  utils::download_file::PageHooks hooks = TabPageHooks(tab, jobs);
  // Captures hooks by reference, which holds because both are locals here and DownFile below runs
  // the routine before they go out of scope.
  file_download::DownloadRoutine routine =
      [&hooks](const utils::ContextPtr& ctx, const std::string& schema_prefix,
               const std::vector<std::string>& exclude, const std::vector<std::string>& include,
               const Value& input, const cm::ContextMap& cmap) {
        return utils::download_file::DownFile(ctx, schema_prefix, exclude, include, input, cmap, hooks);
      };
  auto out = fd.DownFile(tab.BrowserTabCtx(), routine, f.FieldName, value, context_map);
  // Comes before the error test so that failed downloads wait too: a read still running holds a
  // plain pointer to the tab, which the caller may close once this returns.
  jobs->CloseAndWait();
  if (out.err) {
    LogError(context_map, fmt::format("{} fileDownloadService.DownFile error:[{}], fieldName:[{}]", prefix,
                                      out.err.message(), f.FieldName));
    return std::nullopt;
  }
  return std::move(out.value);
}

namespace {

// Response bodies are read here, never on the thread that reads the connection.
utils::WorkerPool& BodyReaders() {
  // One pool serves the downloads of all tabs. It is allocated once and not deleted, so no
  // destructor runs for it at process exit while a worker might still be busy.
  static auto* pool = new utils::WorkerPool("file_download_body", 4);
  return *pool;
}

}  // namespace

// Needs an object owned by a shared_ptr, as shared_from_this requires; the queued task holds that
// reference, so the counter outlives the caller's own pointer.
void BodyJobs::Spawn(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // Counted under the same lock as the closed_ test and before the job is queued. Otherwise
    // CloseAndWait could see zero while an accepted job had yet to start.
    ++running_;
  }
  BodyReaders().Submit([self = shared_from_this(), job = std::move(job)] {
    // Runs without the lock, so a slow read does not hold up other calls to Spawn or the end of
    // other jobs.
    job();
    std::lock_guard<std::mutex> lock(self->mu_);
    if (--self->running_ == 0) self->cv_.notify_all();
  });
}

// With two reads running, a third Spawn after closed_ is set returns without queuing, and the wait
// ends when running_ has gone from 2 to 0; with none running it returns at once. A job must not
// call this, as it would wait for itself.
void BodyJobs::CloseAndWait() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  cv_.wait(lock, [this] { return running_ == 0; });
}

// The hooks keep a plain pointer to the tab and a shared reference to jobs, so they must not be
// called once the tab is gone.
utils::download_file::PageHooks TabPageHooks(browser::BrowserTab& tab, const std::shared_ptr<BodyJobs>& jobs) {
  using utils::download_file::DownloadCapture;
  utils::download_file::PageHooks hooks;
  browser::BrowserTab* t = &tab;
  hooks.listen = [t](std::shared_ptr<DownloadCapture> capture) -> std::function<void()> {
    // The capture is held weakly: the download that owns it removes the listener when it ends.
    std::weak_ptr<DownloadCapture> weak = capture;
    // The two events are tied together by requestId: the first brings the link, the second says
    // that the request has finished loading.
    uint64_t id = t->AddEventListener({"Network.requestWillBeSent", "Network.loadingFinished"},
                        [weak](std::string_view method, const Value& params) {
      if (method == "Network.requestWillBeSent") {
        auto c = weak.lock();
        if (!c) return;
        // value() returns a copy, which the const reference keeps alive to the end of the block.
        // Missing keys become an empty object or empty text.
        const Value& request = params.value("request", Value::object());
        c->OnRequestWillBeSent(request.value("url", ""), params.value("requestId", ""));
      } else if (method == "Network.loadingFinished") {
        if (auto c = weak.lock()) c->OnLoadingFinished(params.value("requestId", ""));
      }
    });
    return [t, id] { t->RemoveEventListener(id); };
  };
  // The promise is awaited, and the script's value is discarded: the routine learns just whether
  // it failed.
  hooks.evaluate = [t](const std::string& script) {
    return browser::EvaluateRemote(*t, script, /*await_promise=*/true).err;
  };
  hooks.fetch_body = [t](const std::string& request_id) { return browser::GetResponseBody(*t, request_id); };
  hooks.spawn = [jobs](std::function<void()> job) { jobs->Spawn(std::move(job)); };
  hooks.wait_events = [t](utils::clock::SteadyTime until) { return t->WaitEvents(until); };
  return hooks;
}

Result<std::string> ShotElement(browser::BrowserTab& tab, const std::string& sel_key) {
  auto el = browser::WaitElement(tab, sel_key, browser::WaitFor::kVisible);
  if (el.err) return el.err;
  // Subtracting the document's own rectangle cancels the scroll offset. With the page scrolled
  // down by 800, an element at top -300 and a document at top -800 give y = 500, its place in the
  // whole page, which is what a clip beyond the viewport needs.
  static constexpr const char* kRect =
      "function() { const r = this.getBoundingClientRect();"
      " const d = document.documentElement.getBoundingClientRect();"
      " return {x: Math.round(r.left - d.left), y: Math.round(r.top - d.top),"
      " width: Math.round(r.width), height: Math.round(r.height)}; }";
  // returnByValue brings the rectangle back as plain JSON rather than as a handle to an object in
  // the page.
  auto rect = tab.Call("Runtime.callFunctionOn",
                       Value{{"objectId", el.value.object_id}, {"functionDeclaration", kRect}, {"returnByValue", true}});
  if (rect.err) return rect.err;
  // An exception thrown inside the function arrives in a reply that is otherwise a success, so
  // rect.err does not cover it.
  if (rect.value.contains("exceptionDetails")) return Error::Msg("could not read the element's bounding box");
  const Value& box = rect.value.value("result", Value::object()).value("value", Value::object());
  auto shot = tab.Call("Page.captureScreenshot",
                       Value{{"format", "png"},
                             {"fromSurface", true},
                             {"captureBeyondViewport", true},
                             {"clip", Value{{"x", box.value("x", 0.0)},
                                            {"y", box.value("y", 0.0)},
                                            {"width", box.value("width", 0.0)},
                                            {"height", box.value("height", 0.0)},
                                            {"scale", 1.0}}}});
  if (shot.err) return shot.err;
  // The protocol sends the image as base64 text; callers get the decoded PNG bytes, which
  // ImageDataUrl encodes again when a data URL is wanted.
  return browser::DecodeBase64(shot.value.value("data", ""));
}

std::string ImageDataUrl(std::string_view png) {
  return fmt::format("data:image;base64,{}", file_download::Base64Encode(png));
}

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl
