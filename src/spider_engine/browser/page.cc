/*
 * Drives one browser tab with DevTools commands: evaluates script, finds and operates elements,
 * loads pages and reads cookies and bodies. Script results travel as remote objects from
 * `EvaluateRemote` to the `DecodeRemote` overloads, which turn them into C++ values or errors.
 * `WaitElement` yields an `Element`, whose object id the element functions send back to the
 * browser. Navigation and reload create a `LoadWatch` before sending their command, because events
 * fired before it listens would be lost, and then block in its `Wait` until the recorded events
 * settle the outcome.
 */
#include "spider_engine/browser/page.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "utils/clock/waits.h"
#include "utils/strings/strings.h"

namespace trawlmate::spider_engine::browser {

namespace clock = utils::clock;
using namespace std::chrono_literals;

namespace {

// Runs with the element as `this`. An element under `display:none` has zero sizes and no client
// rects, so it gives false; one with zero size that still has a client rect gives true.
const char* const kVisibleFn =
    "function(){return Boolean(this.offsetWidth || this.offsetHeight || "
    "this.getClientRects().length);}";
// Returns the property as read back after the assignment, so `SetProperty` notices a setter that
// altered or ignored the value.
const char* const kSetPropertyFn = "function(n, v) { this[n] = v; return this[n]; }";

// Joins the general text with the exception's description, or with the thrown value as JSON when
// there is no description: `throw "x"` gives the text `Uncaught "x"`, quotes included.
Error ExceptionError(const Value& details) {
  std::string text = details.value("text", "");
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    std::string desc = ex->value("description", "");
    if (desc.empty() && ex->contains("value")) desc = (*ex)["value"].dump();
    if (!desc.empty()) text += " " + desc;
  }
  return Error::Fmt("exception \"{}\" ({}:{})", text, details.value("lineNumber", 0),
                    details.value("columnNumber", 0));
}

std::string KindName(const Value& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The null / undefined checks shared by the typed decoders; fills `value` otherwise.
Error Plain(const Value& remote, const Value** value) {
  // An undefined result also lacks a "value" field, so the type has to be tested first or it would
  // be reported as null.
  if (remote.value("type", "") == "undefined") return Error::Msg(kUndefinedValue);
  auto it = remote.find("value");
  // NaN and the infinities have no JSON form and arrive without a "value", so they end here as
  // null too. On success the pointer handed out points into `remote` and is valid only as long as
  // that object.
  if (it == remote.end() || it->is_null()) return Error::Msg(kNullValue);
  *value = &*it;
  return Error();
}

Error Mismatch(const Value& v, const char* want) {
  return Error::Fmt("cannot decode a {} value into a {}", KindName(v), want);
}

// Calls `fn` with the element as `this` and returns the remote object around the result, not the
// bare value. `args`, when given, must be an array of objects such as {"value": 5}.
Result<Value> CallOn(BrowserTab& tab, const Element& el, const char* fn, Value args = nullptr) {
  Value params{{"objectId", el.object_id}, {"functionDeclaration", fn}, {"returnByValue", true}};
  if (!args.is_null()) params["arguments"] = std::move(args);
  auto r = tab.Call("Runtime.callFunctionOn", std::move(params));
  if (r.err) return r.err;
  // A function that throws still gets a successful protocol reply, so `r.err` alone would miss it.
  if (auto d = r.value.find("exceptionDetails"); d != r.value.end()) return ExceptionError(*d);
  return r.value.value("result", Value::object());
}

// Watches the page's events for the end of one navigation or reload.
class LoadWatch {
 public:
  // The listener can fire as soon as it is added; by then every member has been initialised, as
  // the registration happens in the constructor's body.
  LoadWatch(BrowserTab& tab) : tab_(tab), main_frame_(tab.MainFrameId()) {
    id_ = tab.AddEventListener({"Page.frameNavigated", "Page.loadEventFired",
                                "Page.navigatedWithinDocument", "Network.requestWillBeSent",
                                "Network.loadingFailed", "Trawlmate.connectionClosed"},
                               [this](std::string_view method, const Value& p) { On(method, p); });
  }
  // The listener captures `this`, so it must not stay registered longer than the watch exists.
  ~LoadWatch() { tab_.RemoveEventListener(id_); }

  // Waits until the document of `loader` (or, for an empty loader with `same_doc_ok`, a
  // same-document navigation; for `any_loader`, any new main document) has loaded.
  Error Wait(const std::string& loader, bool any_loader, std::optional<clock::SteadyTime> limit) {
    const auto& ctx = tab_.BrowserTabCtx();
    Error ended;  // the page gone or the deadline passed, once the events are looked at
    std::unique_lock lock(mu_);
    for (;;) {
      // Used for a reload, where no loader is known: any main document committed since the watch
      // began will do once its load event has come.
      if (any_loader) {
        if (!failed_doc_.empty()) return Error::Msg("page load error " + failed_doc_);
        if (!last_committed_.empty() && loaded_.count(last_committed_)) return Error();
        if (same_doc_) return Error();
      } else if (loader.empty()) {
        // A navigation within the document commits no new document, so there is no load to wait
        // for.
        if (same_doc_) return Error();
      } else {
        // The main document's request id equals its loader id, which is why a loader can be looked
        // up among failed requests. A recorded failure wins over a recorded load.
        if (auto it = failed_.find(loader); it != failed_.end()) {
          return Error::Msg("page load error " + it->second);
        }
        if (loaded_.count(loader)) return Error();
      }
      // Checked after the load state, so a load recorded before the connection closed still counts
      // as success.
      if (closed_) {
        return Error::Of(ErrorKind::kConnectionClosed,
                         "page load error: the browser connection closed");
      }
      if (ctx->Done()) return ctx->Err();
      if (ended) return ended;
      auto now = clock::SteadyNow();
      if (limit && now >= *limit) return Error::Of(ErrorKind::kLoadTimeout, "page load timeout");
      // `On` takes the same mutex; waiting with it held would keep the awaited events from being
      // recorded.
      lock.unlock();
      ended = tab_.WaitEvents(limit.value_or(clock::SteadyTime::max()));
      lock.lock();
    }
  }

 private:
  // When the main frame's id is unknown, every frame passes as the main one.
  bool IsMain(const Value& frame_id) const {
    return main_frame_.empty() || (frame_id.is_string() && frame_id == main_frame_);
  }

  void On(std::string_view method, const Value& p) {
    std::lock_guard lock(mu_);
    if (method == "Page.frameNavigated") {
      const Value& frame = p.value("frame", Value::object());
      // Only child frames have a parent. Their commits must not replace the main document's
      // loader, or the next load event would be credited to the wrong one.
      if (frame.contains("parentId")) return;
      last_committed_ = frame.value("loaderId", "");
    } else if (method == "Page.loadEventFired") {
      // The load event names no loader, so it is credited to the main document committed last. A
      // load event that comes before any commit seen by this watch belongs to the old document and
      // is dropped.
      if (!last_committed_.empty()) loaded_.insert(last_committed_);
    } else if (method == "Page.navigatedWithinDocument") {
      if (IsMain(p.value("frameId", Value()))) same_doc_ = true;
    } else if (method == "Network.requestWillBeSent") {
      // Picks out the request for the main document itself: subresources have other types, and
      // iframe documents have another frame id.
      if (p.value("type", "") == "Document" && IsMain(p.value("frameId", Value())) &&
          p.value("requestId", "") == p.value("loaderId", "")) {
        doc_requests_.insert(p.value("requestId", ""));
      }
      return;
    } else if (method == "Network.loadingFailed") {
      std::string id = p.value("requestId", "");
      std::string text = p.value("errorText", "");
      // Failures of images and scripts land here as well, but do no harm because `Wait` looks up
      // just the awaited loader. Only a request noted earlier as a document request sets
      // `failed_doc_`.
      failed_[id] = text;
      if (doc_requests_.count(id)) failed_doc_ = text;
    } else if (method == "Trawlmate.connectionClosed") {
      closed_ = true;
    }
  }

  BrowserTab& tab_;
  std::string main_frame_;
  uint64_t id_ = 0;
  // Guards the event state below, which `On` writes and `Wait` reads.
  std::mutex mu_;
  std::string last_committed_;
  std::set<std::string> loaded_;
  std::map<std::string, std::string> failed_;
  std::set<std::string> doc_requests_;
  std::string failed_doc_;
  // Never reset, so one watch serves one navigation or reload.
  bool same_doc_ = false;
  bool closed_ = false;
};

}  // namespace

// Returns the remote object (type and value) for `DecodeRemote`. The command line API gives the
// expression console helpers such as `$x`.
Result<Value> EvaluateRemote(BrowserTab& tab, const std::string& expression, bool await_promise) {
  Value params{{"expression", expression},
               {"returnByValue", true},
               {"objectGroup", "console"},
               {"includeCommandLineAPI", true}};
  // Without this a promise is returned as an object instead of its settled value; with it, a
  // rejection arrives as exception details.
  if (await_promise) params["awaitPromise"] = true;
  auto r = tab.Call("Runtime.evaluate", std::move(params));
  if (r.err) return r.err;
  if (auto d = r.value.find("exceptionDetails"); d != r.value.end()) return ExceptionError(*d);
  return r.value.value("result", Value::object());
}

// In this and the other typed decoders nothing is converted between kinds (1 or "true" is no
// boolean), and `out` keeps its old value on any error.
Error DecodeRemote(const Value& remote, bool* out) {
  const Value* v = nullptr;
  if (Error err = Plain(remote, &v)) return err;
  if (!v->is_boolean()) return Mismatch(*v, "boolean");
  *out = v->get<bool>();
  return Error();
}

Error DecodeRemote(const Value& remote, double* out) {
  const Value* v = nullptr;
  if (Error err = Plain(remote, &v)) return err;
  if (!v->is_number()) return Mismatch(*v, "number");
  *out = v->get<double>();
  return Error();
}

Error DecodeRemote(const Value& remote, int64_t* out) {
  const Value* v = nullptr;
  if (Error err = Plain(remote, &v)) return err;
  if (!v->is_number()) return Mismatch(*v, "number");
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole number may still be held as floating point: 3.0 is accepted as 3, while 3.5 is an
    // error rather than being cut to 3.
    if (d != std::trunc(d)) return Error::Fmt("cannot decode the number {} into an integer", d);
    *out = static_cast<int64_t>(d);
  } else {
    *out = v->get<int64_t>();
  }
  return Error();
}

Error DecodeRemote(const Value& remote, std::string* out) {
  const Value* v = nullptr;
  if (Error err = Plain(remote, &v)) return err;
  if (!v->is_string()) return Mismatch(*v, "string");
  *out = v->get<std::string>();
  return Error();
}

// Unlike the typed decoders this accepts null, and a missing value becomes null as well; undefined
// remains an error.
Error DecodeRemote(const Value& remote, Value* out) {
  if (remote.value("type", "") == "undefined") return Error::Msg(kUndefinedValue);
  auto it = remote.find("value");
  *out = it == remote.end() ? Value() : *it;
  return Error();
}

// Polls until an element meets `cond`. There is no time limit of its own: the wait ends early when
// a command fails or the sleep returns an error for the tab's context.
Result<Element> WaitElement(BrowserTab& tab, const std::string& js_path, WaitFor cond) {
  const auto& ctx = tab.BrowserTabCtx();
  for (;;) {
    // The result is deliberately not requested by value: a node must come back as a handle with an
    // object id.
    auto r = tab.Call("Runtime.evaluate", Value{{"expression", js_path},
                                                {"objectGroup", "console"},
                                                {"includeCommandLineAPI", true},
                                                {"awaitPromise", true}});
    if (r.err) return r.err;
    // An expression that throws (a parent not there yet) counts as "no element yet".
    if (!r.value.contains("exceptionDetails")) {
      const Value& obj = r.value.value("result", Value::object());
      if (obj.value("subtype", "") == "node" && obj.contains("objectId")) {
        Element el{obj.value("objectId", "")};
        if (cond == WaitFor::kExists) return el;
        auto visible = IsVisible(tab, el);
        if (visible.err) return visible.err;
        // `kVisible` needs true, the remaining condition needs false. An element that doesn't
        // exist satisfies neither, so the polling goes on.
        if (visible.value == (cond == WaitFor::kVisible)) return el;
      }
    }
    if (Error err = clock::Sleep(ctx, clock::waits::kElementLookupPoll)) return err;
  }
}

// Sends both commands before awaiting either, so the check costs about one round trip.
Result<bool> IsVisible(BrowserTab& tab, const Element& el) {
  auto box = tab.Send("DOM.getBoxModel", Value{{"objectId", el.object_id}});
  auto shown = tab.Send("Runtime.callFunctionOn", Value{{"objectId", el.object_id},
                                                        {"functionDeclaration", kVisibleFn},
                                                        {"returnByValue", true}});
  auto b = tab.Await(box);
  auto s = tab.Await(shown);
  // Must precede the box model check: a call cut off by the ending context would otherwise be
  // taken for an invisible element.
  if (Error err = tab.BrowserTabCtx()->Err()) return err;
  if (b.err) return false;  // no box model: not visible
  if (s.err) return s.err;
  if (auto d = s.value.find("exceptionDetails"); d != s.value.end()) return ExceptionError(*d);
  bool visible = false;
  if (Error err = DecodeRemote(s.value.value("result", Value::object()), &visible)) return err;
  return visible;
}

Error ScrollIntoView(BrowserTab& tab, const Element& el) {
  return tab.Call("DOM.scrollIntoViewIfNeeded", Value{{"objectId", el.object_id}}).err;
}

Error ClickElement(BrowserTab& tab, const Element& el) {
  // Quads and mouse events both use viewport coordinates, so the element has to be scrolled into
  // view before its quads are read.
  if (Error err = ScrollIntoView(tab, el)) return err;
  auto quads = tab.Call("DOM.getContentQuads", Value{{"objectId", el.object_id}});
  if (quads.err) return quads.err;
  const Value& list = quads.value.value("quads", Value::array());
  // A quad is eight numbers, the x and y of four corners. An element that is not laid out has
  // none. Where text wraps into several quads, the first is clicked.
  if (list.empty() || !list[0].is_array() || list[0].size() < 8) {
    return Error::Msg("invalid box dimensions");
  }
  const Value& q = list[0];
  double x = 0, y = 0;
  // The click goes to the mean of the corners: (10,20), (110,20), (110,60), (10,60) sum to 240 and
  // 160, giving (60,40).
  for (int i = 0; i < 4; ++i) {
    x += q[2 * i].get<double>();
    y += q[2 * i + 1].get<double>();
  }
  x /= 4;
  y /= 4;
  auto press = tab.Send("Input.dispatchMouseEvent", Value{{"type", "mousePressed"},
                                                          {"x", x},
                                                          {"y", y},
                                                          {"button", "left"},
                                                          {"clickCount", 1}});
  auto release = tab.Send("Input.dispatchMouseEvent", Value{{"type", "mouseReleased"},
                                                            {"x", x},
                                                            {"y", y},
                                                            {"button", "left"},
                                                            {"clickCount", 1}});
  // The release is already sent by now, so a failed press doesn't hold it back.
  if (auto r = tab.Await(press); r.err) return r.err;
  return tab.Await(release).err;
}

Error SetProperty(BrowserTab& tab, const Element& el, const std::string& name, const Value& value) {
  auto r = CallOn(tab, el, kSetPropertyFn, Value::array({Value{{"value", name}}, Value{{"value", value}}}));
  if (r.err) return r.err;
  Value back = r.value.value("value", Value());
  // The comparison is strict about type: setting a text input's `value` to the number 5 reads back
  // as the string "5" and fails. Pass strings for such properties.
  if (back != value) {
    // Serves the message only and stays 0 if the node can't be described.
    int64_t node = 0;
    auto d = tab.Call("DOM.describeNode", Value{{"objectId", el.object_id}});
    if (!d.err) node = d.value.value("node", Value::object()).value("backendNodeId", int64_t{0});
    return Error::Fmt("could not set value on node {}", node);
  }
  return Error();
}

// Measures the element relative to the document's root, so the scroll position drops out: with the
// page scrolled by 500, an element at top 100 has the root at -500 and gets y = 600. Capturing
// beyond the viewport then makes scrolling to it unnecessary. Returns the decoded PNG bytes.
Result<std::string> ScreenshotElement(BrowserTab& tab, const Element& el) {
  static constexpr const char* kRect =
      "function() { const r = this.getBoundingClientRect();"
      " const d = document.documentElement.getBoundingClientRect();"
      " return {x: Math.round(r.left - d.left), y: Math.round(r.top - d.top),"
      " width: Math.round(r.width), height: Math.round(r.height)}; }";
  auto rect = tab.Call("Runtime.callFunctionOn",
                       Value{{"objectId", el.object_id}, {"functionDeclaration", kRect}, {"returnByValue", true}});
  if (rect.err) return rect.err;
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
  return DecodeBase64(shot.value.value("data", ""));
}

// Both overrides are sent at once, so an error from the first doesn't mean the second wasn't
// applied.
Error EmulateViewport(BrowserTab& tab, int64_t width, int64_t height, double scale) {
  auto metrics = tab.Send("Emulation.setDeviceMetricsOverride", Value{{"width", width},
                                                                      {"height", height},
                                                                      {"deviceScaleFactor", scale},
                                                                      {"mobile", false}});
  auto touch = tab.Send("Emulation.setTouchEmulationEnabled", Value{{"enabled", false}});
  if (auto r = tab.Await(metrics); r.err) return r.err;
  return tab.Await(touch).err;
}

Error NavigateAndWait(BrowserTab& tab, const std::string& url,
                      std::optional<clock::SteadyTime> limit, bool* same_document,
                      std::optional<clock::Duration> load_within) {
  // Cleared first, so it is false on every early error return.
  if (same_document) *same_document = false;
  LoadWatch watch(tab);
  auto p = tab.Send("Page.navigate", Value{{"url", url}});
  // The browser answers Page.navigate only once the server answers, so the limit bounds it too.
  auto ctx = tab.BrowserTabCtx();
  if (limit) ctx = utils::Context::WithDeadline(ctx, *limit);
  auto r = tab.Await(p, ctx);
  if (r.err) {
    // Tells the two reasons for a cut-off call apart: if the derived context is done but the tab's
    // own is not, the limit passed. Otherwise the original error is returned.
    if (!tab.BrowserTabCtx()->Done() && ctx->Done()) {
      return Error::Of(ErrorKind::kLoadTimeout, "page load timeout");
    }
    return r.err;
  }
  // Failures such as an unresolved host come inside a successful reply, not as a command error.
  std::string error_text = r.value.value("errorText", "");
  if (!error_text.empty()) return Error::Msg("page load error " + error_text);
  // The browser answers without a loader when the navigation stays within the document.
  std::string loader = r.value.value("loaderId", "");
  if (same_document) *same_document = loader.empty();
  // Counted from the browser's answer, and can only shorten the limit. With a limit at 30 s and 10
  // s allowed for loading, an answer at 5 s moves the limit to 15 s; an answer at 25 s leaves it
  // at 30 s.
  if (load_within) {
    auto load_limit = clock::SteadyNow() + *load_within;
    if (!limit || load_limit < *limit) limit = load_limit;
  }
  return watch.Wait(loader, false, limit);
}

// Gives 0 when the page has no navigation entry or its browser doesn't report a status there, so 0
// means unknown.
Result<int64_t> DocumentStatus(BrowserTab& tab) {
  // The navigation entry of the document keeps the status of the response it was made from.
  static constexpr const char* kStatus =
      "(() => { const e = performance.getEntriesByType('navigation')[0];"
      " return e && typeof e.responseStatus === 'number' ? e.responseStatus : 0; })()";
  int64_t status = 0;
  if (Error err = Evaluate(tab, kStatus, &status)) return err;
  return status;
}

Error ReloadAndWait(BrowserTab& tab, std::optional<clock::SteadyTime> limit) {
  LoadWatch watch(tab);
  auto ctx = tab.BrowserTabCtx();
  if (limit) ctx = utils::Context::WithDeadline(ctx, *limit);
  auto r = tab.Await(tab.Send("Page.reload", Value{{"ignoreCache", false}}), ctx);
  if (r.err) {
    if (!tab.BrowserTabCtx()->Done() && ctx->Done()) {
      return Error::Of(ErrorKind::kLoadTimeout, "page load timeout");
    }
    return r.err;
  }
  // The reply to a reload isn't used for a loader id, so any new main document is accepted.
  return watch.Wait("", true, limit);
}

Error SetCookies(BrowserTab& tab, const Value& cookie_params) {
  return tab.Call("Network.setCookies", Value{{"cookies", cookie_params}}).err;
}

// With no URLs given, the browser returns the cookies that apply to the current page, not its
// whole store.
Result<Value> GetCookies(BrowserTab& tab) {
  auto r = tab.Call("Network.getCookies", Value::object());
  if (r.err) return r.err;
  return r.value.value("cookies", Value::array());
}

Result<std::string> GetResponseBody(BrowserTab& tab, const std::string& request_id) {
  auto r = tab.Call("Network.getResponseBody", Value{{"requestId", request_id}});
  if (r.err) return r.err;
  std::string body = r.value.value("body", "");
  // The browser marks bodies it can't send as text, such as images, as base64; decoding here gives
  // callers the plain bytes in both cases.
  if (r.value.value("base64Encoded", false)) return DecodeBase64(body);
  return body;
}

// Replaces the decoder's own error with one fixed message.
Result<std::string> DecodeBase64(const std::string& text) {
  auto out = utils::strings::Base64Decode(text);
  if (out.err) return Error::Msg("illegal base64 data");
  return out;
}

}  // namespace trawlmate::spider_engine::browser
