// Page operations over the DevTools Protocol, run against a started tab inside `ChromeRun`:
// evaluation, element lookup by JavaScript path, visibility, clicks, properties, viewport,
// navigation and reload with their load wait, screenshots, cookies and response bodies. Every
// call runs under the tab's deadline context and fails with its error once that ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "spider_engine/browser/browser.h"
#include "utils/clock/clock.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::browser {

inline constexpr const char* kUndefinedValue = "encountered an undefined value";
inline constexpr const char* kNullValue = "encountered a null value";

// Runtime.evaluate (object group "console", command-line API on), the result by value as the
// protocol's remote object ({"type":..., "value":...}); an exception thrown by the expression is
// an error "exception \"<text>\" (<line>:<column>)".
Result<Value> EvaluateRemote(BrowserTab& tab, const std::string& expression,
                             bool await_promise = false);

// Decodes a remote object into the wanted type. Undefined and null fail with kUndefinedValue /
// kNullValue for booleans, numbers and text; a `Value` takes null as it is.
Error DecodeRemote(const Value& remote, bool* out);
Error DecodeRemote(const Value& remote, double* out);
Error DecodeRemote(const Value& remote, int64_t* out);
Error DecodeRemote(const Value& remote, std::string* out);
Error DecodeRemote(const Value& remote, Value* out);

template <typename T>
Error Evaluate(BrowserTab& tab, const std::string& expression, T* out, bool await_promise = false) {
  auto r = EvaluateRemote(tab, expression, await_promise);
  if (r.err) return r.err;
  return DecodeRemote(r.value, out);
}

// An element of the page, held by its remote object id.
struct Element {
  std::string object_id;
};

enum class WaitFor { kExists, kVisible, kNotVisible };

// Evaluates `js_path` (awaiting a promise) until it yields a DOM element that meets `cond`,
// looking again every few milliseconds; ends only with the tab's deadline.
Result<Element> WaitElement(BrowserTab& tab, const std::string& js_path, WaitFor cond);
// The box model can be computed and the element has a size or client rects.
Result<bool> IsVisible(BrowserTab& tab, const Element& el);
Error ScrollIntoView(BrowserTab& tab, const Element& el);
// Scrolls the element into view and clicks (press and release, left button) at the centre of
// its first content quad.
Error ClickElement(BrowserTab& tab, const Element& el);
// Sets a JavaScript property and reads it back; "could not set value on node %d" on mismatch.
Error SetProperty(BrowserTab& tab, const Element& el, const std::string& name, const Value& value);
// A PNG of the element: its bounding client rectangle relative to the document element, rounded
// to whole pixels, captured from the surface beyond the viewport at scale 1 (so the page need not
// scroll).
Result<std::string> ScreenshotElement(BrowserTab& tab, const Element& el);

// Emulation.setDeviceMetricsOverride (not mobile) and touch emulation off.
Error EmulateViewport(BrowserTab& tab, int64_t width, int64_t height, double scale);

// Page.navigate, then waits for the new document's load event or a same-document navigation;
// a failed document request fails with "page load error <net error>". `limit`, when given, bounds
// the wait too (the error is then "page load timeout"). `load_within`, when given, bounds the
// wait for the load event once the browser has answered the navigation (it answers only when
// the server has). `same_document`, when given, is set to whether the browser moved within the
// open document (a fragment change: no request was made).
Error NavigateAndWait(BrowserTab& tab, const std::string& url,
                      std::optional<utils::clock::SteadyTime> limit = std::nullopt,
                      bool* same_document = nullptr,
                      std::optional<utils::clock::Duration> load_within = std::nullopt);
// The HTTP status of the open document's own response (0 when the browser knows none, as for
// a document that came from no network response).
Result<int64_t> DocumentStatus(BrowserTab& tab);
// Page.reload (cache not ignored) and the same wait.
Error ReloadAndWait(BrowserTab& tab, std::optional<utils::clock::SteadyTime> limit = std::nullopt);

// Network.setCookies with protocol cookie parameters; Network.getCookies of the open page.
Error SetCookies(BrowserTab& tab, const Value& cookie_params);
Result<Value> GetCookies(BrowserTab& tab);
// Network.getResponseBody, decoded from Base64 when the browser sends it so.
Result<std::string> GetResponseBody(BrowserTab& tab, const std::string& request_id);

// Standard Base64 (with padding) decoded; an error for malformed input.
Result<std::string> DecodeBase64(const std::string& text);

}  // namespace trawlmate::spider_engine::browser
