// A small pool of jobs that convert the installations handed to them while the walk goes on,
// each with a workspace of its own, a batch at a time: a job takes as many as a batch holds, or
// what is left once the walk is done. At most a batch more wait than there are jobs, so that the
// walk holds few descriptors ahead of them. Each installation handed over that makes a batch
// wakes one job, and only a full queue's taking wakes the walk.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "parm_file.hpp"

namespace parmconv::all {

// An installation found and not yet converted.
struct Found {
    ParmDirectory directory;
    std::string path;
};

class JobPool {
  public:
    using Work = std::function<void(std::span<Found> batch, ParmWorkspace& space)>;

    JobPool(unsigned jobs, unsigned batch, Work work);
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    JobPool(JobPool&&) = delete;
    JobPool& operator=(JobPool&&) = delete;
    ~JobPool();

    // Hands an installation to the jobs, waiting while as many wait already as there are jobs.
    void add(Found found);

    // Waits until every installation handed over is converted.
    void finish();

  private:
    void job();

    Work work_;
    std::size_t batch_;
    std::size_t most_waiting_;
    std::mutex lock_;
    std::condition_variable work_waits_;  // told once per batch's worth handed over
    std::condition_variable room_made_;   // told when one is taken from a full queue
    std::deque<Found> waiting_;
    bool finishing_ = false;
    std::vector<std::thread> jobs_;
};

}  // namespace parmconv::all
