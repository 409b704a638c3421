// The engine: what every run of the process is made from. It is built once, where the process
// starts, and handed down to the run factories; tests build one from parts of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "spider_engine/chrome_action/component/data_store/dependencies.h"
#include "spider_engine/chrome_action/registry.h"
#include "spider_engine/task/run/frontier.h"
#include "spider_engine/task/run/steering.h"
#include "spider_engine/task/run/tab_source.h"
#include "spider_engine/task_result/service.h"
#include "utils/context/context.h"

namespace trawlmate::spider_engine::task {

namespace cluster {
class Cluster;
}

struct Engine {
  // Where runs are admitted and report.
  std::shared_ptr<task_result::Service> Results;
  // The definitions runs are made of.
  chrome_action::RegistryPtr Definitions;
  // The MySQL service of the stores, asked for when a store first needs it.
  chrome_action::component::data_store::MysqlSource Mysql;
  // A run's frontier for `workers` workers; unset: the in-process frontier.
  std::function<std::unique_ptr<run::Frontier>(const std::string& tag, int workers)> NewFrontier;
  // A run's tab source, whose tabs end with `ctx`; unset: a fresh browser per tab.
  std::function<std::unique_ptr<run::TabSource>(const utils::ContextPtr& ctx)> NewTabSource;
  // Where runs are shared with other processes; unset: every run stays in this process.
  std::shared_ptr<cluster::Cluster> Cluster;
  // The runs that can be stopped, paused and resumed; unset: none can.
  std::shared_ptr<run::RunControls> Controls;

  // The same engine for runs that stay in this process.
  Engine Local() const {
    Engine e = *this;
    e.Cluster = nullptr;
    return e;
  }
};

}  // namespace trawlmate::spider_engine::task
