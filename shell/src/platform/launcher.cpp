#include "platform/launcher.h"

namespace tovana::platform {

void ChildEventChannel::push(ChildEvent event) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || discarded_) return;
    queue_.push_back(std::move(event));
  }
  drain();
}

void ChildEventChannel::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  drain();
}

void ChildEventChannel::consume(Consumer consumer) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (discarded_ || close_delivered_) return;
    consumer_ = std::make_shared<Consumer>(std::move(consumer));
  }
  drain();
}

void ChildEventChannel::discard() {
  std::shared_ptr<Consumer> dropped;
  std::deque<ChildEvent> kept;
  {
    std::lock_guard<std::mutex> l(mu_);
    discarded_ = true;
    dropped = std::move(consumer_);
    kept.swap(queue_);
  }
  // `dropped` and `kept` go here, outside the lock.
}

// Only one thread delivers at a time; a push that arrives meanwhile is picked up by the loop of
// the thread already delivering, which keeps the order.
void ChildEventChannel::drain() {
  std::unique_lock<std::mutex> l(mu_);
  if (draining_) return;
  draining_ = true;
  for (;;) {
    if (discarded_ || !consumer_) break;
    std::shared_ptr<Consumer> c = consumer_;
    if (!queue_.empty()) {
      ChildEvent e = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      (*c)(std::move(e));
      c.reset();
      l.lock();
      continue;
    }
    if (closed_ && !close_delivered_) {
      close_delivered_ = true;
      consumer_.reset();
      l.unlock();
      (*c)(std::nullopt);
      c.reset();  // the consumer and what it holds go outside the lock
      l.lock();
    }
    break;
  }
  draining_ = false;
}

}  // namespace tovana::platform
