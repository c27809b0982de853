// Collects the log records of a test through the process-wide log sink.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qtx_common/log.hpp"

namespace test_support {

struct LoggedRecord {
    qtx_common::log::Level level;
    std::string target;
    std::string message;
};

inline std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

inline std::vector<LoggedRecord>& log_records() {
    static std::vector<LoggedRecord> records;
    return records;
}

inline void capture_sink(const qtx_common::log::Record& record) {
    std::lock_guard lock(log_lock());
    log_records().push_back(
        {record.level, std::string(record.target), std::string(record.message)});
}

inline std::vector<LoggedRecord> logged() {
    std::lock_guard lock(log_lock());
    return log_records();
}

inline std::vector<std::string> error_lines() {
    std::vector<std::string> out;
    for (const auto& r : logged())
        if (r.level == qtx_common::log::Level::Error) out.push_back(r.message);
    return out;
}

inline void clear_log() {
    std::lock_guard lock(log_lock());
    log_records().clear();
}

inline std::vector<LoggedRecord> take_logged() {
    std::lock_guard lock(log_lock());
    return std::exchange(log_records(), {});
}

}  // namespace test_support
