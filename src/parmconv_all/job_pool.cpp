#include "job_pool.hpp"

#include <memory>
#include <utility>

namespace parmconv::all {

JobPool::JobPool(unsigned jobs, unsigned batch, Work work)
    : work_(std::move(work)), batch_(batch), most_waiting_(std::size_t{jobs} + batch) {
    for (unsigned k = 0; k < jobs; ++k) {
        jobs_.emplace_back([this] { job(); });
    }
}

JobPool::~JobPool() {
    finish();
}

void JobPool::add(Found found) {
    bool batch_ready = false;
    {
        std::unique_lock hold(lock_);
        room_made_.wait(hold, [&] { return waiting_.size() < most_waiting_; });
        waiting_.push_back(std::move(found));
        batch_ready = waiting_.size() >= batch_;
    }
    if (batch_ready) {
        work_waits_.notify_one();
    }
}

void JobPool::finish() {
    {
        const std::lock_guard hold(lock_);
        finishing_ = true;
    }
    work_waits_.notify_all();
    for (std::thread& running : jobs_) {
        if (running.joinable()) {
            running.join();
        }
    }
}

// One job: converts the installations handed over, a batch at a time, until the pool finishes.
void JobPool::job() {
    // Not cleared: every part is written before it is read, and the memory is held only for
    // the pages a run writes (the room for attributes, most of it, only where a file has some).
    const auto space = std::make_unique_for_overwrite<ParmWorkspace>();
    std::vector<Found> batch;
    batch.reserve(batch_);
    for (;;) {
        std::unique_lock hold(lock_);
        work_waits_.wait(hold, [&] { return waiting_.size() >= batch_ || finishing_; });
        if (waiting_.empty()) {
            return;
        }
        const bool was_full = waiting_.size() == most_waiting_;
        while (!waiting_.empty() && batch.size() < batch_) {
            batch.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        hold.unlock();
        if (was_full) {
            room_made_.notify_one();
        }
        work_(batch, *space);
        batch.clear();
    }
}

}  // namespace parmconv::all
