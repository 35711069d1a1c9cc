/*
 * Tracks which store is the current workspace and lets jobs find it again across a backup.
 * WorkspaceState keeps the store, a generation counter and a paused flag under mu_; install and
 * close bump the generation unless they are resuming or pausing. A ticket copies the generation
 * when it is taken. store() waits while that generation is paused, then returns the store only if
 * the generation is unchanged and the store is open.
 */
#include "storage/workspace.h"

#include <chrono>

namespace tovana::storage {

const Sentinel errWorkspaceEnded{"the workspace was closed"};

void WorkspaceState::install(StorePtr store, bool resumed) {
  std::lock_guard<std::mutex> l(mu_);
  if (!resumed) ++generation_;
  store_ = std::move(store);
  paused_ = false;
  cv_.notify_all();
}

void WorkspaceState::close(bool pausing) {
  std::lock_guard<std::mutex> l(mu_);
  if (!pausing) ++generation_;
  paused_ = pausing;
  store_.reset();
  cv_.notify_all();
}

WorkspaceTicket::WorkspaceTicket(std::shared_ptr<WorkspaceState> state) : state_(std::move(state)) {
  std::lock_guard<std::mutex> l(state_->mu_);
  generation_ = state_->generation_;
}

WorkspaceTicket WorkspaceTicket::fixed(StorePtr store) {
  auto state = std::make_shared<WorkspaceState>();
  state->install(std::move(store), false);
  return WorkspaceTicket(std::move(state));
}

Result<StorePtr> WorkspaceTicket::store(const Context& ctx) const {
  if (!state_) return Error(errWorkspaceEnded);
  std::unique_lock<std::mutex> l(state_->mu_);
  // The context has no wake-up of its own, so the wait looks at it now and then.
  while (state_->generation_ == generation_ && state_->paused_) {
    if (auto e = ctx.err(); !e.ok()) return e.error();
    // Waking every 100 ms bounds how late a cancelled context is noticed during a pause.
    state_->cv_.wait_for(l, std::chrono::milliseconds(100));
  }
  if (state_->generation_ != generation_ || !state_->store_ || state_->store_->closed()) {
    return Error(errWorkspaceEnded);
  }
  return state_->store_;
}

bool WorkspaceTicket::ended() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> l(state_->mu_);
  if (state_->generation_ != generation_) return true;
  return !state_->paused_ && (!state_->store_ || state_->store_->closed());
}

}  // namespace tovana::storage
