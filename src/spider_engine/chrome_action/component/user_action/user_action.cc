/*
 * Turns the configuration of one user action into a closure that runs on a browser tab. GetService
 * picks the type by its tag; from then on each type works in two phases. DecodeAndCheck reads the
 * keys into the struct's fields and rejects unusable values, and GetAction packs copies of those
 * fields into the closure. Decoding has to come first, because the closures use the fields without
 * checking them again. The cookie, click and input closures also log their failures with the
 * fields of the run's context map, while the others just return the error to whoever runs them.
 */
#include "spider_engine/chrome_action/component/user_action/user_action.h"

#include "client/log.h"
#include "spider_engine/browser/page.h"
#include "spider_engine/chrome_action/component/family.h"
#include "spider_engine/chrome_action/component/log_fields.h"
#include "spider_engine/chrome_action/component/page_cookie/page_cookie.h"
#include "spider_engine/chrome_action/model/conf/task_conf.h"
#include "utils/convert/convert.h"
#include "utils/decode/decoder.h"
#include "utils/url/url.h"

namespace trawlmate::spider_engine::chrome_action::component::user_action {

namespace clock = utils::clock;
using browser::Action;
using browser::BrowserTab;

namespace {

void LogRun(const utils::context_map::ContextMap& ctx, const std::string& msg) {
  client::UserActionLog().Error(msg, ContextLogFields(ctx));
}

}  // namespace

Result<std::shared_ptr<Service>> GetService(std::string_view action_tag, const Value& conf,
                                            int64_t task_id) {
  // Built once, on the first call, and shared by later ones. The table holds factories instead of
  // objects, since a component keeps its decoded keys in its own fields and two steps with the
  // same tag must not share them. A new action type needs a row here before a definition can name
  // it.
  static const Family<Service> kFamily(
      "user_action", "actionTag",
      {
          {"page_scale", [] { return std::make_shared<PageScaleConf>(); }},
          {"cookie", [] { return std::make_shared<CookieConfs>(); }},
          {"navigate", [] { return std::make_shared<NavigateConf>(); }},
          {"click", [] { return std::make_shared<ClickConf>(); }},
          {"input", [] { return std::make_shared<InputConf>(); }},
          {"sleep", [] { return std::make_shared<SleepConf>(); }},
          {"wait_sel_visible", [] { return std::make_shared<WaitSelVisibleConf>(); }},
          {"wait_sel_not_visible", [] { return std::make_shared<WaitSelNotVisibleConf>(); }},
          {"scroll", [] { return std::make_shared<ScrollConf>(); }},
      });
  return kFamily.GetService(action_tag, conf, task_id);
}

// page_scale

Error PageScaleConf::DecodeAndCheck(const Value& conf, int64_t) {
  Decoder d(conf);
  // Zero and negative numbers are dropped without an error and leave the field unset, so a bad
  // viewport key falls back to its default in GetAction and does not fail the definition.
  if (const Value* v = d.Find("page_width")) {
    if (auto w = utils::convert::ToAny<int64_t>(*v); w > 0) PageWidth = w;
  }
  if (const Value* v = d.Find("page_height")) {
    if (auto h = utils::convert::ToAny<int64_t>(*v); h > 0) PageHeight = h;
  }
  if (const Value* v = d.Find("page_scale")) {
    if (auto s = utils::convert::ToAny<double>(*v); s > 0) PageScale = s;
  }
  return Error();
}

Action PageScaleConf::GetAction(const ActionParam&) {
  // Each default applies on its own: with page_width 1280 as the sole key, the tab gets 1280 x
  // 2560 at scale 1.0.
  int64_t width = PageWidth.value_or(1080);
  int64_t height = PageHeight.value_or(2560);
  double scale = PageScale.value_or(1.0);
  return [=](BrowserTab& tab) { return browser::EmulateViewport(tab, width, height, scale); };
}

// cookie

Error CookieConfs::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("cookies", &Cookies);
  return FinishDecode(d, "CookieConfs.DecodeAndCheckConf", task_id);
}

Action CookieConfs::GetAction(const ActionParam& p) {
  // An empty action tells the caller to leave this step out of its list.
  if (Cookies.empty()) return nullptr;
  // The time is read when the action is built, not when it runs, so repeating the same action
  // sends the same cookie parameters.
  Value params = page_cookie::CookieParams(Cookies, clock::Now());
  return [params = std::move(params), p = p.ContextMap](BrowserTab& tab) -> Error {
    if (Error err = browser::SetCookies(tab, params)) {
      LogRun(p, fmt::format("[CookieConfs.GetAction] network.SetCookies error:[{}]", err.message()));
      return err;
    }
    return Error();
  };
}

// navigate

Error NavigateConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("url", &Url);
  if (Error err = FinishDecode(d, "navigate.DecodeAndCheckConf", task_id)) return err;
  if (Url.empty()) return ConfCheckFail(fmt::format("[navigate.DecodeAndCheckConf] CheckConf false, Url:[{}]", Url), task_id);
  // Checked as the browser reads it: what it escapes itself (non-ASCII, spaces, braces) is fine.
  if (Error err = utils::url::CheckReference(Url)) {
    // The reason the URL was refused goes to the log alone; the returned error names just the URL.
    client::TaskConfCheckLog().Error(fmt::format("[navigate.DecodeAndCheckConf] Url:[{}] is invalid, error:[{}]",
                                 Url, err.message()),
                     {{"task_id", task_id}});
    return Error::Fmt("[navigate.DecodeAndCheckConf] Url:[{}] is invalid", Url);
  }
  return Error();
}

Action NavigateConf::GetAction(const ActionParam& p) {
  // The biz id belongs to one execution, so it is put into a local copy; Url keeps its placeholder
  // form for the next execution.
  std::string url = model::conf::ReplaceBizId(Url, utils::context_map::GetBizId(p.ContextMap));
  // The host policy is copied here, which means the caller must have filled in p.Host before
  // asking for the action.
  return [url, policy = p.Host](BrowserTab& tab) { return RunNavigate(tab, url, policy); };
}

// click

Error ClickConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("sel_key", &SelKey).Field("check_key", &CheckKey);
  if (Error err = FinishDecode(d, "click.DecodeAndCheckConf", task_id)) return err;
  if (SelKey.empty()) {
    return ConfCheckFail(fmt::format("[click.DecodeAndCheckConf] CheckConf false, SelKey:[{}]", SelKey), task_id);
  }
  return Error();
}

Action ClickConf::GetAction(const ActionParam& p) {
  return [sel = SelKey, check = CheckKey, p = p.ContextMap](BrowserTab& tab) -> Error {
    // The check is optional. When it is present, it is evaluated in the page before the element is
    // looked up, and both a failing script and a false result end the step with an error, so
    // nothing is clicked. The input action treats a false result differently.
    if (check) {
      bool ok = false;
      if (Error err = browser::Evaluate(tab, *check, &ok)) {
        LogRun(p, fmt::format("[click.GetActions] checkResult error, CheckKey:[{}], error:[{}]",
                              *check, err.message()));
        return err;
      }
      if (!ok) {
        std::string msg = fmt::format("[click.GetActions] checkResult false, CheckKey:[{}]", *check);
        LogRun(p, msg);
        return Error::Msg(msg);
      }
    }
    // Waits for visibility, not mere presence in the document, before the click is sent.
    auto el = browser::WaitElement(tab, sel, browser::WaitFor::kVisible);
    // One error variable covers both the wait and the click, so either failure reaches the same
    // log line below; el.value is used just when the wait succeeded.
    Error err = el.err ? el.err : browser::ClickElement(tab, el.value);
    if (err) {
      LogRun(p, fmt::format("[click.GetActions] Click error, SelKey:[{}], error:[{}]", sel,
                            err.message()));
    }
    return err;
  };
}

// input

Error InputConf::DecodeAndCheck(const trawlmate::Value& conf, int64_t task_id) {
  Decoder d(conf);
  // An empty value is accepted: unlike sel_key it is not checked below, so a step may set a field
  // to the empty string.
  d.Field("sel_key", &SelKey).Field("check_key", &CheckKey).Field("value", &Value);
  if (Error err = FinishDecode(d, "input.DecodeAndCheckConf", task_id)) return err;
  if (SelKey.empty()) {
    return ConfCheckFail(fmt::format("[input.DecodeAndCheckConf] CheckConf false, SelKey:[{}]", SelKey), task_id);
  }
  return Error();
}

Action InputConf::GetAction(const ActionParam& p) {
  return [sel = SelKey, check = CheckKey, value = Value, p = p.ContextMap](BrowserTab& tab) -> Error {
    if (check) {
      bool ok = false;
      if (Error err = browser::Evaluate(tab, *check, &ok)) {
        LogRun(p, fmt::format("[input.GetActions] checkResult error, CheckKey:[{}], error:[{}]",
                              *check, err.message()));
        return err;
      }
      // A false check leaves the element as it is.
      if (!ok) return Error();
    }
    // Presence is enough here, since the value is set as a property and not typed, so an element
    // that is not visible can be filled too.
    auto el = browser::WaitElement(tab, sel, browser::WaitFor::kExists);
    // The type is written with its namespace because the member called Value hides it inside this
    // struct.
    Error err = el.err ? el.err : browser::SetProperty(tab, el.value, "value", trawlmate::Value(value));
    if (err) {
      LogRun(p, fmt::format("[input.GetActions] SetValue error, SelKey:[{}], value:[{}], error:[{}]",
                            sel, value, err.message()));
    }
    return err;
  };
}

// sleep

Error SleepConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("sleep_time", &SleepTime);
  if (Error err = FinishDecode(d, "sleep.DecodeAndCheckConf", task_id)) return err;
  // Zero is refused as well, so a definition that leaves sleep_time out fails the check: the field
  // starts at 0.
  if (SleepTime <= 0) {
    client::TaskConfCheckLog().Error(
        fmt::format("[sleep.DecodeAndCheckConf] CheckConf false, SleepTime:[{}] less than zero", SleepTime),
        {{"task_id", task_id}});
    return Error::Fmt("[sleep.DecodeAndCheckConf] CheckConf false, SleepTime:[{}]", SleepTime);
  }
  return Error();
}

Action SleepConf::GetAction(const ActionParam&) {
  auto d = std::chrono::seconds(SleepTime);
  // Sleeping on the tab's context, not on the thread alone, ties the pause to the tab's lifetime
  // and hands the outcome back as the step's result.
  return [d](BrowserTab& tab) { return clock::Sleep(tab.BrowserTabCtx(), d); };
}

// wait_sel_visible / wait_sel_not_visible / scroll

Error WaitSelVisibleConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("sel_key", &SelKey);
  if (Error err = FinishDecode(d, "wait_sel_visible.DecodeAndCheckConf", task_id)) return err;
  if (SelKey.empty()) {
    return ConfCheckFail(fmt::format("[wait_sel_visible.DecodeAndCheckConf] CheckConf false, SelKey:[{}]", SelKey), task_id);
  }
  return Error();
}

Action WaitSelVisibleConf::GetAction(const ActionParam&) {
  // Just the error of the wait is passed on; the element itself is of no use to this step.
  return [sel = SelKey](BrowserTab& tab) {
    return browser::WaitElement(tab, sel, browser::WaitFor::kVisible).err;
  };
}

Error WaitSelNotVisibleConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("sel_key", &SelKey);
  if (Error err = FinishDecode(d, "wait_sel_not_visible.DecodeAndCheckConf", task_id)) return err;
  if (SelKey.empty()) {
    return ConfCheckFail(fmt::format("[wait_sel_not_visible.DecodeAndCheckConf] CheckConf false, SelKey:[{}]", SelKey), task_id);
  }
  return Error();
}

Action WaitSelNotVisibleConf::GetAction(const ActionParam&) {
  // The opposite wait to wait_sel_visible, useful for a loading mask that has to go before the
  // next step.
  return [sel = SelKey](BrowserTab& tab) {
    return browser::WaitElement(tab, sel, browser::WaitFor::kNotVisible).err;
  };
}

Error ScrollConf::DecodeAndCheck(const Value& conf, int64_t task_id) {
  Decoder d(conf);
  d.Field("sel_key", &SelKey);
  if (Error err = FinishDecode(d, "scroll.DecodeAndCheckConf", task_id)) return err;
  if (SelKey.empty()) {
    return ConfCheckFail(fmt::format("[scroll.DecodeAndCheckConf] CheckConf false, SelKey:[{}]", SelKey), task_id);
  }
  return Error();
}

Action ScrollConf::GetAction(const ActionParam&) {
  return [sel = SelKey](BrowserTab& tab) -> Error {
    // The element must exist first, but need not be visible: bringing it into view is the purpose
    // of the step.
    auto el = browser::WaitElement(tab, sel, browser::WaitFor::kExists);
    if (el.err) return el.err;
    return browser::ScrollIntoView(tab, el.value);
  };
}

}  // namespace trawlmate::spider_engine::chrome_action::component::user_action
