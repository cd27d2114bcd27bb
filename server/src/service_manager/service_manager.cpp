#include "service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quillbox::server {

namespace {

bool has_service_manager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

}  // namespace

void tell_service_manager(std::string_view state, const LogSink& log) {
    // An empty NOTIFY_SOCKET, which sd_notify would refuse, names no manager either.
    if (!has_service_manager()) return;
    const std::string message(state);
    // The variable stays set: the service starts no program that could take it for its own.
    const int sent = sd_notify(0, message.c_str());
    if (sent < 0) log.warning("service_manager", "Failed to tell the service manager " + message + ": " + std::generic_category().message(-sent));
}

StartTimeoutExtension::StartTimeoutExtension(LogSink log, std::chrono::milliseconds interval) {
    if (!has_service_manager()) return;
    thread_ = std::thread([this, log = std::move(log), interval] { extend_until_done(log, interval); });
}

StartTimeoutExtension::~StartTimeoutExtension() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
}

void StartTimeoutExtension::extend_until_done(LogSink log, std::chrono::milliseconds interval) {
    const auto extension = std::chrono::duration_cast<std::chrono::microseconds>(interval * 3);
    const std::string message = "EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count());
    std::unique_lock lock(mutex_);
    do {
        tell_service_manager(message, log);
    } while (!done_changed_.wait_for(lock, interval, [this] { return done_; }));
}

}  // namespace quillbox::server
