// Page-turning components at load: type keys, decode checks and their messages, the target-page
// substitution, and the first page of a clicked pager, which needs no browser.
#include <gtest/gtest.h>

#include "spider_engine/chrome_action/component/turn_page/turn_page.h"

namespace trawlmate::spider_engine::chrome_action::component::turn_page {
namespace {

// Tags are matched case-sensitively, so Single_Page_Turn is not found, while conf keys are not:
// GET_NEXT_PAGE_URL_JS loads. That row's value is the two-character JS literal '' and so passes
// the emptiness check, which looks at the conf text and not at what the script would yield.
TEST(TurnPageLoad, TypesAndDecodeChecks) {
  struct Case {
    std::string tag;
    const char* conf;
    std::string want;  // empty: fine; else a text the error must contain
    bool exact;        // the error is exactly `want`
  };
  std::vector<Case> cases = {
      {"nope", "{}", "turn_page.GetService error, turnPageTag:[nope] not configed", true},
      {"Single_Page_Turn", "{}", "turn_page.GetService error, turnPageTag:[Single_Page_Turn] not configed", true},
      {"single_page_turn", R"j({"type": "single_page_turn"})j", "", false},
      {"single_page_turn", R"j({"check_and_turn_target_page_js": 5})j", "check_and_turn_target_page_js", false},
      {"static_page_turn", R"j({"check_has_target_js": "true", "click": "document.body"})j", "", false},
      {"static_page_turn", R"j({"click": ["a"]})j", "click", false},
      {"static_page_get_next_url", "{}", "StaticPageGetNextUrl GetNextPageUrlJs is empty", true},
      {"static_page_get_next_url", R"j({"get_next_page_url_js": ""})j", "StaticPageGetNextUrl GetNextPageUrlJs is empty", true},
      {"static_page_get_next_url", R"j({"get_next_page_url_js": true})j", "get_next_page_url_js", false},
      {"static_page_get_next_url", R"j({"GET_NEXT_PAGE_URL_JS": "''"})j", "", false},
  };
  for (const auto& c : cases) {
    auto r = GetService(c.tag, Value::parse(c.conf), 3);
    if (c.want.empty()) {
      EXPECT_FALSE(r.err) << c.tag << " " << c.conf << ": " << r.err.message();
      EXPECT_TRUE(r.value) << c.tag;
    } else if (c.exact) {
      // An unexpected success fails here too, because its message would have to equal a non-empty
      // text.
      EXPECT_EQ(r.err.message(), c.want) << c.tag << " " << c.conf;
    } else {
      EXPECT_TRUE(r.err) << c.tag << " " << c.conf;
      // Wrong-kind values are reported with the decoder's wording, so the test asks only that the
      // offending key be named.
      EXPECT_NE(r.err.message().find(c.want), std::string::npos) << r.err.message();
    }
  }
}

// Each component offers one of the two actions and returns an empty one for the other, so a caller
// can tell from the result which kind it holds. The actions are built but never run, hence no tab
// is needed.
TEST(TurnPageLoad, OnlyTheMatchingActionExists) {
  const utils::context_map::ContextMap ctx{{"task_id", 3}, {"biz_id", "2"}, {"depth", 1}, {"describe", ""}};
  CheckAndTurnPageResult check;
  GetNextPageResult next;
  auto single = GetService("single_page_turn", Value::parse(R"j({"check_and_turn_target_page_js": "true"})j"), 3);
  EXPECT_TRUE(single.value->CheckAndTurnPageAction(&check, ctx));
  EXPECT_FALSE(single.value->GetNextPageAction(&next, ctx));
  auto next_url = GetService("static_page_get_next_url", Value::parse(R"j({"get_next_page_url_js": "''"})j"), 3);
  EXPECT_FALSE(next_url.value->CheckAndTurnPageAction(&check, ctx));
  EXPECT_TRUE(next_url.value->GetNextPageAction(&next, ctx));
}

TEST(TurnPageLoad, TargetPageReplacedEverywhere) {
  EXPECT_EQ(ReplaceTargetPage("go($target_page) && is($target_page)", "7"), "go(7) && is(7)");
  EXPECT_EQ(ReplaceTargetPage("no placeholder", "7"), "no placeholder");
  // The inserted text is not scanned again. A replacement equal to the placeholder would otherwise
  // be substituted without end.
  EXPECT_EQ(ReplaceTargetPage("$target_page", "$target_page"), "$target_page");
}

TEST(StaticPageTurn, FirstPageNeedsNoBrowser) {
  auto svc = GetService("static_page_turn",
                        Value::parse(R"j({"check_has_target_js": "true", "click": "document.querySelector('a')"})j"), 3);
  // Stops the test before svc.value is dereferenced on a failed load.
  ASSERT_FALSE(svc.err) << svc.err.message();
  CheckAndTurnPageResult first;
  utils::context_map::ContextMap ctx{{"task_id", 3}, {"biz_id", "1"}, {"depth", 1}, {"describe", ""}};
  // For biz_id "1" there is nothing to click: the call returns no action and sets HasTargetPage
  // itself, before any browser step.
  EXPECT_FALSE(svc.value->CheckAndTurnPageAction(&first, ctx));
  EXPECT_TRUE(first.HasTargetPage);

  CheckAndTurnPageResult second;
  // The same service is used again, so the page number must come from the context of each call and
  // not from load time. With "2" an action is returned, and the flag is still false because that
  // action has not run.
  ctx["biz_id"] = "2";
  EXPECT_TRUE(svc.value->CheckAndTurnPageAction(&second, ctx));
  EXPECT_FALSE(second.HasTargetPage);
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::turn_page
