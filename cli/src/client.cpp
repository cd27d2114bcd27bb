#include "client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>

#include "http_status.hpp"
#include "secret.hpp"
#include "text.hpp"
#include "trusted_roots.hpp"
#include "url/url.hpp"

namespace quillbox {
namespace {

constexpr std::string_view kSendFailed = "Failed to send request to server";
constexpr std::string_view kUnknownError = "Unknown error";

constexpr int kMaxRedirects = 10;
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMilliseconds = 30'000;
constexpr long kIdleConnectionSeconds = 90;
// A Content-Length is only a promise: reserve at most this much ahead of the bytes themselves.
constexpr std::size_t kMaxReservation = std::size_t{256} << 20;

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

// A redirect answer: where it points, as its Location header says.
struct Redirect {
    long status = 0;
    std::string location;
};

using Clock = std::chrono::steady_clock;

bool is_success(long status) { return status >= 200 && status <= 299; }

// The statuses that send a request elsewhere, when they come with a Location.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What the libcurl callbacks learn during one request of a redirect chain.
struct Transfer {
    Transfer(CURL* handle, bool wants_success_body, const TransferLimits& transfer_limits)
        : curl(handle), reads_success_body(wants_success_body), limits(transfer_limits) {}

    CURL* curl;
    bool reads_success_body;
    const TransferLimits& limits;

    // The head of a response other than an interim (1xx) one has been received in full.
    bool head_complete = false;
    long status = 0;
    std::optional<std::string> location;
    std::string body;
    // The transfer was ended on purpose once the status was known: a 2xx answer whose body is
    // not wanted, or a redirect, whose body nobody reads.
    bool stopped_at_head = false;
    // Why the body was abandoned on this side, when that was our own doing.
    std::optional<std::string> body_failure;

    // The stall watch: once a connection stands (the connect limit covers the way there), every
    // window of `limits.stall` must see at least one byte per second of it move, either way.
    bool connected = false;
    Clock::time_point window_start;
    curl_off_t window_start_bytes = 0;
    bool stalled = false;
};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value of `line` if it is a header of that (lower-case) name.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    const bool same = std::equal(name.begin(), name.end(), line.begin(),
                                 [](char lower, char given) { return lower == (given | 0x20); });
    if (!same) return std::nullopt;
    return trimmed(line.substr(name.size() + 1));
}

std::size_t body_limit(const Transfer& transfer) {
    return is_success(transfer.status) ? transfer.limits.success_body : transfer.limits.error_body;
}

void reserve_announced_length(Transfer& transfer) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
    transfer.body.reserve(std::min({static_cast<std::size_t>(length), kMaxReservation, body_limit(transfer)}));
}

// Returns whether the transfer goes on.
bool on_end_of_head(Transfer& transfer) {
    if (transfer.head_complete) return true;  // the blank line after trailers
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return true;
    transfer.status = status;
    transfer.head_complete = true;
    const bool redirects = is_redirect(status) && transfer.location && !transfer.location->empty();
    transfer.stopped_at_head = redirects || (is_success(status) && !transfer.reads_success_body);
    return !transfer.stopped_at_head;
}

std::size_t on_header_line(char* data, std::size_t, std::size_t size, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size);
    try {
        if (line.starts_with("HTTP/")) {
            transfer.location.reset();
            return size;
        }
        if (line == "\r\n" || line == "\n") return on_end_of_head(transfer) ? size : 0;
        if (auto location = header_value(line, "location"); location && !transfer.location) transfer.location = *location;
    } catch (...) {
        return 0;
    }
    return size;
}

std::size_t on_body_bytes(char* data, std::size_t, std::size_t size, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    // A hostile service could send without end: keep what a note can be, and no more.
    if (size > body_limit(transfer) - transfer.body.size()) {
        transfer.body_failure = fmt::format("The body is longer than {} bytes", body_limit(transfer));
        return 0;
    }
    try {
        if (transfer.body.empty()) reserve_announced_length(transfer);
        transfer.body.append(data, size);
    } catch (...) {
        transfer.body_failure = "The body does not fit into memory";
        return 0;
    }
    return size;
}

// Called once a connection stands (and its TLS handshake is done), before the request is sent.
int on_connected(void* user, char*, char*, int, int) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.connected = true;
    transfer.window_start = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least about once a second; a non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::chrono::seconds window = transfer.limits.stall;
    if (!transfer.connected || window.count() == 0) return 0;
    const auto now = Clock::now();
    const curl_off_t moved = downloaded + uploaded;
    // One byte per second of the window has moved: the transfer lives, and a new window starts.
    if (moved - transfer.window_start_bytes >= window.count()) {
        transfer.window_start = now;
        transfer.window_start_bytes = moved;
        return 0;
    }
    transfer.stalled = now - transfer.window_start >= window;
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
    if (transfer.stalled) {
        return Error(fmt::format("The transfer stalled: less than one byte per second moved over {} s",
                                 transfer.limits.stall.count()));
    }
    if (transfer.body_failure) return Error(*transfer.body_failure);
    return library_error(code, detail);
}

std::unexpected<Error> send_failed(Error cause) { return fail(std::string(kSendFailed), std::move(cause)); }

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

// The list of `lines`, or none if memory ran out.
HeaderList header_list(std::initializer_list<const char*> lines) {
    HeaderList headers;
    for (const char* line : lines) {
        curl_slist* extended = curl_slist_append(headers.get(), line);
        if (extended == nullptr) return HeaderList();
        headers.release();
        headers.reset(extended);
    }
    return headers;
}

// A header named without a value removes one that libcurl would add: "Expect: 100-continue"
// before larger bodies, and the obsolete "Proxy-Connection" towards a proxy.
HeaderList request_headers(bool has_body) {
    if (has_body) return header_list({"accept: */*", "Expect:", "Proxy-Connection:", "content-type: application/json"});
    return header_list({"accept: */*", "Expect:", "Proxy-Connection:"});
}

// The headers of a tunnel request (CONNECT) to a proxy: only what libcurl needs.
HeaderList tunnel_headers() { return header_list({"Proxy-Connection:"}); }

// One request of a redirect chain.
struct Hop {
    url::Url target;
    Method method;
    // The body, if this request carries one; it belongs to the caller.
    const std::string* body;
    bool reads_success_body;
};

// What is sent for a URL: its origin, path and query. Credentials in the URL are never sent
// (no Authorization header), and the fragment is not part of a request.
std::string request_url(const url::Url& target) {
    std::string text = target.origin() + target.pathname();
    if (target.query()) text += "?" + *target.query();
    return text;
}

// Sends one request and waits for its status and, if wanted, its whole body; a redirect ends at
// its head. Fails only when the answer's status never became known.
Result<std::variant<Answer, Redirect>> send_once(CURL* curl, const TransferLimits& limits, const Hop& hop) {
    const std::string target = request_url(hop.target);
    HeaderList headers = request_headers(hop.body != nullptr);
    HeaderList proxy_headers = tunnel_headers();
    if (!headers || !proxy_headers) return send_failed(library_error(CURLE_OUT_OF_MEMORY, ""));

    const std::string_view roots = trusted_roots();
    curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    char error_detail[CURL_ERROR_SIZE] = {};
    Transfer transfer(curl, hop.reads_success_body, limits);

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
    set(CURLOPT_URL, target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by exchange(), one request at a time, so that each is checked.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    set(CURLOPT_PROXYHEADER, proxy_headers.get());
    // The proxy is chosen for each request by its own scheme: libcurl does so from the
    // environment, and the upper-case HTTP_PROXY is added here for http requests only.
    if (const char* proxy = upper_case_http_proxy(hop.target.scheme())) set(CURLOPT_PROXY, proxy);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots_blob);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The TLS policy lives here, not in a configuration file: TLS 1.2 or later, with the
    // library's default secure ciphers.
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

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

    switch (hop.method) {
        case Method::Get: set(CURLOPT_HTTPGET, 1L); break;
        case Method::Post: set(CURLOPT_POST, 1L); break;
        case Method::Delete: set(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (hop.body != nullptr) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        set(CURLOPT_POSTFIELDS, hop.body->data());
    }
    if (setup != CURLE_OK) return send_failed(library_error(setup, error_detail));

    const CURLcode result = curl_easy_perform(curl);
    if (!transfer.head_complete) return send_failed(transfer_error(transfer, result, error_detail));
    if (transfer.stopped_at_head && is_redirect(transfer.status)) {
        return Redirect{transfer.status, std::move(*transfer.location)};
    }
    Answer answer{transfer.status, std::move(transfer.body), std::nullopt};
    if (result != CURLE_OK && !transfer.stopped_at_head) answer.body_error = transfer_error(transfer, result, error_detail);
    return answer;
}

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// The absolute URL of a Location, which may be relative to the URL of the request it answers.
Result<std::string> resolve_location(const url::Url& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.href().c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code == CURLUE_OK) {
        code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    }
    char* resolved = nullptr;
    if (code == CURLUE_OK) code = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0);
    if (code != CURLUE_OK) {
        return fail(fmt::format("The redirect's location \"{}\" is not a usable URL", location), Error(curl_url_strerror(code)));
    }
    std::string text(resolved);
    curl_free(resolved);
    return text;
}

// Reads a URL as a browser would and accepts only http and https.
Result<url::Url> request_target(std::string_view text) {
    auto target = url::parse(text);
    if (!target) return fail(target.error().message);
    if (target->scheme() != "http" && target->scheme() != "https") {
        return fail(fmt::format("The URL scheme \"{}\" is neither http nor https", target->scheme()));
    }
    return std::move(*target);
}

// The request that follows a redirect: to its location, with the method and body that the
// status asks for. 301 and 302 turn a POST into a GET, 303 turns anything into a GET; a GET has
// no body. A redirect from HTTPS to HTTP would send what the request carries in clear: refused.
Result<Hop> follow(const Hop& previous, const Redirect& redirect) {
    auto location = resolve_location(previous.target, redirect.location);
    if (!location) return propagate(location);
    auto target = request_target(*location);
    if (!target) return propagate(target);
    if (previous.target.scheme() == "https" && target->scheme() == "http") {
        return fail(fmt::format("A redirect from HTTPS to HTTP was refused (to {})", request_url(*target)));
    }
    Hop next{std::move(*target), previous.method, previous.body, previous.reads_success_body};
    const bool becomes_get = (redirect.status == 303 && previous.method != Method::Get) ||
                             ((redirect.status == 301 || redirect.status == 302) && previous.method == Method::Post);
    if (becomes_get) {
        next.method = Method::Get;
        next.body = nullptr;
    }
    return next;
}

// Sends `request` on `curl`, following up to ten redirects, and waits for the answer's status
// and, if wanted, its whole body. Fails only when the answer's status never became known.
Result<Answer> exchange(CURL* curl, const TransferLimits& limits, Request request) {
    struct WipeBody {
        std::optional<std::string>& body;
        ~WipeBody() {
            if (body) wipe(*body);
        }
    } wipe_body{request.body};

    // The text is read by the WHATWG rules, as a browser would; libcurl gets the serialization.
    auto target = request_target(request.url);
    if (!target) return send_failed(std::move(target.error()));
    if (curl == nullptr) return send_failed(Error("libcurl could not create a transfer handle"));

    Hop hop{std::move(*target), request.method, request.body ? &*request.body : nullptr, request.reads_success_body};
    for (int redirects = 0;; ++redirects) {
        auto outcome = send_once(curl, limits, hop);
        if (!outcome) return propagate(outcome);
        if (auto* answer = std::get_if<Answer>(&*outcome)) return std::move(*answer);
        if (redirects == kMaxRedirects) {
            return send_failed(Error(fmt::format("More than {} redirects in a row", kMaxRedirects)));
        }
        auto next = follow(hop, std::get<Redirect>(*outcome));
        if (!next) return send_failed(std::move(next.error()));
        hop = std::move(*next);
    }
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
    if (!answer) return propagate(answer);
    if (!is_success(answer->status)) return std::unexpected(server_error(*answer, substitute));
    if (answer->body_error) return fail(std::string(parse_message), std::move(*answer->body_error));
    auto record = models::read<Record>(answer->body);
    if (!record) return fail(std::string(parse_message), Error(record.error().to_string()));
    return std::move(*record);
}

}  // namespace

namespace {

// The program reads no configuration but its command line and the proxy variables. libcurl would
// open SSLKEYLOGFILE during its start and write every TLS secret there, and OpenSSL would read
// OPENSSL_CONF or the system's configuration file, which can change the TLS policy. Once OpenSSL
// has started without a configuration, the later start by libcurl that asks for one loads none.
CURLcode start_http_library() {
    ::unsetenv("SSLKEYLOGFILE");
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return CURLE_FAILED_INIT;
    return curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace

Result<void> initialise_http() {
    static const CURLcode code = start_http_library();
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
