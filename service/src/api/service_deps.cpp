#include "api/service_deps.h"

namespace tovana::api {

void BackgroundTasks::add(std::string name, std::function<void()> stop, std::function<void()> join) {
  std::lock_guard<std::mutex> g(mu_);
  tasks_.push_back(Task{std::move(name), std::move(stop), std::move(join)});
}

void BackgroundTasks::stopAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks.swap(tasks_);
  }
  // Ask every task first so that they wind down together, then wait for each.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    if (it->stop) it->stop();
  }
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    if (it->join) it->join();
  }
}

}  // namespace tovana::api
