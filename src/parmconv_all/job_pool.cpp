#include "job_pool.hpp"

#include <memory>
#include <utility>

namespace parmconv::all {

JobPool::JobPool(unsigned jobs, Work work) : work_(std::move(work)), most_waiting_(jobs) {
    for (unsigned k = 0; k < jobs; ++k) {
        jobs_.emplace_back([this] { job(); });
    }
}

JobPool::~JobPool() {
    finish();
}

void JobPool::add(Found found) {
    {
        std::unique_lock hold(lock_);
        room_made_.wait(hold, [&] { return waiting_.size() < most_waiting_; });
        waiting_.push_back(std::move(found));
    }
    work_waits_.notify_one();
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

// One job: converts the installations handed over until the pool finishes.
void JobPool::job() {
    // Not cleared: every part is written before it is read, and the memory is held only for
    // the pages a run writes (the room for attributes, most of it, only where a file has some).
    const auto space = std::make_unique_for_overwrite<ParmWorkspace>();
    for (;;) {
        std::unique_lock hold(lock_);
        work_waits_.wait(hold, [&] { return !waiting_.empty() || finishing_; });
        if (waiting_.empty()) {
            return;
        }
        const bool was_full = waiting_.size() == most_waiting_;
        Found found = std::move(waiting_.front());
        waiting_.pop_front();
        hold.unlock();
        if (was_full) {
            room_made_.notify_one();
        }
        work_(found, *space);
    }
}

}  // namespace parmconv::all
