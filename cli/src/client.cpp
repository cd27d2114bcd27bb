#include "client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "http_status.hpp"
#include "secret.hpp"
#include "text.hpp"
#include "trusted_roots.hpp"
#include "url/url.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kSendFailed = "Failed to send request to server";
constexpr std::string_view kUnknownError = "Unknown error";

constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMilliseconds = 30'000;
constexpr long kIdleConnectionSeconds = 90;
// A Content-Length is only a promise: reserve at most this much ahead of the bytes themselves.
constexpr curl_off_t kMaxReservation = curl_off_t{256} << 20;

enum class Method { Get, Post, Delete };

struct Request {
    Method method;
    std::string url;
    // The JSON body, if the method sends one. It may embed a secret and is wiped afterwards.
    std::optional<std::string> body;
    // Whether a 2xx answer's body is wanted; without it the exchange ends at the status.
    bool reads_success_body = true;
};

struct Answer {
    long status = 0;
    std::string body;
    // Why the body could not be read to its end, if it could not.
    std::optional<Error> body_error;
};

using Clock = std::chrono::steady_clock;

// What the libcurl callbacks learn about one response; a redirect chain has several.
struct Response {
    bool location_seen = false;
    // The head of a response other than an interim (1xx) one has been received in full ...
    bool head_complete = false;
    // ... and it asks for a redirect, which libcurl follows: its status is not the answer's.
    bool head_redirects = false;
    long status = 0;
    std::string body;
};

// What the libcurl callbacks learn during one transfer.
struct Transfer {
    Transfer(CURL* handle, bool wants_success_body, std::chrono::seconds stall)
        : curl(handle), reads_success_body(wants_success_body), stall_limit(stall) {}

    CURL* curl;
    bool reads_success_body;
    Response response;
    // The transfer was ended on purpose once a 2xx status was known.
    bool stopped_at_status = false;
    // Why the body was abandoned on this side, when that was our own doing.
    std::optional<std::string> body_failure;

    // The stall watch. Its clock starts once a connection stands (the connect limit covers the
    // way there) and restarts with every byte that moves, either way.
    std::chrono::seconds stall_limit;
    bool connected = false;
    curl_off_t bytes_counted = 0;
    Clock::time_point last_movement;
    bool stalled = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

bool names_header(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    return std::equal(name.begin(), name.end(), line.begin(),
                      [](char lower, char given) { return lower == (given | 0x20); });
}

bool has_value(std::string_view header_line) {
    const std::string_view value = header_line.substr(header_line.find(':') + 1);
    return value.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

void reserve_announced_length(Transfer& transfer) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return;
    if (length > 0) transfer.response.body.reserve(static_cast<std::size_t>(std::min(length, kMaxReservation)));
}

// Returns whether the transfer goes on.
bool on_end_of_head(Transfer& transfer) {
    Response& response = transfer.response;
    if (response.head_complete) return true;  // the blank line after trailers
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return true;
    response.status = status;
    response.head_complete = true;
    response.head_redirects = status >= 300 && status <= 399 && response.location_seen;
    if (is_success(status) && !transfer.reads_success_body) {
        transfer.stopped_at_status = true;
        return false;
    }
    return true;
}

std::size_t on_header_line(char* data, std::size_t, std::size_t size, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_movement = Clock::now();
    const std::string_view line(data, size);
    if (line.starts_with("HTTP/")) {
        transfer.response = Response();
        return size;
    }
    if (line == "\r\n" || line == "\n") return on_end_of_head(transfer) ? size : 0;
    if (names_header(line, "location") && has_value(line)) transfer.response.location_seen = true;
    return size;
}

std::size_t on_body_bytes(char* data, std::size_t, std::size_t size, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.last_movement = Clock::now();
    try {
        if (transfer.response.body.empty()) reserve_announced_length(transfer);
        transfer.response.body.append(data, size);
    } catch (...) {
        transfer.body_failure = "The body does not fit into memory";
        return 0;
    }
    return size;
}

// Called once a connection stands (and its TLS handshake is done), before each request is sent.
int on_connected(void* user, char*, char*, int, int) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connected = true;
    transfer.last_movement = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least about once a second; a non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.connected || transfer.stall_limit.count() == 0) return 0;
    const auto now = Clock::now();
    if (downloaded + uploaded != transfer.bytes_counted) {
        transfer.bytes_counted = downloaded + uploaded;
        transfer.last_movement = now;
        return 0;
    }
    transfer.stalled = now - transfer.last_movement >= transfer.stall_limit;
    return transfer.stalled ? 1 : 0;
}

// libcurl has no options for these two: the number of keep-alive probes and the time sent data
// may stay unacknowledged before the connection counts as dead. They only tune how soon a
// vanished peer is noticed, so a kernel that refuses them does not stop the exchange.
int on_socket_created(void*, curl_socket_t socket, curlsocktype purpose) noexcept {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int probes = kKeepAliveProbes;
        const unsigned user_timeout = kUserTimeoutMilliseconds;
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    }
    return CURL_SOCKOPT_OK;
}

Error library_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] == '\0' || text == detail) return Error(std::move(text));
    return Error(std::move(text), Error(detail));
}

// Why a transfer ended early: our own reason when we ended it, else libcurl's.
Error transfer_error(const Transfer& transfer, CURLcode code, const char* detail) {
    if (transfer.stalled) return Error(fmt::format("No data moved for {} s", transfer.stall_limit.count()));
    if (transfer.body_failure) return Error(*transfer.body_failure);
    return library_error(code, detail);
}

// libcurl reads every proxy variable itself except the upper-case HTTP_PROXY, which it ignores
// because a CGI server turns a request's "Proxy" header into exactly that variable. Outside CGI
// (no REQUEST_METHOD) it is honoured here for http URLs, below the lower-case http_proxy and
// above ALL_PROXY. NO_PROXY still applies: libcurl checks it against a proxy set this way too.
const char* upper_case_http_proxy(std::string_view scheme) {
    if (scheme != "http" || std::getenv("REQUEST_METHOD") != nullptr || std::getenv("http_proxy") != nullptr) {
        return nullptr;
    }
    const char* proxy = std::getenv("HTTP_PROXY");
    return proxy != nullptr && proxy[0] != '\0' ? proxy : nullptr;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

HeaderList request_headers(bool has_body) {
    HeaderList headers;
    const auto append = [&headers](const char* line) {
        if (curl_slist* extended = curl_slist_append(headers.get(), line)) {
            headers.release();
            headers.reset(extended);
            return true;
        }
        return false;
    };
    // An empty "Expect:" stops libcurl from asking for "100-continue" before larger bodies.
    const bool complete =
        append("accept: */*") && append("Expect:") && (!has_body || append("content-type: application/json"));
    return complete ? std::move(headers) : HeaderList();
}

// Sends `request` on `curl` and waits for the answer's status and, if wanted, its whole body.
// Fails only when the answer's status never became known.
Result<Answer> exchange(CURL* curl, const TransferLimits& limits, Request request) {
    struct WipeBody {
        std::optional<std::string>& body;
        ~WipeBody() {
            if (body) wipe(*body);
        }
    } wipe_body{request.body};

    // The text is read by the WHATWG rules, as a browser would; libcurl gets the serialization.
    const auto target = url::parse(request.url);
    if (!target) return fail(std::string(kSendFailed), Error(target.error().message));
    if (target->scheme() != "http" && target->scheme() != "https") {
        return fail(std::string(kSendFailed), Error(fmt::format("The URL scheme \"{}\" is neither http nor https", target->scheme())));
    }
    if (curl == nullptr) return fail(std::string(kSendFailed), Error("libcurl could not create a transfer handle"));
    const std::string href = target->href();

    HeaderList headers = request_headers(request.body.has_value());
    if (!headers) return fail(std::string(kSendFailed), library_error(CURLE_OUT_OF_MEMORY, ""));

    const std::string_view roots = trusted_roots();
    curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    char error_detail[CURL_ERROR_SIZE] = {};
    Transfer transfer(curl, request.reads_success_body, limits.stall);

    // The options point into this frame; the handle keeps only its connections for later.
    struct ForgetOptions {
        CURL* curl;
        ~ForgetOptions() { curl_easy_reset(curl); }
    } forget_options{curl};
    CURLcode setup = CURLE_OK;
    const auto set = [curl, &setup](CURLoption option, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_detail);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, href.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPHEADER, headers.get());
    if (const char* proxy = upper_case_http_proxy(target->scheme())) set(CURLOPT_PROXY, proxy);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots_blob);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);

    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_created);
    set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    set(CURLOPT_PREREQFUNCTION, &on_connected);
    set(CURLOPT_PREREQDATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &transfer);

    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
    set(CURLOPT_WRITEDATA, &transfer);

    switch (request.method) {
        case Method::Get: set(CURLOPT_HTTPGET, 1L); break;
        case Method::Post: set(CURLOPT_POST, 1L); break;
        case Method::Delete: set(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_POSTFIELDS, request.body->data());
    }
    if (setup != CURLE_OK) return fail(std::string(kSendFailed), library_error(setup, error_detail));

    const CURLcode result = curl_easy_perform(curl);
    Response& response = transfer.response;
    // A failure after a redirect's head belongs to following it, so to sending the request.
    if (!response.head_complete || (result != CURLE_OK && response.head_redirects)) {
        return fail(std::string(kSendFailed), transfer_error(transfer, result, error_detail));
    }
    Answer answer{response.status, std::move(response.body), std::nullopt};
    if (result != CURLE_OK && !transfer.stopped_at_status) answer.body_error = transfer_error(transfer, result, error_detail);
    return answer;
}

using SubstituteText = std::string_view (*)(long status);

std::string_view unknown_error(long) { return kUnknownError; }

std::string_view get_note_substitute(long status) {
    switch (status) {
        case 404: return "Note not found";
        case 410: return "Note has expired or reached view limit";
        default: return kUnknownError;
    }
}

std::string_view delete_note_substitute(long status) {
    switch (status) {
        case 401: return "Invalid deletion token";
        case 404: return "Note not found or already deleted";
        default: return kUnknownError;
    }
}

// The service's error record, or a stand-in carrying the method's text for the status when the
// body is missing, cut short or not an ApiError.
models::ApiError error_record(const Answer& answer, SubstituteText substitute) {
    if (!answer.body_error) {
        if (auto record = models::read<models::ApiError>(answer.body)) return std::move(*record);
    }
    return {std::string(substitute(answer.status)), "UNKNOWN"};
}

Error server_error(const Answer& answer, SubstituteText substitute) {
    return Error(fmt::format("Server error ({}): {}", describe_status(answer.status), error_record(answer, substitute).error));
}

// Turns an exchange's outcome into the method's result: its response record on a 2xx answer.
template <typename Record>
Result<Record> response_record(Result<Answer> answer, SubstituteText substitute, std::string_view parse_message) {
    if (!answer) return std::unexpected(std::move(answer).error());
    if (!is_success(answer->status)) return std::unexpected(server_error(*answer, substitute));
    if (answer->body_error) return fail(std::string(parse_message), std::move(*answer->body_error));
    auto record = models::read<Record>(answer->body);
    if (!record) return fail(std::string(parse_message), Error(record.error().to_string()));
    return std::move(*record);
}

}  // namespace

Result<void> initialise_http() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail("Failed to initialise the HTTP library", Error(curl_easy_strerror(code)));
    return {};
}

void ApiClient::EasyHandleDeleter::operator()(void* handle) const noexcept { curl_easy_cleanup(handle); }

ApiClient::ApiClient(std::string_view server_url, TransferLimits limits)
    : base_url_(text::without_trailing_slashes(server_url)), limits_(limits), handle_(curl_easy_init()) {}

ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

Result<models::CreateNoteResponse> ApiClient::create_note(models::CreateNoteRequest request) {
    auto answer = exchange(handle_.get(), limits_,
                           {Method::Post, fmt::format("{}/api/v1/notes", base_url_), models::write(request)});
    return response_record<models::CreateNoteResponse>(std::move(answer), unknown_error,
                                                       "Failed to parse create note response");
}

Result<models::NoteResponse> ApiClient::get_note(std::string_view note_id) {
    auto answer = exchange(handle_.get(), limits_,
                           {Method::Get, fmt::format("{}/api/v1/notes/{}", base_url_, note_id), std::nullopt});
    return response_record<models::NoteResponse>(std::move(answer), get_note_substitute, "Failed to parse note response");
}

Result<void> ApiClient::delete_note(std::string_view note_id, std::string_view deletion_token) {
    models::DeleteNoteRequest record{std::string(deletion_token)};
    std::string body = models::write(record);
    wipe(record.deletion_token);
    const auto answer = exchange(handle_.get(), limits_,
                                 {Method::Delete, fmt::format("{}/api/v1/notes/{}", base_url_, note_id), std::move(body),
                                  /*reads_success_body=*/false});
    if (!answer) return std::unexpected(answer.error());
    if (!is_success(answer->status)) return std::unexpected(server_error(*answer, delete_note_substitute));
    return {};
}

Result<models::AbuseReportResponse> ApiClient::report_abuse(models::AbuseReportRequest request) {
    std::string body = models::write(request);
    // The report command may have put the note's password into the description.
    if (request.description) wipe(*request.description);
    auto answer = exchange(handle_.get(), limits_,
                           {Method::Post, fmt::format("{}/api/v1/reports", base_url_), std::move(body)});
    return response_record<models::AbuseReportResponse>(std::move(answer), unknown_error,
                                                        "Failed to parse abuse report response");
}

Result<models::ContactResponse> ApiClient::contact(models::ContactRequest request) {
    auto answer = exchange(handle_.get(), limits_,
                           {Method::Post, fmt::format("{}/api/v1/contact", base_url_), models::write(request)});
    return response_record<models::ContactResponse>(std::move(answer), unknown_error, "Failed to parse contact response");
}

}  // namespace quillbox
