// A broadcast pool turns one kind of run-status delta into a message and writes it to every
// listener of that kind, off the caller's thread, in the order the deltas were handed in. One
// worker (a worker pool of capacity 1) builds the message once per delta, whether or not anyone
// listens, then hands it to each listener under that listener's write lock. A listener whose
// write fails is removed from this pool only; the pool never opens, owns or closes a connection.
// The write is the owner's: for the dashboard it only appends the message to the connection's
// outbox, so a broadcast never waits for a client. `Message` is what a write receives: the built
// text itself, or a shared pointer to it (std::shared_ptr<const std::string>) so that every
// listener queues the same bytes.
// `afterFunc` of a delta runs exactly once, on the worker, whatever happened to the delta (built,
// sent, failed to build, or an abort inside the job). A job holds the connections it writes to, so
// a connection removed and released by its owner during a broadcast stays valid until the job is
// done with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/pool/worker_pool.h"
#include "utils/result/result.h"

namespace trawlmate::utils::broadcast_pool {

template <typename Delta, typename Conn, typename Message = std::string>
class BroadcastPool {
 public:
  // Builds the message of one delta; may take the delta's contents.
  using OptimizeMsg = std::function<Result<std::string>(Delta&)>;
  // Writes one message to one connection (called with the connection's write lock held).
  using SendMessage = std::function<Error(Conn&, const Message&)>;
  using AfterFunc = std::function<void()>;

  BroadcastPool(std::string bizScene, OptimizeMsg optimizeMsg, SendMessage sendMessage)
      : bizScene_(std::move(bizScene)),
        optimizeMsg_(std::move(optimizeMsg)),
        sendMessage_(std::move(sendMessage)),
        pool_(bizScene_, 1) {}

  BroadcastPool(const BroadcastPool&) = delete;
  BroadcastPool& operator=(const BroadcastPool&) = delete;

  // Registers a listener with the lock that guards writes to it; a connection already present
  // gets its lock replaced. The lock must outlive the registration and any job that started
  // while it was registered.
  void AddListener(std::shared_ptr<Conn> connection, std::mutex* writeLock) {
    std::lock_guard lock(listenersMu_);
    Conn* key = connection.get();
    listenerWebsocketCon_[key] = Listener{std::move(connection), writeLock};
  }

  // Forgets a listener; an absent one is ignored.
  void RemoveListener(Conn* connection) {
    std::lock_guard lock(listenersMu_);
    listenerWebsocketCon_.erase(connection);
  }

  size_t ListenerCount() const {
    std::lock_guard lock(listenersMu_);
    return listenerWebsocketCon_.size();
  }

  // Queues the delta and returns at once.
  void SendBroadcastMessage(Delta delta, AfterFunc afterFunc) {
    auto job = std::make_shared<Job>(bizScene_, std::move(delta), std::move(afterFunc));
    pool_.Submit([this, job] { run(*job); });
  }

  const std::string& bizScene() const { return bizScene_; }

 private:
  // One queued delta. `afterFunc` runs when the job ends, or when a job that never ran is
  // dropped, so a waiter on it is always released.
  struct Job {
    Job(const std::string& scene, Delta d, AfterFunc f)
        : scene(scene), delta(std::move(d)), afterFunc(std::move(f)) {}
    ~Job() { finish(); }
    // Calls `afterFunc` the first time only; an abort inside it is logged with the pool's name.
    void finish() noexcept {
      if (!afterFunc) return;
      AfterFunc f = std::move(afterFunc);
      afterFunc = nullptr;
      try {
        f();
      } catch (...) {
        ReportAbort(scene, DescribeCurrentException());
      }
    }
    const std::string& scene;
    Delta delta;
    AfterFunc afterFunc;
  };

  // Finishes the job on every exit, an abort included (the worker pool then logs the abort).
  struct Finisher {
    Job& job;
    ~Finisher() { job.finish(); }
  };

  void run(Job& job) {
    Finisher finisher{job};
    Result<std::string> built = optimizeMsg_(job.delta);
    if (built.err) return;
    const Message msg = ToMessage(std::move(built.value));
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(listenersMu_);
      for (const auto& entry : listenerWebsocketCon_) listeners.push_back(entry.second);
    }
    for (const Listener& listener : listeners) {
      std::lock_guard write(*listener.writeLock);
      if (Error err = sendMessage_(*listener.connection, msg)) {
        std::lock_guard lock(listenersMu_);
        auto it = listenerWebsocketCon_.find(listener.connection.get());
        if (it != listenerWebsocketCon_.end() && it->second.connection == listener.connection)
          listenerWebsocketCon_.erase(it);
      }
    }
  }

  static Message ToMessage(std::string text) {
    if constexpr (std::is_same_v<Message, std::string>) {
      return text;
    } else {
      return std::make_shared<const std::string>(std::move(text));
    }
  }

  struct Listener {
    std::shared_ptr<Conn> connection;
    std::mutex* writeLock = nullptr;
  };

  const std::string bizScene_;
  mutable std::mutex listenersMu_;
  std::map<Conn*, Listener> listenerWebsocketCon_;
  OptimizeMsg optimizeMsg_;
  SendMessage sendMessage_;
  WorkerPool pool_;  // last: stopped (its queued jobs run) before the members they use go away
};

}  // namespace trawlmate::utils::broadcast_pool
