/*
 * Runs page-turning scripts in a browser tab and reports whether a target page exists or what the
 * next page's address is. A tag picks one of three components; its configuration is decoded first,
 * and its methods then build actions that hold copies of the scripts and log fields, so running
 * one does not touch the component. Scripted steps go through one retry routine, which keeps a
 * failing script apart from an ended tab context. An action writes its outcome through the
 * caller's result pointer and returns an error when the step could not be completed.
 */
#include "spider_engine/chrome_action/component/turn_page/turn_page.h"

#include <functional>

#include <fmt/format.h>

#include "client/log.h"
#include "spider_engine/browser/page.h"
#include "client/metrics.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "utils/clock/waits.h"
#include "utils/decode/decoder.h"
#include "utils/pool/worker_pool.h"
#include "utils/retry/retry.h"

namespace trawlmate::spider_engine::chrome_action::component::turn_page {

namespace clock = utils::clock;
namespace cm = utils::context_map;
using browser::Action;
using browser::BrowserTab;

namespace {

// The outcome of a scripted step run under the retry routine: the last attempt's error, and the
// tab context's error when an attempt found the context ended (no attempt follows then).
struct Attempts {
  Error err;
  Error ctx_err;
  // The step's result: the context's error first.
  const Error& Final() const { return ctx_err ? ctx_err : err; }
};

// Callers act on Final() or ctx_err, not on err alone: when the context ends, the retry routine
// may report success here although the step never succeeded.
Attempts RunAttempts(BrowserTab& tab, const RetryListener& on_retry,
                     const std::function<Error()>& attempt) {
  Attempts out;
  const utils::ContextPtr& ctx = tab.BrowserTabCtx();
  int tried = 0;
  out.err = utils::retry::Do(
      ctx,
      [&]() -> Error {
        // Checked before each attempt. Returning no error is what stops the retry loop; the real
        // cause is kept in ctx_err, which Final() puts first.
        if (Error e = ctx->Err()) {
          out.ctx_err = e;
          return Error();
        }
        Error e = attempt();
        // Shown and counted like the retries of the other page actions.
        if (e && ++tried < kTurnPageAttempts && !ctx->Done()) {
          client::metrics::Global().Retries().Increment();
          if (on_retry) on_retry(tried, kTurnPageAttempts - 1, e);
        }
        return e;
      },
      kTurnPageAttempts, clock::waits::kTurnPageRetryPause);
  // A pause cut short by the context's end gives up the remaining attempts the same way.
  if (!out.ctx_err && out.err && ctx->Done()) out.ctx_err = ctx->Err();
  return out;
}

// The settle wait of a step; ends early (with the context's error) when the tab's context ends.
Error SettleWait(BrowserTab& tab) {
  return clock::Sleep(tab.BrowserTabCtx(), clock::waits::kTurnPageWait);
}

void LogRun(const client::Fields& fields, const std::string& msg) {
  client::NavigateLog().Error(msg, fields);
}

}  // namespace

// Copies the script piece by piece and searches only the original text, so a target page that
// itself contains the placeholder is not expanded again and cannot cause an endless loop. For
// example, "go($target_page)" with "3" gives "go(3)".
std::string ReplaceTargetPage(const std::string& js, const std::string& target_page) {
  static const std::string kPlaceholder = "$target_page";
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t at = js.find(kPlaceholder, from);
    if (at == std::string::npos) break;
    out.append(js, from, at - from);
    out += target_page;
    from = at + kPlaceholder.size();
  }
  // Adds the text after the last placeholder; with no placeholder, from is still 0 and the whole
  // script is copied.
  out.append(js, from, std::string::npos);
  return out;
}

Result<ServicePtr> GetService(std::string_view turn_page_tag, const Value& conf, int64_t task_id) {
  // The table is built once, on the first call, and shared by later ones. Its entries are
  // factories, so each call gets its own component and configurations do not mix.
  static const Family<Service> kFamily(
      "turn_page", "turnPageTag",
      {
          {kSinglePageTurn, [] { return std::make_shared<SinglePageTurnConf>(); }},
          {kStaticPageTurn, [] { return std::make_shared<StaticPageTurnConf>(); }},
          {kStaticPageGetNextUrl, [] { return std::make_shared<StaticPageGetNextUrl>(); }},
      });
  return kFamily.GetService(turn_page_tag, conf, task_id);
}

// single_page_turn

Error SinglePageTurnConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("check_and_turn_target_page_js", &CheckAndTurnTargetPageJs);
  return FinishDecode(d, "SinglePageTurnConf.DecodeAndCheck", task_id);
}

Action SinglePageTurnConf::CheckAndTurnPageAction(CheckAndTurnPageResult* result,
                                                  const ContextMap& context_map,
                                                  const RetryListener& on_retry) const {
  // The target page is put in when the action is built, so a later change of the biz id in the
  // context map does not reach this action.
  std::string js = ReplaceTargetPage(CheckAndTurnTargetPageJs, cm::GetBizId(context_map));
  return [js, result, on_retry, fields = ContextLogFields(context_map)](BrowserTab& tab) -> Error {
    bool has_target = false;
    Attempts a = RunAttempts(tab, on_retry, [&] {
      // Cleared for each attempt so that nothing from a failed one is carried into the next.
      has_target = false;
      // Awaited, so an asynchronous turn reports where it ended up.
      return browser::Evaluate(tab, js, &has_target, /*await_promise=*/true);
    });
    if (const Error& err = a.Final()) {
      LogRun(fields, fmt::format("[SinglePageTurnConf.CheckAndTurnPageAction] EvaluateAsDevTools "
                                 "CheckAndTurnTargetPageJs:[{}] error:[{}]",
                                 js, err.message()));
      return err;
    }
    // Reached only when the script ran without error; a false answer is a normal result, while on
    // failure the record is left as it was.
    result->HasTargetPage = has_target;
    return Error();
  };
}

Action SinglePageTurnConf::GetNextPageAction(GetNextPageResult*, const ContextMap&,
                                             const RetryListener&) const {
  return nullptr;
}

// static_page_get_next_url

Error StaticPageGetNextUrl::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("get_next_page_url_js", &GetNextPageUrlJs);
  if (Error err = FinishDecode(d, "StaticPageGetNextUrl.DecodeAndCheck", task_id)) return err;
  // An empty script is refused at load, before any action can be built from it.
  if (GetNextPageUrlJs.empty()) return Error::Msg("StaticPageGetNextUrl GetNextPageUrlJs is empty");
  return Error();
}

Action StaticPageGetNextUrl::CheckAndTurnPageAction(CheckAndTurnPageResult*, const ContextMap&,
                                                    const RetryListener&) const {
  return nullptr;
}

Action StaticPageGetNextUrl::GetNextPageAction(GetNextPageResult* result,
                                               const ContextMap& context_map,
                                               const RetryListener& on_retry) const {
  // The settle wait's error can be dropped because RunAttempts checks the context before its first
  // attempt and reports the same end there.
  return [js = GetNextPageUrlJs, result, on_retry,
          fields = ContextLogFields(context_map)](BrowserTab& tab) -> Error {
    (void)SettleWait(tab);
    std::string next_url;
    Attempts a = RunAttempts(tab, on_retry, [&]() -> Error {
      next_url.clear();
      Error err = browser::Evaluate(tab, js, &next_url, /*await_promise=*/true);
      // A fresh load gives the next attempt a new document. The reload's own error is dropped so
      // that the script's error is the one retried and logged.
      if (err) (void)browser::ReloadAndWait(tab);
      return err;
    });
    if (const Error& err = a.Final()) {
      LogRun(fields, fmt::format("[StaticPageGetNextUrl.GetNextPageAction] EvaluateAsDevTools "
                                 "GetNextPageUrlJs:[{}] error:[{}]",
                                 js, err.message()));
      // A script that keeps failing means there is no next page; an ended tab is an error.
      if (a.ctx_err) return a.ctx_err;
      result->NextPageUrl.clear();
      return Error();
    }
    result->NextPageUrl = next_url;
    return Error();
  };
}

// static_page_turn

Error StaticPageTurnConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("check_has_target_js", &CheckHasTargetJs).Field("click", &CLick);
  return FinishDecode(d, "StaticPageTurnConf.DecodeAndCheck", task_id);
}

Action StaticPageTurnConf::GetNextPageAction(GetNextPageResult*, const ContextMap&,
                                             const RetryListener&) const {
  return nullptr;
}

Action StaticPageTurnConf::CheckAndTurnPageAction(CheckAndTurnPageResult* result,
                                                  const ContextMap& context_map,
                                                  const RetryListener& on_retry) const {
  // Page 1 is the page already open.
  if (cm::GetBizId(context_map) == "1") {
    // Set while the action is being built, not when it runs: the caller gets an empty action
    // together with an already filled result.
    result->HasTargetPage = true;
    return nullptr;
  }
  // Works in two phases, each with its own full set of attempts: first the check script, then the
  // click. A click that fails is retried without running the check again.
  auto run = [check_js = CheckHasTargetJs, click = CLick, result, on_retry,
              fields = ContextLogFields(context_map)](BrowserTab& tab) -> Error {
    (void)SettleWait(tab);
    bool has_target = false;
    Attempts check = RunAttempts(tab, on_retry, [&]() -> Error {
      has_target = false;
      Error err = browser::Evaluate(tab, check_js, &has_target, /*await_promise=*/true);
      if (err) (void)browser::ReloadAndWait(tab);
      return err;
    });
    if (const Error& err = check.Final()) {
      LogRun(fields, fmt::format("[StaticPageTurnConf.CheckAndTurnPageAction] EvaluateAsDevTools "
                                 "CheckAndTurnNextPageJs:[{}] error:[{}]",
                                 check_js, err.message()));
      return err;
    }
    // No target page is a normal end, not an error, and the click phase is skipped.
    if (!has_target) {
      result->HasTargetPage = false;
      return Error();
    }
    // Written before the click, so it stays true even if turning then fails; the returned error
    // must be looked at before this flag.
    result->HasTargetPage = true;

    // Each attempt notes the address it starts from, clicks, and compares addresses afterwards.
    // Failures from the click onwards navigate back to that address, so the next attempt does not
    // begin on a half-turned page.
    Attempts turn = RunAttempts(tab, on_retry, [&]() -> Error {
      std::string before;
      // Without a starting address there is nowhere to navigate back to, so the page is reloaded
      // instead.
      if (Error err = browser::Evaluate(tab, "window.location.href", &before)) {
        (void)browser::ReloadAndWait(tab);
        return err;
      }
      // This wait fails when the context has ended, so the attempt stops before clicking and no
      // navigation back is tried.
      if (Error err = SettleWait(tab)) return err;
      auto el = browser::WaitElement(tab, click, browser::WaitFor::kVisible);
      // The click is made only if the element was found visible; otherwise the wait's error stands
      // for the attempt.
      Error err = el.err ? el.err : browser::ClickElement(tab, el.value);
      if (err) {
        (void)browser::NavigateAndWait(tab, before);
        return err;
      }
      (void)SettleWait(tab);
      std::string after;
      if (Error err2 = browser::Evaluate(tab, "window.location.href", &after)) {
        (void)browser::NavigateAndWait(tab, before);
        return err2;
      }
      // A changed address is the only sign of a turn. Going from "/list?p=1" to "/list?p=2"
      // succeeds, while a click that swaps content under the same address counts as a failed
      // attempt.
      if (after == before) {
        (void)browser::NavigateAndWait(tab, before);
        return Error::Msg("new page not ready");
      }
      return Error();
    });
    if (const Error& err = turn.Final()) {
      LogRun(fields, fmt::format("[StaticPageTurnConf.CheckAndTurnPageAction] Click jspath:[{}] error:[{}]",
                                 click, err.message()));
      return err;
    }
    return Error();
  };
  // The wrapper turns an exception leaving either phase into an ordinary error, so the action's
  // caller has only a returned Error to handle. Fields already written to the result stay written.
  return [run = std::move(run)](BrowserTab& tab) -> Error {
    try {
      return run(tab);
    } catch (...) {
      std::string what = utils::DescribeCurrentException();
      // DescribeCurrentException gives "<what>\n<stack>".
      return Error::Msg("[StaticPageTurnConf.CheckAndTurnPageAction] recovered from panic: " + what);
    }
  };
}

}  // namespace trawlmate::spider_engine::chrome_action::component::turn_page
