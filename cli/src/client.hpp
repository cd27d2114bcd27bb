#pragma once

// The program's only door to the note service: one method per endpoint, each one blocking HTTP
// exchange, every way it can fail mapped onto a small set of messages.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <quillbox/app/models.hpp>

#include "error.hpp"

namespace quillbox {

// Prepares the HTTP library for the whole process. Call it once, before anything else uses
// OpenSSL, before the first ApiClient is built and while no other thread runs; later calls
// return the first call's outcome. It removes SSLKEYLOGFILE from the environment and starts
// OpenSSL without reading any configuration file (OPENSSL_CONF or the system's).
Result<void> initialise_http();

// How long an exchange waits for a silent server before it gives up. Running out counts as a
// failure to send while the answer's status is unknown, and as a failure to read the body after.
struct TransferLimits {
    // For name resolution, the TCP connection and, for HTTPS, the TLS handshake. Zero leaves
    // libcurl's own limit of five minutes.
    std::chrono::seconds connect{30};
    // Once connected: a window in which at least one byte per second of it must move, either
    // way; a server that sends nothing, or drips slower, is given up on at its end. Checked about
    // once a second, so the end may come up to a second later. Zero sets no limit.
    std::chrono::seconds stall{60};
    // The most of a body that is read. Beyond it a success body counts as unreadable (a note
    // that large cannot be stored anyway), and an error body as not an error record.
    std::size_t success_body = std::size_t{2} << 30;
    std::size_t error_body = std::size_t{1} << 20;
};

class ApiClient {
public:
    // Binds the client to `server_url` with every trailing "/" removed; nothing else is changed
    // or checked: a text that is not a usable URL fails each request instead.
    explicit ApiClient(std::string_view server_url, TransferLimits limits = {});
    ~ApiClient();
    ApiClient(ApiClient&&) noexcept;
    ApiClient& operator=(ApiClient&&) noexcept;

    const std::string& base_url() const noexcept { return base_url_; }

    // POST {base}/api/v1/notes.
    Result<models::CreateNoteResponse> create_note(models::CreateNoteRequest request);
    // GET {base}/api/v1/notes/{note_id}; the ID goes into the URL text as it is.
    Result<models::NoteResponse> get_note(std::string_view note_id);
    // DELETE {base}/api/v1/notes/{note_id}; the token travels only in the JSON body.
    Result<void> delete_note(std::string_view note_id, std::string_view deletion_token);
    // POST {base}/api/v1/reports.
    Result<models::AbuseReportResponse> report_abuse(models::AbuseReportRequest request);
    // POST {base}/api/v1/contact.
    Result<models::ContactResponse> contact(models::ContactRequest request);

private:
    struct EasyHandleDeleter {
        void operator()(void* handle) const noexcept;
    };

    std::string base_url_;
    TransferLimits limits_;
    std::unique_ptr<void, EasyHandleDeleter> handle_;
};

}  // namespace quillbox
