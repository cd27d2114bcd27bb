#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service_manager.hpp"

namespace quillbox::server::test {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing for systemd's, named in NOTIFY_SOCKET for the test's duration.
class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder_template[] = "/tmp/quillbox-notify-XXXXXX";
        ASSERT_NE(mkdtemp(folder_template), nullptr);
        folder_ = folder_template;
        socket_path_ = folder_ / "notify";
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        setenv("NOTIFY_SOCKET", socket_path_.c_str(), 1);
    }

    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        if (socket_ >= 0) close(socket_);
        std::filesystem::remove_all(folder_);
    }

    // The next message, or nothing if none comes within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) {
        pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t size = recv(socket_, buffer, sizeof(buffer), 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

    // Every message already queued.
    std::vector<std::string> drain() {
        std::vector<std::string> messages;
        while (auto message = receive(0ms)) messages.push_back(*message);
        return messages;
    }

    LogSink recording_log() {
        return LogSink([this](const LogEvent& event) {
            std::lock_guard lock(log_mutex_);
            log_lines_.emplace_back(event.message);
        });
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_lines_;
    }

    std::filesystem::path folder_;
    std::filesystem::path socket_path_;
    int socket_ = -1;
    std::mutex log_mutex_;
    std::vector<std::string> log_lines_;
};

TEST_F(ServiceManagerTest, SendsEachStateAsOneMessage) {
    for (const std::string_view state : {service_ready, service_stopping}) {
        tell_service_manager(state, recording_log());
        EXPECT_EQ(receive(), std::string(state));
    }
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ServiceManagerTest, SendsNothingWithoutNotifySocket) {
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        if (unset == nullptr) {
            unsetenv("NOTIFY_SOCKET");
        } else {
            setenv("NOTIFY_SOCKET", unset, 1);
        }
        tell_service_manager(service_ready, recording_log());
        { const StartTimeoutExtension extension(recording_log(), 1ms); }
        EXPECT_EQ(receive(100ms), std::nullopt);
        EXPECT_TRUE(log_lines().empty());
    }
}

// A manager that went away (or a socket the sandbox hides) costs a log line, never the service.
TEST_F(ServiceManagerTest, LogsAManagerItCannotReach) {
    setenv("NOTIFY_SOCKET", (folder_ / "absent").c_str(), 1);
    tell_service_manager(service_ready, recording_log());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to tell the service manager READY=1: No such file or directory");
}

TEST_F(ServiceManagerTest, ExtendsTheStartTimeoutUntilDestroyed) {
    {
        const StartTimeoutExtension extension(recording_log(), 20ms);
        // Three intervals ahead each time, so that one late message leaves room for the next.
        for (int message = 0; message < 3; ++message) EXPECT_EQ(receive(), "EXTEND_TIMEOUT_USEC=60000");
    }
    for (const auto& late : drain()) EXPECT_EQ(late, "EXTEND_TIMEOUT_USEC=60000");
    EXPECT_EQ(receive(200ms), std::nullopt) << "extended after the start was over";
    EXPECT_TRUE(log_lines().empty());
}

// The first extension goes out at once, not an interval late, and the end of the start does not wait
// for the next interval.
TEST_F(ServiceManagerTest, ExtendsAtOnceAndStopsWithoutWaitingAnInterval) {
    const auto started = std::chrono::steady_clock::now();
    {
        const StartTimeoutExtension extension(recording_log(), std::chrono::hours(1));
        EXPECT_EQ(receive(), "EXTEND_TIMEOUT_USEC=10800000000");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(receive(100ms), std::nullopt);
}

}  // namespace
}  // namespace quillbox::server::test
