#include "spider_engine/task/run/frontier.h"

#include "utils/scope/on_exit.h"

namespace trawlmate::spider_engine::task::run {

namespace {

// Runs its function once, when the last owner lets it go: a job that never runs still runs it.
struct RunAtEnd {
  std::function<void()> fn;
  ~RunAtEnd() {
    if (fn) fn();
  }
};

}  // namespace

LocalFrontier::LocalFrontier(const std::string& tag, int workers)
    : offered_(chrome_action::model::result::NewSubTaskDeqResult()),
      pool_(tag, static_cast<size_t>(workers > 0 ? workers : 1)) {}

LocalFrontier::~LocalFrontier() { Stop(); }

void LocalFrontier::Push(model::SpiderTaskPtr task, std::function<void()> after) {
  const int32_t n = Begin();
  jobs_.begun(*task, n);
  outstanding_.Add(1);
  // The job owns the task; a job dropped unrun gives it back too.
  auto owned = std::make_shared<model::SpiderTaskPtr>(std::move(task));
  std::shared_ptr<RunAtEnd> ended;
  if (after) {
    ended = std::make_shared<RunAtEnd>();
    ended->fn = std::move(after);
  }
  pool_.Submit([this, owned, n, ended]() mutable {
    utils::OnExit done{[this, owned, &ended] {
      model::recyle(*owned);
      ended.reset();
      outstanding_.Done();
    }};
    switch (jobs_.admit ? jobs_.admit() : Admission::kGo) {
      case Admission::kGo:
        jobs_.execute(**owned, n);
        break;
      case Admission::kDrop:
        jobs_.dropped(**owned, n);
        break;
      case Admission::kEnd:
        break;
    }
  });
}

void LocalFrontier::PushLoop(model::PagingLoop loop) {
  outstanding_.Add(1);
  pool_.Submit([this, loop = std::move(loop)] {
    utils::OnExit done{[this] { outstanding_.Done(); }};
    // A loop's pages ask for themselves as they come; a stopped run's loop never begins.
    if (!jobs_.admit || jobs_.admit() == Admission::kGo) jobs_.runLoop(loop);
  });
}

void LocalFrontier::Stop() {
  pool_.Stop();
  offered_->Recycle();
}

}  // namespace trawlmate::spider_engine::task::run
