// A test whose threads may wait for each other fails when they hang, and
// does not stop the suite: past its time the watchdog names the test and
// ends the process with a failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qxprotocoltest {

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(60)) : thread_([this, limit] { Watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(mu_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(std::chrono::seconds limit) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::unique_lock<std::mutex> hold(mu_);
        if (ended_.wait_for(hold, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "\nwatchdog: %s.%s still runs after %lld s: its threads hang\n",
                     test ? test->test_suite_name() : "?", test ? test->name() : "?",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }

    std::mutex mu_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace qxprotocoltest
