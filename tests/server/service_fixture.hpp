#pragma once

// The service running in-process on a free loopback port, over a database in a temporary directory,
// with a clock the test moves and a log the test reads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/temporary_directory.hpp"
#include "base64.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "http_test_client.hpp"
#include "note_api.hpp"
#include "note_store.hpp"
#include "sqlite_note_store.hpp"

namespace quillbox::server::test {

using quillbox::test_support::TemporaryDirectory;

// Collects log lines from the worker threads.
class CapturedLog {
public:
    // Keeps each event as its line in the text form.
    LogSink sink() {
        return LogSink([this](const LogEvent& event) {
            std::string line = format_log_line(event, LogFormat::Text, std::chrono::system_clock::now());
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            added_.notify_all();
        });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines once there are at least `count`, or after five seconds whatever there is.
    std::vector<std::string> wait_for_lines(std::size_t count) const {
        std::unique_lock lock(mutex_);
        added_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= count; });
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

inline constexpr std::int64_t kStartTime = 1'700'000'000;

// Texts of the given decoded sizes, all strict standard base64.
inline std::string base64_of_size(std::size_t size, std::uint8_t fill = 0x5A) {
    return crypto::encode_base64(std::vector<std::uint8_t>(size, fill));
}

inline models::CreateNoteRequest valid_note(std::optional<std::uint32_t> expires_in_days = std::nullopt,
                                            std::optional<std::int32_t> max_views = std::nullopt,
                                            std::size_t sealed_size = 40) {
    return {base64_of_size(sealed_size, 0xC3), base64_of_size(16, 0x11), base64_of_size(24, 0x22),
            models::ContentType::Plaintext, expires_in_days, max_views};
}

// Limits for tests that exercise the exchanges, not the limits: rates high enough for any of them.
inline HttpLimits roomy_limits(std::size_t max_body_bytes = default_max_body_bytes) {
    HttpLimits limits;
    limits.max_body_bytes = max_body_bytes;
    for (RateLimit* rate : {&limits.create_rate, &limits.report_rate, &limits.contact_rate, &limits.miss_rate}) {
        rate->per_minute = 1e9;
    }
    return limits;
}

class RunningService {
public:
    explicit RunningService(std::size_t max_body_bytes = default_max_body_bytes) : RunningService(roomy_limits(max_body_bytes)) {}
    explicit RunningService(const HttpLimits& limits)
        : store_(open_store(directory_.path() / "notes.db")),
          api_(*store_, [this] { return now.load(); }, crypto::system_random_bytes) {
        auto server = HttpServer::bind(api_, limits, log.sink(), ListenAddress{"127.0.0.1", 0}, std::nullopt);
        if (!server) throw std::runtime_error(server.error().message());
        server_ = std::move(*server);
        thread_ = std::thread([this] { server_->run(); });
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;
    ~RunningService() {
        server_->stop();
        thread_.join();
    }

    // A fresh client, from `source` (a loopback address).
    TestClient client(std::string source = "127.0.0.1") const { return TestClient(port(), std::move(source)); }

    int port() const { return server_->port(); }
    HttpServer& server() { return *server_; }
    NoteStore& store() { return *store_; }
    NoteApi& api() { return api_; }
    const std::filesystem::path& directory() const { return directory_.path(); }

    std::atomic<std::int64_t> now{kStartTime};
    CapturedLog log;

private:
    static std::unique_ptr<NoteStore> open_store(const std::filesystem::path& path) {
        auto store = open_sqlite_store(SqliteSettings{.path = path.string()});
        if (!store) throw std::runtime_error(store.error().message());
        return std::move(*store);
    }

    TemporaryDirectory directory_;
    std::unique_ptr<NoteStore> store_;
    NoteApi api_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
};

// One request on a fresh connection. A body, when given, is sent as JSON.
inline Answer send(const RunningService& service, const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt) {
    auto answer = service.client().request(method, path, body);
    if (!answer) throw std::runtime_error("request failed: " + answer.error());
    return *answer;
}

inline models::CreateNoteResponse create(const RunningService& service, const models::CreateNoteRequest& note) {
    const Answer answer = send(service, "POST", "/api/v1/notes", models::write(note));
    if (answer.status != 201) throw std::runtime_error("create answered " + std::to_string(answer.status) + ": " + answer.body);
    auto created = models::read<models::CreateNoteResponse>(answer.body);
    if (!created) throw std::runtime_error(created.error().to_string());
    return *created;
}

// The `ApiError` of an answer, with its status checked and its code returned for comparison.
inline std::string error_code(const Answer& answer, int expected_status) {
    EXPECT_EQ(answer.status, expected_status) << answer.body;
    EXPECT_EQ(answer.headers.count("Content-Type") ? answer.headers.find("Content-Type")->second : "", "application/json");
    auto error = models::read<models::ApiError>(answer.body);
    if (!error) {
        ADD_FAILURE() << "not an ApiError: " << answer.body;
        return {};
    }
    EXPECT_FALSE(error->error.empty());
    return error->code;
}

}  // namespace quillbox::server::test
