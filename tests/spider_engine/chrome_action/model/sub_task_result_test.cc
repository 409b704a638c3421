/*
 * Checks how sub-task offers made during a run are filtered before they reach the caller. Each
 * call offers one link for one sub-task, together with the parent page's context map, and an
 * accepted offer is appended to the vector the caller passed in. The deque holds the shared state,
 * meaning the pairs already offered and how many each parent page has had accepted, so one deque
 * serves all calls of a case. The last case shares it between threads.
 */
#include "spider_engine/chrome_action/model/result/sub_task_result.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace trawlmate::spider_engine::chrome_action::model::result {
namespace {

utils::context_map::ContextMap Parent(int64_t task_id, const std::string& biz_id, int32_t depth = 1) {
  return {{"task_id", task_id}, {"biz_id", biz_id}, {"depth", depth}, {"describe", ""}};
}

TEST(PutSubTask, SamePairOncePerRunFromAnyParent) {
  auto deq = NewSubTaskDeqResult();
  std::vector<SubTaskResult> a, b;
  deq->PutSubTask(2, "link", std::nullopt, std::nullopt, Parent(1, "p1", 1), &a);
  deq->PutSubTask(2, "link", std::nullopt, std::nullopt, Parent(1, "p1", 1), &a);
  // A different parent page offers the same pair and still gets nothing, so the parent is no part
  // of the key.
  deq->PutSubTask(2, "link", std::nullopt, std::nullopt, Parent(1, "p2", 1), &b);
  deq->PutSubTask(3, "link", std::nullopt, false, Parent(1, "p2", 4), &b);
  ASSERT_EQ(a.size(), 1u);
  // An absent cookie flag comes out as true, and depth is the parent's plus one: 1 + 1 = 2 here, 4
  // + 1 = 5 for page p2.
  EXPECT_EQ(a[0], (SubTaskResult{.TaskId = 2, .BizId = "link", .UseParentCookie = true, .Depth = 2}));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (SubTaskResult{.TaskId = 3, .BizId = "link", .UseParentCookie = false, .Depth = 5}));
}

TEST(PutSubTask, LimitPerParentPageAndRefusedLinksStayOffered) {
  auto deq = NewSubTaskDeqResult();
  std::vector<SubTaskResult> page1, page2;
  for (const char* link : {"A", "B", "C"}) deq->PutSubTask(2, link, 2, std::nullopt, Parent(1, "p1"), &page1);
  ASSERT_EQ(page1.size(), 2u);
  EXPECT_EQ(page1[0].BizId, "A");
  EXPECT_EQ(page1[1].BizId, "B");
  // C was marked as offered before the limit turned it away.
  deq->PutSubTask(2, "C", 2, std::nullopt, Parent(1, "p2"), &page2);
  // Page p2 has had nothing accepted yet, so D passes although p1 has used up its limit of 2.
  deq->PutSubTask(2, "D", 2, std::nullopt, Parent(1, "p2"), &page2);
  ASSERT_EQ(page2.size(), 1u);
  EXPECT_EQ(page2[0].BizId, "D");
}

TEST(PutSubTask, LimitZeroOrNegativeMeansNone) {
  for (int64_t limit : {0, -1}) {
    auto deq = NewSubTaskDeqResult();
    std::vector<SubTaskResult> out;
    for (int i = 0; i < 5; ++i) deq->PutSubTask(2, std::to_string(i), limit, std::nullopt, Parent(1, "p"), &out);
    EXPECT_EQ(out.size(), 5u) << limit;
  }
}

TEST(PutSubTask, RecycleForgets) {
  auto deq = NewSubTaskDeqResult();
  std::vector<SubTaskResult> out;
  deq->PutSubTask(2, "A", 1, std::nullopt, Parent(1, "p"), &out);
  deq->Recycle();
  EXPECT_EQ(deq->OfferedCount(), 0u);
  // Passes only if Recycle clears both the remembered pair and the limit of 1 that page p has used
  // up.
  deq->PutSubTask(2, "A", 1, std::nullopt, Parent(1, "p"), &out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(PutSubTask, ConcurrentOffersLetEachPairThroughOnceAndRespectLimits) {
  auto deq = NewSubTaskDeqResult();
  constexpr int kThreads = 8;
  constexpr int kLinks = 400;
  constexpr int64_t kLimit = 50;
  // Every thread offers the same links for sub-task 2 (no limit), and for sub-task 3 the links of
  // one of two parent pages (limited), which four threads share.
  std::vector<std::vector<SubTaskResult>> results(kThreads * 2);
  // Holds the threads back until all are created, so that their offers overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLinks; ++i) {
        // Each thread starts 37 links further on and wraps round, so it offers all 400 links once,
        // in its own rotation.
        int k = (i + t * 37) % kLinks;
        // Every thread appends to its own two vectors, so the deque is the one object they contend
        // for.
        deq->PutSubTask(2, "u" + std::to_string(k), std::nullopt, std::nullopt, Parent(1, "free"), &results[t * 2]);
        std::string page = std::to_string(t % 2);
        deq->PutSubTask(3, "p" + page + "_" + std::to_string(k), kLimit, std::nullopt, Parent(1, "page" + page),
                        &results[t * 2 + 1]);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  std::map<std::pair<int64_t, std::string>, int> seen;
  size_t limited = 0;
  for (const auto& list : results) {
    for (const auto& r : list) {
      ++seen[{r.TaskId, r.BizId}];
      if (r.TaskId == 3) ++limited;
    }
  }
  for (const auto& [pair, n] : seen) EXPECT_EQ(n, 1) << pair.first << "_" << pair.second;
  // With each pair seen once, this is 500 distinct pairs less 100 limited ones, leaving 400.
  size_t unlimited = seen.size() - limited;
  EXPECT_EQ(unlimited, static_cast<size_t>(kLinks));
  // Two parent pages, each capped at the limit.
  EXPECT_EQ(limited, static_cast<size_t>(2 * kLimit));
  // Refused links count as offered too, which is why this is 1200 and not the 500 accepted.
  EXPECT_EQ(deq->OfferedCount(), static_cast<size_t>(3 * kLinks));  // 400 for sub-task 2, 2 x 400 for 3
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::model::result
