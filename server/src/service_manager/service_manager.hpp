#pragma once

// What the service tells the service manager that started it (systemd, for a unit of Type=notify):
// when it is ready to serve, when it begins to stop, and that a start which takes long (a schema
// migration of a large database) is still making progress. Messages go to the socket NOTIFY_SOCKET
// names; started any other way (by hand, by a test) nothing is sent, and nothing fails.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "log.hpp"

namespace quillbox::server {

// The states the service reports, in the manager's NAME=value form.
inline constexpr std::string_view service_ready = "READY=1";
inline constexpr std::string_view service_stopping = "STOPPING=1";

// Sends `state`; a manager that cannot be reached is logged, never fatal: the service serves either way,
// and a manager that misses READY=1 stops the service at its own start timeout.
void tell_service_manager(std::string_view state, const LogSink& log);

// While it lives, asks the manager every `interval` for three intervals more before it gives up on the
// start, so that a start lasting as long as its data needs (a schema upgrade of a large database) is not
// cut short by a timeout set for ordinary starts; whatever it guards must bound its own waits. Sends
// nothing, and starts no thread, without a manager.
class StartTimeoutExtension {
public:
    static constexpr std::chrono::milliseconds default_interval{10'000};

    explicit StartTimeoutExtension(LogSink log, std::chrono::milliseconds interval = default_interval);
    ~StartTimeoutExtension();
    StartTimeoutExtension(const StartTimeoutExtension&) = delete;
    StartTimeoutExtension& operator=(const StartTimeoutExtension&) = delete;

private:
    void extend_until_done(LogSink log, std::chrono::milliseconds interval);

    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace quillbox::server
