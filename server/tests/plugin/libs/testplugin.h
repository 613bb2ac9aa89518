// What the plugin libraries of the tests record, read back by the tests
// through the library's own symbols.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

struct rec_state_t {
    std::mutex lock;
    std::atomic<int> calls{0};
    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::atomic<int> thread_starts{0};
    std::atomic<int> thread_stops{0};
    // The last call, under lock.
    std::string config;
    std::string ccarg;
    std::string ci_name;
    std::string dest;
    std::string text;
    std::string route;
    std::string route_data;
    int result = 0;
    int dlr_status = -1;
    int threadlocal = 0;
};

extern "C" rec_state_t *rec_state(void);
