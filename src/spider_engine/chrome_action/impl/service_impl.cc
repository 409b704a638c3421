/*
 * Compiles one task definition into handlers and runs them against a browser tab. checkConf,
 * called by NewService, decodes each part of the definition and stores a handler for it; the run
 * methods then ask those handlers for fresh actions, string them together through appendAction and
 * pass the list to runWithRetries or runOnce. The state of one execution lives in GetActionParam:
 * actions write results, cookies and the failed step into it, and collect reads them back. The
 * param therefore has to outlive the actions built from it, while the service itself is not
 * changed by a run.
 */
#include "spider_engine/chrome_action/impl/service_impl.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "client/metrics.h"
#include "spider_engine/chrome_action/component/data_exact/data_exact.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "spider_engine/chrome_action/component/page_cookie/page_cookie.h"
#include "spider_engine/chrome_action/component/turn_page/turn_page.h"
#include "spider_engine/chrome_action/component/user_action/user_action.h"
#include "utils/clock/waits.h"
#include "utils/convert/convert.h"
#include "utils/decode/key_audit.h"
#include "utils/retry/retry.h"

namespace trawlmate::spider_engine::chrome_action::impl {

namespace cm = utils::context_map;
using browser::Action;
using browser::Actions;
using browser::BrowserTab;
using namespace component;

namespace {

Error EmptyActions(const char* op, const GetActionParam& param) {
  return Error::Fmt("[{}] taskId:[{}] bizId:[{}] actions is empty", op, cm::GetTaskId(param.ContextMap),
                    cm::GetBizId(param.ContextMap));
}

void LogFinal(const client::Logger& log, const char* op, const Error& err,
              const cm::ContextMap& context_map, const std::string* step = nullptr) {
  client::Fields fields = component::ContextLogFields(context_map);
  // The step is a field of its own, so the message text stays the same whichever step failed.
  if (step != nullptr) fields.push_back({"step", *step});
  log.Error(fmt::format("[{}] run actions error:[{}]", op, err.message()), fields);
}

// How a failure of a definition's step is reported: its place, its kind and the expression it
// works on ("user_actions[2] wait_sel_visible sel_key:[document.querySelector('#more')]").
std::string StepName(size_t index, const std::string& kind, const Value& step) {
  std::string name = fmt::format("user_actions[{}] {}", index, kind);
  // Just the first key that is present and not null is shown, in this order, so a step with both
  // sel_key and url is named by sel_key.
  for (const char* key : {"sel_key", "url", "sleep_time", "length_key"}) {
    if (auto it = step.find(key); it != step.end() && !it->is_null()) {
      name += fmt::format(" {}:[{}]", key, utils::convert::ToAny<std::string>(*it));
      break;
    }
  }
  return name;
}

// These are named objects with static lifetime, not literals at the call, because appendAction
// keeps a reference to the name and FailedStep may point to it after the run.
const std::string kViewportStep = "page_width/page_height/page_scale";
const std::string kCookiesStep = "cookies";
const std::string kNavigateStep = "url";
const std::string kCookiesReadStep = "reading the page's cookies";
const std::string kTurnPageStep = "turn_page";

}  // namespace

bool IsNotRetried(const Error& err) {
  // Errors that another attempt is not expected to cure. Of the HTTP statuses only 404 belongs
  // here: a 500 is tried again, and 429 and 503 go through the back-off in runWithRetries.
  return err.Is(ErrorKind::kAbort) || err.Is(ErrorKind::kValueCheckTerminate) ||
         err.Is(ErrorKind::kMalformed) || err.Is(ErrorKind::kDisallowed) ||
         (err.Is(ErrorKind::kHttpStatus) && err.http_status() == 404);
}

bool IsSlowDown(const Error& err) {
  return err.Is(ErrorKind::kHttpStatus) && (err.http_status() == 429 || err.http_status() == 503);
}

HostPolicy PolicyOf(const TaskConf& conf) {
  // Starts from the service's settings, and a definition can make them stricter but not looser.
  // With a service concurrency of 4, a definition asking for 8 still gets 4 and one asking for 2
  // gets 2; with a service delay of 1 second, asking for 0.5 leaves 1.
  HostPolicy p = user_action::ServiceHostPolicy();
  if (conf.HostConcurrency && *conf.HostConcurrency > 0) {
    // The minimum is taken in 64 bits before the cast, so a huge configured number cannot overflow
    // int.
    p.concurrency = static_cast<int>(std::min<int64_t>(p.concurrency, *conf.HostConcurrency));
  }
  if (conf.HostDelay && *conf.HostDelay > 0) {
    // Seconds, at most an hour: the delay a definition may ask for.
    const double seconds = std::min(*conf.HostDelay, 3600.0);
    p.delay = std::max(p.delay, std::chrono::duration_cast<utils::clock::Duration>(
                                    std::chrono::duration<double>(seconds)));
  }
  // A definition can switch robots on; its false does not switch off what the service has set.
  if (conf.ObeyRobots.value_or(false)) p.obeyRobots = true;
  return p;
}

// ---- the check ----

Error ServiceImpl::checkConf() {
  // Faults are collected, not returned at the first one, so one check reports everything wrong
  // with the definition. A part that fails leaves its handler unset. Steps are appended without
  // clearing the list first, so this must run once per service.
  const int64_t task_id = taskConf.TaskId;
  std::vector<Error> errs;

  // The check builds the maps of steps 1 to 3 itself: their keys were audited with the file.
  std::optional<KeyAudit::Active> built_maps(std::in_place, nullptr);

  // 1. Viewport: never fails.
  if (auto r = user_action::GetService("page_scale", taskConf.PageScaleMap(), task_id); r.value) {
    // The handler owns a share of the component, which keeps the decoded keys alive for as long as
    // the service may run it.
    auto svc = r.value;
    pageScaleHandler = [svc](GetActionParam& p) { return svc->GetAction(p); };
  }

  // 2. Cookies.
  auto cookies = std::make_shared<page_cookie::CookieConfs>();
  // One object serves both setting the cookies here and reading them back in step 6. Its error is
  // kept so that neither handler is installed when the decoding fails.
  Error cookie_err = cookies->DecodeAndCheck(taskConf.CookieMap(), task_id);
  if (cookie_err) {
    errs.push_back(cookie_err);
  } else {
    setCookieHandler = [cookies](GetActionParam& p) {
      return cookies->SetCookiesAction(Value(p.ContextMap), p.ParentCookies);
    };
  }

  // 3. Navigation.
  if (auto r = user_action::GetService("navigate", taskConf.NavigateMap(), task_id); r.err) {
    errs.push_back(r.err);
  } else {
    auto svc = r.value;
    navigateHandler = [svc](GetActionParam& p) { return svc->GetAction(p); };
  }

  // Ends the Active object before the scope does, so that the keys recorded from step 4 on no
  // longer fall under it. That is why it sits in an optional.
  built_maps.reset();

  // 4. The steps, in order.
  std::vector<int64_t> sub_task_ids;
  for (size_t i = 0; i < taskConf.UserActions.size(); ++i) {
    const Value& step = taskConf.UserActions[i];
    // Skipped entries still count in the index, so a name such as user_actions[2] matches the
    // position in the definition.
    if (!step.is_object()) continue;
    KeyAudit::Scope scope(fmt::format("user_actions[{}]", i));
    KeyAudit::Record("", step, {"action", "exact"});
    // One step may carry both action and exact; both are then installed, the action first.
    if (auto it = step.find("action"); it != step.end()) {
      std::string tag = utils::convert::ToAny<std::string>(*it);
      if (auto r = user_action::GetService(tag, step, task_id); r.err) {
        errs.push_back(r.err);
      } else {
        auto svc = r.value;
        steps.push_back({StepName(i, tag, step), [svc](GetActionParam& p) { return svc->GetAction(p); }});
      }
    }
    if (auto it = step.find("exact"); it != step.end()) {
      std::string tag = utils::convert::ToAny<std::string>(*it);
      auto r = data_exact::GetService(tag, step, task_id);
      if (r.err || !r.value) {
        errs.push_back(r.err ? r.err : Error::Fmt("data_exact.GetService error, dataExactTag:[{}] not configed", tag));
        // Without a component there are no sub-nodes to check and no sub-task ids to collect.
        continue;
      }
      auto svc = r.value;
      std::vector<Error> sub_errs = svc->SubNodeCheck(task_id);
      // The check may return entries that are not errors; they are dropped so that the emptiness
      // test below means no fault.
      sub_errs.erase(std::remove_if(sub_errs.begin(), sub_errs.end(), [](const Error& e) { return e.ok(); }),
                     sub_errs.end());
      if (!sub_errs.empty()) {
        errs.insert(errs.end(), sub_errs.begin(), sub_errs.end());
      } else {
        // The results go straight into the param of the run, so the component carries nothing over
        // from one execution to the next.
        steps.push_back({StepName(i, "exact " + tag, step), [svc](GetActionParam& p) {
                           return svc->DataExact(p.ExactResult.get(), p.SubTaskDeqResult.get(),
                                                 &p.SubTaskResults, p.ContextMap);
                         }});
      }
      // Collected even when the sub-node check found faults.
      auto ids = svc->GetSubTaskIds(task_id);
      sub_task_ids.insert(sub_task_ids.end(), ids.begin(), ids.end());
    }
  }

  // 5. Sub-task ids, ascending, duplicates kept.
  if (!sub_task_ids.empty()) taskConf.SetSubTaskIds(std::move(sub_task_ids));

  // 6. Reading the cookies back.
  if (!cookie_err) {
    getCookieHandler = [cookies](GetActionParam& p) {
      return cookies->GetCookiesAction(Value(p.ContextMap), p.CurrentCookies);
    };
  }

  // 7. Page turning.
  if (!taskConf.TurnPage.empty()) {
    KeyAudit::Scope scope("turn_page");
    KeyAudit::Record("", Value(taskConf.TurnPage), {"type"});
    // Without a type neither handler is installed, and this is not a fault: the task simply has no
    // page turning.
    if (auto it = taskConf.TurnPage.find("type"); it != taskConf.TurnPage.end()) {
      std::string tag = utils::convert::ToAny<std::string>(it->second);
      auto r = turn_page::GetService(tag, Value(taskConf.TurnPage), task_id);
      if (r.err) {
        errs.push_back(r.err);
      } else {
        auto svc = r.value;
        // Both handlers are installed whatever the type is. Which of them may run is decided later
        // by the HasConfig questions, not by the handler being there.
        checkAndTurnPageHandler = [svc](GetActionParam& p) {
          return svc->CheckAndTurnPageAction(&p.CheckAndTurnPageResult, p.ContextMap, p.OnRetry);
        };
        getNextPageHandler = [svc](GetActionParam& p) {
          return svc->GetNextPageAction(&p.GetNextPageResult, p.ContextMap, p.OnRetry);
        };
      }
    }
  }

  // 8. Store.
  if (taskConf.DataStoreConf && taskConf.DataStoreConf->count("type") > 0) {
    KeyAudit::Scope scope("data_store_conf");
    KeyAudit::Record("", Value(*taskConf.DataStoreConf), {"type"});
    std::string tag = taskConf.DataStoreTypeText().value_or("");
    // Kept in the definition as text, even if the lookup below fails.
    taskConf.DataStoreTag = tag;
    auto r = data_store::GetService(tag, Value(*taskConf.DataStoreConf), task_id);
    if (r.err) {
      errs.push_back(r.err);
    } else {
      auto svc = r.value;
      dataStoreHandler = [svc](data_store::MultiRow& rows, const std::vector<int>& index_arr,
                               data_store::Dependencies* d) { return svc->SaveOrUpdate(rows, index_arr, d); };
      // Filled in just for a store that passed its check; otherwise GetTableUniqField returns an
      // empty optional.
      tableUniqFieldMap = svc->GetTableUniqField();
    }
  }

  // 9. One numbered line per fault, each naming the definition's file and task id first.
  if (errs.empty()) return Error();
  const std::string origin =
      taskConf.SourcePath.empty()
          ? fmt::format("taskId:[{}]", task_id)
          : fmt::format("filePath:[{}] taskId:[{}]", taskConf.SourcePath, task_id);
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    // Numbering starts at 1, so the second fault begins with 第2个异常, followed by the origin.
    text += fmt::format("第{}个异常: {} {}\n", i + 1, origin, errs[i].message());
  }
  return Error::Msg(std::move(text));
}

// ---- running ----

void ServiceImpl::appendAction(Actions& actions, const ActionHandler& handler, GetActionParam& param,
                               const std::string& step) {
  // A part that is not configured and an action with nothing to run are both left out, so an empty
  // list means that there is truly nothing to do, which the run methods report as an error.
  if (!handler) return;
  Action a = handler(param);
  if (!a) return;
  // The action itself is moved in, but step and param are held by reference. Both must outlive the
  // list, so do not pass a temporary string as the step name.
  actions.push_back([a = std::move(a), &step, &param](BrowserTab& tab) {
    if (param.OnStep) param.OnStep(step);
    Error err = a(tab);
    // Set on failure alone; runWithRetries clears it before each pass, so it names the step of the
    // latest failure.
    if (err) param.FailedStep = &step;
    return err;
  });
}

Actions ServiceImpl::stepActions(GetActionParam& param) const {
  Actions actions;
  for (const Step& s : steps) appendAction(actions, s.handler, param, s.name);
  // Reading the cookies comes last so that it sees what the steps have changed.
  appendAction(actions, getCookieHandler, param, kCookiesReadStep);
  return actions;
}

Error ServiceImpl::runWithRetries(const char* op, BrowserTab& tab, const Actions& actions, int attempts,
                                  BeforeAttempt before, const client::Logger& log,
                                  GetActionParam& param) {
  const cm::ContextMap& context_map = param.ContextMap;
  Error final_err;
  bool stopped = false;
  int attempt = 0;
  // A refreshed tab's deadline context is new at every attempt; the pauses end with the run.
  const utils::ContextPtr& pauses_ctx =
      before == BeforeAttempt::kRefreshTab ? tab.LauncherCtx() : tab.BrowserTabCtx();
  // Declared outside the attempt, so the limit holds for the whole run and does not start again
  // with each attempt.
  int backOffs = 0;
  Error err = utils::retry::Do(
      pauses_ctx,
      [&]() -> Error {
        Error e;
        for (;;) {
          // Cleared first, so that an error arising before any action runs is not blamed on the
          // step of an earlier pass.
          param.FailedStep = nullptr;
          if (before == BeforeAttempt::kRefreshTab) {
            tab.TimeoutCheckAndRefresh();
          } else if (Error ended = tab.BrowserTabCtx()->Err()) {
            // Returned without running an action and without counting an attempt.
            return ended;
          }
          e = tab.ChromeRun(actions);
          // A host that asked us to slow down is tried again once its back-off is over (the next
          // page load waits for that at the host's gate), without using up an attempt.
          if (!IsSlowDown(e) || pauses_ctx->Done()) break;
          // The check comes before the count goes up: were the limit 3, the first three slow-down
          // answers would be waited out and the fourth would end the run with "gave up after 3
          // back-offs".
          if (backOffs == kMostBackOffs) {
            final_err = e.Rewrap(fmt::format("{} (gave up after {} back-offs)", e.message(), backOffs));
            stopped = true;
            // Reporting success is the way to make the retry helper stop; stopped and final_err
            // carry the real outcome past it.
            return Error();
          }
          ++backOffs;
          const std::string text =
              fmt::format("back-off {}/{}: {}", backOffs, kMostBackOffs, e.message());
          log.Warn(fmt::format("[{}] {}", op, text), component::ContextLogFields(context_map));
          if (param.OnNotice) param.OnNotice(text);
        }
        ++attempt;
        if (e && IsNotRetried(e)) {
          final_err = e;
          stopped = true;
          return Error();  // ends the attempts; the error is the result
        }
        // The last failure is not announced as a retry. With attempts at 3, the first two failures
        // show as 1/2 and 2/2, and the third is left to LogFinal. A run whose context has ended is
        // not announced either.
        if (e && attempt < attempts && !pauses_ctx->Done()) {
          // Shown as it happens: the pauses before the later attempts grow to minutes.
          client::metrics::Global().Retries().Increment();
          // The retry record names the step: an error's own text ("context deadline exceeded"
          // of a wait, say) rarely does.
          Error shown = param.FailedStep == nullptr
                            ? e
                            : Error::Of(e.kind(), fmt::format("{} (step {})", e.message(),
                                                              *param.FailedStep));
          log.Warn(fmt::format("[{}] retry {}/{} error:[{}]", op, attempt, attempts - 1,
                               shown.message()),
                   component::ContextLogFields(context_map));
          if (param.OnRetry) param.OnRetry(attempt, attempts - 1, shown);
        }
        return e;
      },
      attempts, utils::clock::waits::kActionRetryPause);
  // Puts the real error back in place of the success that was returned to stop the helper.
  if (stopped) err = final_err;
  if (err) LogFinal(log, op, err, context_map, param.FailedStep);
  return err;
}

Error ServiceImpl::runOnce(const char* op, BrowserTab& tab, const Actions& actions,
                           const cm::ContextMap& context_map) {
  // A single pass with no retry and no refresh of the tab; if the tab's context has already ended,
  // its error is the result and no action runs.
  Error err = tab.BrowserTabCtx()->Err();
  if (!err) err = tab.ChromeRun(actions);
  if (err) LogFinal(client::Default(), op, err, context_map);
  return err;
}

ChromeRunResult ServiceImpl::collect(GetActionParam& param, Error err) const {
  ChromeRunResult out;
  // Handed over on failure too, so the caller can see what was extracted before the error. It is a
  // pointer taken from param, not a copy.
  out.ExactResult = param.ExactResult.get();
  if (err) {
    out.err = std::move(err);
    return out;
  }
  out.SubTaskResults = param.SubTaskResults;
  // CurrentCookies must point to something by now, as it is dereferenced on each successful run.
  out.Cookies = *param.CurrentCookies;
  return out;
}

ChromeRunResult ServiceImpl::ChromeRun(BrowserTab& tab, GetActionParam& param) const {
  // Must come before the handlers are asked for their actions, because the navigation copies the
  // policy when it is built.
  param.Host = PolicyOf(taskConf);
  Actions actions;
  // The order matters: viewport and cookies have to be in place before the page loads, so that the
  // first request carries the cookies. A retry repeats the whole list from here, page load
  // included.
  appendAction(actions, pageScaleHandler, param, kViewportStep);
  appendAction(actions, setCookieHandler, param, kCookiesStep);
  appendAction(actions, navigateHandler, param, kNavigateStep);
  for (Action& a : stepActions(param)) actions.push_back(std::move(a));
  if (actions.empty()) return ChromeRunResult{.err = EmptyActions("ChromeRun", param)};
  Error err = runWithRetries("ChromeRun", tab, actions, kChromeRunAttempts, BeforeAttempt::kRefreshTab,
                             client::NavigateLog(), param);
  return collect(param, std::move(err));
}

Error ServiceImpl::ChromeRunNavigate(BrowserTab& tab, GetActionParam& param) const {
  // The first half of ChromeRun, for callers that load the page and run its steps separately;
  // ChromeRunPageActions is the second half.
  param.Host = PolicyOf(taskConf);
  Actions actions;
  appendAction(actions, pageScaleHandler, param, kViewportStep);
  appendAction(actions, setCookieHandler, param, kCookiesStep);
  appendAction(actions, navigateHandler, param, kNavigateStep);
  if (actions.empty()) return EmptyActions("ChromeRunNavigate", param);
  return runWithRetries("ChromeRunNavigate", tab, actions, kChromeRunAttempts, BeforeAttempt::kRefreshTab,
                        client::NavigateLog(), param);
}

ChromeRunResult ServiceImpl::ChromeRunPageActions(BrowserTab& tab, GetActionParam& param) const {
  // This list does not start with the page load, so the run fails when the tab has ended instead
  // of refreshing it: a retry relies on the page already being there.
  Actions actions = stepActions(param);
  if (actions.empty()) return ChromeRunResult{.err = EmptyActions("ChromeRunPageActions", param)};
  Error err = runWithRetries("ChromeRunPageActions", tab, actions, kPageActionsAttempts,
                             BeforeAttempt::kFailWhenEnded, client::Default(), param);
  return collect(param, std::move(err));
}

Result<bool> ServiceImpl::ChromeRunCheckAndTurnForDynamicPage(BrowserTab& tab, GetActionParam& param) const {
  // Another kind of page turning, or none, is a plain false and not an error.
  if (!HasConfigCheckAndTurnForDynamicPage()) return false;
  Actions actions;
  appendAction(actions, checkAndTurnPageHandler, param, kTurnPageStep);
  if (actions.empty()) return Error(EmptyActions("ChromeRunCheckAndTurnForDynamicPage", param));
  if (Error err = runOnce("ChromeRunCheckAndTurnForDynamicPage", tab, actions, param.ContextMap)) {
    return Result<bool>(false, err);
  }
  // Valid just after the run, since the action fills in this field of param while it executes.
  return param.CheckAndTurnPageResult.HasTargetPage;
}

Result<std::string> ServiceImpl::ChromeRunGetNextUrlForStaticPage(BrowserTab& tab, GetActionParam& param) const {
  // An empty string without an error means that this way of page turning is not configured; a
  // failed run gives an empty string with its error.
  if (!HasConfigGetNextUrlForStaticPage()) return std::string();
  Actions actions;
  appendAction(actions, getNextPageHandler, param, kTurnPageStep);
  if (actions.empty()) return Error(EmptyActions("ChromeRunGetNextUrlForStaticPage", param));
  if (Error err = runOnce("ChromeRunGetNextUrlForStaticPage", tab, actions, param.ContextMap)) {
    return Result<std::string>(std::string(), err);
  }
  return param.GetNextPageResult.NextPageUrl;
}

Result<model::result::DataStoreResultPtr> ServiceImpl::DataStore(data_store::MultiRow& multi_row,
                                                                 const std::vector<int>& index_arr,
                                                                 data_store::Dependencies* dependencies) const {
  // Reached when the definition has no store type or its store failed the check.
  if (!dataStoreHandler) return Error::Msg("[DataStore] dataStoreHandler is nil");
  return dataStoreHandler(multi_row, index_arr, dependencies);
}

// ---- questions ----

cm::ContextMap ServiceImpl::GetContextMap(const std::string& biz_id, int32_t depth) const {
  return taskConf.GetContextMap(biz_id, depth);
}

std::string ServiceImpl::GetOriginalBizId() const { return taskConf.BizId; }

const std::optional<std::map<std::string, std::string>>& ServiceImpl::GetTableUniqField() const {
  return tableUniqFieldMap;
}

std::string ServiceImpl::GetTaskDescribe() const { return taskConf.Describe; }

int32_t ServiceImpl::GetTaskType() const { return taskConf.TaskType; }

bool ServiceImpl::turnPageTypeIs(const char* type) const {
  if (taskConf.TurnPage.empty()) return false;
  auto it = taskConf.TurnPage.find("type");
  // A type that is not a string matches nothing here.
  return it != taskConf.TurnPage.end() && it->second.is_string() && it->second.get<std::string>() == type;
}

bool ServiceImpl::HasConfigCheckAndTurnForDynamicPage() const {
  return turnPageTypeIs(turn_page::kSinglePageTurn);
}

bool ServiceImpl::HasConfigGetNextUrlForStaticPage() const {
  return turnPageTypeIs(turn_page::kStaticPageGetNextUrl);
}

bool ServiceImpl::IsNormalTask() const { return taskConf.TaskType == model::conf::NormalTask; }

bool ServiceImpl::IsPageTask() const {
  return taskConf.TaskType == model::conf::LimitPageTask || taskConf.TaskType == model::conf::NoLimitPageTask;
}

}  // namespace trawlmate::spider_engine::chrome_action::impl

namespace trawlmate::spider_engine::chrome_action {

Result<ServicePtr> NewService(TaskConf task_conf) {
  auto service = std::make_shared<impl::ServiceImpl>(std::move(task_conf));
  // The handlers exist only after this call, so it comes before the service is handed out.
  Error err = service->checkConf();
  // The service is returned even when the check failed, with some handlers possibly unset, so
  // callers have to look at the error before running it.
  return {ServicePtr(service), err};
}

}  // namespace trawlmate::spider_engine::chrome_action
