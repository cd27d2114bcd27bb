#pragma once

// Shared by the service client's tests: sample records with their exact wire form, one call per
// endpoint, and a clean environment (no proxy or certificate variables from the machine).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client.hpp"

namespace quillbox::test {

// Bounds that keep a test from waiting long when something goes wrong.
inline constexpr TransferLimits kTestLimits{std::chrono::seconds(5), std::chrono::seconds(5)};

// Sets or removes environment variables until the end of its scope.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
            if (saved->second) setenv(saved->first.c_str(), saved->second->c_str(), 1);
            else unsetenv(saved->first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Prepares the HTTP library and removes every variable that could steer the client's route or
// trust, for the lifetime of the test that holds it.
class ClientTestEnvironment {
public:
    ClientTestEnvironment() {
        EXPECT_TRUE(initialise_http().has_value());
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            variables.unset(name);
        }
    }

    ScopedEnvironment variables;
};

inline models::CreateNoteRequest sample_create_request() {
    return {"Y2lwaGVydGV4dA==", "c2FsdHNhbHRzYWx0c2FsdA==", "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZQ==",
            models::ContentType::Markdown, 7, std::nullopt};
}
inline constexpr std::string_view kCreateRequestJson =
    R"({"encrypted_content":"Y2lwaGVydGV4dA==","salt":"c2FsdHNhbHRzYWx0c2FsdA==",)"
    R"("nonce":"bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZQ==","content_type":"markdown","expires_in_days":7,"max_views":null})";

inline models::AbuseReportRequest sample_report_request() {
    return {{"abc123", "def456"}, "spam", std::nullopt, "reporter@example.com"};
}
inline constexpr std::string_view kReportRequestJson =
    R"({"note_ids":["abc123","def456"],"reason":"spam","description":null,"reporter_email":"reporter@example.com"})";

inline models::ContactRequest sample_contact_request() {
    return {"Ada", "ada@example.com", "Hello \"there\"", "Line one\nLine two"};
}
inline constexpr std::string_view kContactRequestJson =
    R"({"name":"Ada","email":"ada@example.com","subject":"Hello \"there\"","message":"Line one\nLine two"})";

inline constexpr std::string_view kSampleNoteId = "abc123";
inline constexpr std::string_view kSampleToken = "token-xyz";
inline constexpr std::string_view kDeleteRequestJson = R"({"deletion_token":"token-xyz"})";

// A readable success body of each kind, and the record it reads as.
inline constexpr std::string_view kCreateResponseJson = R"({"id":"abc123","deletion_token":"token-xyz"})";
inline constexpr std::string_view kNoteResponseJson =
    R"({"id":"abc123","encrypted_content":"Y2lwaGVydGV4dA==","salt":"c2FsdHNhbHRzYWx0c2FsdA==",)"
    R"("nonce":"bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZQ==","content_type":"plaintext","created_at":1700000000,)"
    R"("expires_at":null,"view_count":1,"max_views":5,"image_token":"img","image_token_expires":1700003600,"deletable":true})";
inline models::NoteResponse sample_note_response() {
    return {"abc123", "Y2lwaGVydGV4dA==", "c2FsdHNhbHRzYWx0c2FsdA==", "bm9uY2Vub25jZW5vbmNlbm9uY2Vub25jZQ==",
            models::ContentType::Plaintext, 1700000000, std::nullopt, 1, 5, "img", 1700003600, true};
}
inline constexpr std::string_view kReportResponseJson = R"({"id":"report-1","message":"Thanks"})";
inline constexpr std::string_view kContactResponseJson = R"({"message":"Received"})";

enum class Endpoint { CreateNote, GetNote, DeleteNote, ReportAbuse, Contact };

inline std::string_view endpoint_name(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::CreateNote: return "create_note";
        case Endpoint::GetNote: return "get_note";
        case Endpoint::DeleteNote: return "delete_note";
        case Endpoint::ReportAbuse: return "report_abuse";
        case Endpoint::Contact: return "contact";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, Endpoint endpoint) { return out << endpoint_name(endpoint); }

// Calls one endpoint with the sample arguments; only the outcome is kept.
inline Result<void> call(ApiClient& client, Endpoint endpoint) {
    const auto outcome = [](const auto& result) -> Result<void> {
        if (result) return {};
        return std::unexpected(result.error());
    };
    switch (endpoint) {
        case Endpoint::CreateNote: return outcome(client.create_note(sample_create_request()));
        case Endpoint::GetNote: return outcome(client.get_note(kSampleNoteId));
        case Endpoint::DeleteNote: return client.delete_note(kSampleNoteId, kSampleToken);
        case Endpoint::ReportAbuse: return outcome(client.report_abuse(sample_report_request()));
        case Endpoint::Contact: return outcome(client.contact(sample_contact_request()));
    }
    return {};
}

// The messages of an error chain, outermost first.
inline std::vector<std::string> messages(const Error& error) {
    std::vector<std::string> chain;
    for (const Error* link = &error; link != nullptr; link = link->cause()) chain.push_back(link->message());
    return chain;
}

// The whole chain on one line, for failure output.
inline std::string describe(const Error& error) {
    std::string text;
    for (const std::string& message : messages(error)) text += (text.empty() ? "" : " <- ") + message;
    return text;
}

// A script entry for the scripted peer: answer with `status` and `body`, misbehaving if asked to.
inline std::string answer_entry(int status, std::string_view body, std::string_view misbehave = {}) {
    boost::json::object entry{{"status", status}, {"body", body}};
    if (!misbehave.empty()) entry["misbehave"] = misbehave;
    return boost::json::serialize(entry);
}

}  // namespace quillbox::test
