#pragma once
// OpenCV's own log ("[ WARN:0@...]", "[ERROR:0@...]" lines on stderr) repeats,
// in words meant for OpenCV's developers, what our errors already say; a
// decoder handed a file that is not its format logs even when another one
// then reads it. So the log is silenced while the package decodes or encodes.
// The level is global to the process and calls overlap (they run without the
// interpreter lock): the first call in lowers it, the last out puts back the
// level it found, so no interleaving leaves the log silenced.

#include <opencv2/core/utils/logger.hpp>

#include <mutex>

namespace orvandel::image::detail {

class quiet_opencv {
public:
    quiet_opencv() {
        const std::lock_guard lock(state().mutex);
        if (state().depth++ == 0) state().saved = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
    ~quiet_opencv() {
        const std::lock_guard lock(state().mutex);
        if (--state().depth == 0) cv::utils::logging::setLogLevel(state().saved);
    }
    quiet_opencv(const quiet_opencv&) = delete;
    quiet_opencv& operator=(const quiet_opencv&) = delete;

private:
    struct shared {
        std::mutex mutex;
        int depth = 0;
        cv::utils::logging::LogLevel saved = cv::utils::logging::LOG_LEVEL_INFO;
    };
    // One per process: the function is inline and the core is one library.
    static shared& state() {
        static shared s;
        return s;
    }
};

}  // namespace orvandel::image::detail
