#include "http_server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "body_budget.hpp"
#include "client_address.hpp"
#include "connection_limits.hpp"
#include "http_service.hpp"
#include "metrics.hpp"
#include "rate_limiter.hpp"
#include "request_framing.hpp"
#include "request_log.hpp"
#include "request_reading.hpp"
#include "web_pages.hpp"

namespace quillbox::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connection that announced a body it will not get to send is closed after its answer; what it
// still sends meanwhile is read and dropped for a moment, so that the close does not reset the
// connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{500};
// A failed accept for lack of descriptors or memory is retried after this pause, not at once.
constexpr std::chrono::milliseconds kAcceptBackOff{100};
// Connections the metrics listener serves at once; it is for a scraper or two. One more takes the
// place of the oldest, so that clients that connect and stay silent cannot keep a scrape out.
constexpr std::size_t kMetricsConnections = 16;
// The metrics listener's own deadlines, shorter than a public client's: a scraper sends a short head
// at once, and the exposition is small.
constexpr std::chrono::seconds kMetricsHeadTimeout{2};
constexpr std::chrono::seconds kMetricsWriteTimeout{5};
// How much of a body the budget holds before its bytes arrive, doubled each time it fills: a small
// body takes no more, a large one is counted no further ahead of its bytes than their number.
constexpr std::size_t kFirstBodyStep = 16 * 1024;
// Held for an exchange's answer before the exchange runs, so that no exchange does its work and then
// finds no room to answer: enough for every answer but a view's, which reserves its note's size.
constexpr std::size_t kAnswerReserve = 16 * 1024;
// How often each I/O thread looks for connections whose step ran out of time: a deadline passes at
// most this much late.
constexpr std::chrono::milliseconds kDeadlineSweepInterval{100};
// Exchanges get this long after the shutdown timeout to finish what they have begun: the time for a
// commit already under way, not for a database that does not answer.
constexpr std::chrono::seconds kExchangeGrace{2};

SteadyClock::duration to_duration(Seconds seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(seconds);
}

IpAddress ip_address_of(const asio::ip::address& address) {
    IpAddress result;
    if (address.is_v4()) {
        result.bytes[10] = result.bytes[11] = 0xFF;
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), result.bytes.begin() + 12);
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), result.bytes.begin());
    }
    return result;
}

}  // namespace

// Shared with HttpServer::State, so not in an unnamed namespace.
namespace http_internal {

// What a connection's registry entry needs: whether a request is in progress, the socket to close,
// and the deadline of the step in progress, which the slot's sweep checks.
struct ConnectionHandle {
    bool serving = false;
    tcp::socket* socket = nullptr;
    // time_point::max() while no step is timed.
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    // Set by the sweep that found the deadline passed and cancelled the step.
    bool expired = false;
};

struct IoSlot {
    // Touched only by the slot's own thread. Declared before the context, so that it outlives the
    // connections the context destroys.
    std::list<ConnectionHandle*> connections;
    asio::io_context context{1};
    // One timer for every deadline of the slot's connections, ticking while it has any: a timer per
    // connection, set and cancelled for every step of every request, costs system calls per request.
    asio::steady_timer sweep{context};
    bool sweeping = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
};

}  // namespace http_internal

using http_internal::ConnectionHandle;
using http_internal::IoSlot;

struct HttpServer::State {
    State(NoteApi& served, const HttpLimits& bounds, LogSink sink, TrustedProxies trusted, std::size_t in_flight_share)
        : api(served),
          limits(bounds),
          log(std::move(sink)),
          proxies(std::move(trusted)),
          limiter(bounds),
          connections(bounds.max_connections, bounds.max_connections_per_address),
          budget(bounds.max_body_bytes_in_flight, in_flight_share),
          slots(std::max(bounds.io_threads, 1u)),
          database(std::max(bounds.database_threads, 1u)),
          acceptor(slots.front().context),
          metrics_acceptor(slots.front().context) {}

    IoSlot& next_slot() { return slots[next_slot_index++ % slots.size()]; }

    void connection_closed() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
    // Only a stopping server waits for the count to reach zero.
    void exchange_ended() {
        if (--exchanges == 0 && stopping) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        }
    }

    NoteApi& api;
    const HttpLimits limits;
    const LogSink log;
    const TrustedProxies proxies;
    RateLimiter limiter;
    ConnectionLimits connections;
    BodyBudget budget;
    // With TLS: its files, and the context that new handshakes take, replaced whole by a reload. A
    // connection's SSL_new took its own reference, so a replaced context lives on as long as its connections.
    std::optional<TlsFiles> tls_files;
    // The Strict-Transport-Security value, only when TLS is served here and its max-age is not 0.
    std::optional<std::string> strict_transport;
    std::atomic<std::shared_ptr<asio::ssl::context>> tls;
    std::deque<IoSlot> slots;
    asio::thread_pool database;
    tcp::acceptor acceptor;
    int port = 0;
    ServiceMetrics metrics;
    // Open only with a metrics address.
    tcp::acceptor metrics_acceptor;
    std::atomic<std::size_t> metrics_connections = 0;
    // Metrics connections still waiting for their head, oldest first; on the first slot's thread,
    // where every metrics connection runs.
    std::list<ConnectionHandle*> metrics_waiting;
    std::size_t next_slot_index = 0;

    // Exchanges whose completion is still held somewhere (ExchangeCompletion).
    std::atomic<std::size_t> exchanges = 0;

    std::atomic<bool> stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
};

namespace {

using State = HttpServer::State;

// Cancels the socket operations of every connection of `slot` whose step is past its deadline.
void sweep_deadlines(IoSlot& slot) {
    const auto now = SteadyClock::now();
    for (ConnectionHandle* handle : slot.connections) {
        if (handle->expired || handle->deadline > now) continue;
        handle->expired = true;
        ErrorCode ignored;
        handle->socket->cancel(ignored);
    }
}

// Keeps the sweep ticking while the slot has connections; on the slot's own thread.
void keep_sweeping(IoSlot& slot) {
    if (slot.sweeping || slot.connections.empty()) return;
    slot.sweeping = true;
    slot.sweep.expires_after(kDeadlineSweepInterval);
    slot.sweep.async_wait([&slot](const ErrorCode& error) {
        slot.sweeping = false;
        if (error) return;
        sweep_deadlines(slot);
        keep_sweeping(slot);
    });
}

// A deadline for one step (a head, a body, an answer): once it passes, the slot's sweep cancels the
// step's socket operations, and the step learns it timed out, so that it can still answer 408.
// Arming and disarming only write the connection's entry; the sweep reads it on the same thread.
class Deadline {
public:
    explicit Deadline(ConnectionHandle& handle) : handle_(handle) {}

    void arm(SteadyClock::time_point at) {
        handle_.deadline = at;
        handle_.expired = false;
    }
    void arm_after(Seconds duration) { arm(SteadyClock::now() + to_duration(duration)); }

    // Stops the clock; yields whether it had run out.
    bool disarm() {
        handle_.deadline = SteadyClock::time_point::max();
        return handle_.expired;
    }

private:
    ConnectionHandle& handle_;
};

template <class Stream>
tcp::socket& socket_of(Stream& stream) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        return stream;
    } else {
        return stream.next_layer();
    }
}

// Made by the accept loop, then owned by run_connection on the thread of its slot, where it is
// listed for the shutdown.
template <class Stream>
struct Connection {
    Connection(IoSlot& owner, Stream accepted, IpAddress from, bool is_exempt)
        : slot(owner), stream(std::move(accepted)), peer(from), exempt(is_exempt), deadline(handle) {
        handle.socket = &socket_of(stream);
    }
    ~Connection() {
        if (listed) slot.connections.erase(registration);
    }
    // On the slot's own thread only, before the first deadline is armed.
    void list() {
        slot.connections.push_front(&handle);
        registration = slot.connections.begin();
        listed = true;
        keep_sweeping(slot);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    IoSlot& slot;
    Stream stream;
    const IpAddress peer;
    const bool exempt;
    ConnectionHandle handle;
    Deadline deadline;
    std::list<ConnectionHandle*>::iterator registration;
    bool listed = false;
};

struct Answer {
    explicit Answer(Reply answered, std::vector<std::pair<http::field, std::string>> extra_fields = {}, bool keeps_alive = true)
        : reply(std::move(answered)), fields(std::move(extra_fields)), keep_alive(keeps_alive) {}

    Reply reply;
    std::vector<std::pair<http::field, std::string>> fields;
    bool keep_alive = true;
    // A page or asset brings its own content type, caching and policy fields (names and values in
    // the embedded files); every other answer is a JSON API answer that no cache may keep.
    bool page = false;
    std::vector<std::pair<std::string_view, std::string_view>> page_fields;
    // The limit that refused the request, for the metrics.
    std::optional<Refusal> refusal;
    // What the budget holds for the answer already, if anything: an exchange's answer has its room
    // reserved before the exchange runs.
    BudgetShare held;
};

std::string retry_after(Seconds wait) { return std::to_string(std::max<long long>(1, static_cast<long long>(std::ceil(wait.count())))); }

Answer closing(Reply reply) { return Answer{std::move(reply), {}, false}; }

Answer refused_by(Refusal refusal, Answer answer) {
    answer.refusal = refusal;
    return answer;
}

Answer head_too_large(const HttpLimits& limits) {
    return refused_by(Refusal::HeadTooLarge,
                      closing(error_reply(431, "HEAD_TOO_LARGE",
                                          fmt::format("Request line and header fields are larger than the limit of {} bytes",
                                                      limits.max_head_bytes))));
}
// `refusal` tells the head's deadline from the body's.
Answer too_slow(Refusal refusal) {
    return refused_by(refusal, closing(error_reply(408, "REQUEST_TIMEOUT", "The request did not arrive in time")));
}
Answer body_too_large(const HttpLimits& limits) {
    return refused_by(Refusal::BodyTooLarge,
                      closing(error_reply(413, "PAYLOAD_TOO_LARGE",
                                          fmt::format("Request body is larger than the limit of {} bytes", limits.max_body_bytes))));
}
Answer overloaded() {
    Answer answer = closing(error_reply(503, "OVERLOADED", "The service holds too many request bodies at once; try again shortly"));
    answer.fields.emplace_back(http::field::retry_after, "1");
    return refused_by(Refusal::InFlightBudget, std::move(answer));
}
Answer rate_limited(Seconds wait, RateKind kind) {
    Answer answer{error_reply(429, "RATE_LIMITED", "Too many requests of this kind from this address; try again later"), {}, true};
    answer.fields.emplace_back(http::field::retry_after, retry_after(wait));
    return refused_by(rate_refusal(kind), std::move(answer));
}
// An exchange's answer: one that asks the client to try again later tells it when, and a full store
// is the storage quota's refusal.
Answer exchange_answer(Reply reply) {
    const Refused refused = reply.refused;
    Answer answer{std::move(reply)};
    if (refused == Refused::try_later) answer.fields.emplace_back(http::field::retry_after, "1");
    if (refused == Refused::storage_full) answer.refusal = Refusal::StorageQuota;
    return answer;
}
Answer malformed() { return closing(error_reply(400, "BAD_REQUEST", "Malformed HTTP request")); }

// The answer to bytes the request reader refused.
Answer refused_reading(ReadFault fault, const HttpLimits& limits) {
    switch (fault) {
        case ReadFault::head_too_large: return head_too_large(limits);
        case ReadFault::body_too_large: return body_too_large(limits);
        case ReadFault::incomplete:
        case ReadFault::malformed: break;
    }
    return malformed();
}

bool is_disconnect(const ErrorCode& error) {
    return error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::operation_aborted || error == asio::ssl::error::stream_truncated;
}

// What the log line and the answer need to know of a request, filled in as it is read.
struct RequestTrace {
    SteadyClock::time_point started = SteadyClock::now();
    std::string method = "-";
    std::string_view label = "-";
    unsigned version = 11;
    // Whether the client lets the connection stay open (HTTP/1.0 or "Connection: close" do not).
    bool client_keeps_alive = false;
    // Whether the request announced a body that was not read: the connection then closes after the
    // answer, whatever route answered, since the body's bytes would be taken for the next request.
    bool body_unread = false;
    // Whose share of the in-flight budget the request's and answer's bytes count against: the peer,
    // or behind a trusted proxy the client it forwards for.
    IpAddress client;
};

// Coroutines here take no argument by value that has a destructor: GCC 12 relocates such arguments
// into the coroutine frame bitwise in some cases and then frees what they point to twice.

// Writes `response` at no less than the floor rate (see TransferPace). Yields the write's error and
// whether it was cut for falling behind.
template <class Stream, class Body>
asio::awaitable<std::pair<ErrorCode, bool>> write_paced(State& server, Connection<Stream>& connection, http::response<Body>& response) {
    http::response_serializer<Body> serializer(response);
    TransferPace pace(server.limits, SteadyClock::now());
    while (!serializer.is_done()) {
        connection.deadline.arm(pace.deadline());
        const auto [error, written] = co_await http::async_write_some(connection.stream, serializer, kTuple);
        const bool timed_out = connection.deadline.disarm();
        if (timed_out || error) co_return std::pair{error, timed_out};
        pace.moved(written, SteadyClock::now());
    }
    co_return std::pair{ErrorCode{}, false};
}

// Keeps `answer`'s body counted in the budget until it is sent, or puts a 503 in its place when the
// client's share or the whole budget has no room: an exchange's answer had its room reserved before
// the exchange ran, so only an answer that changes nothing (a page, a refusal) is ever replaced.
void hold_answer(State& server, Answer& answer, const IpAddress& client) {
    BudgetShare held = answer.held.bytes() > 0 ? std::move(answer.held) : BudgetShare(server.budget, client);
    if (held.try_hold(answer.reply.body.size())) {
        answer.held = std::move(held);
        return;
    }
    answer = overloaded();
}

// Writes `answer` (at the floor rate) and logs the request. Yields whether the connection may carry
// another request.
template <class Stream>
asio::awaitable<bool> respond(State& server, Connection<Stream>& connection, Answer& answer, const RequestTrace& trace) {
    hold_answer(server, answer, trace.client);
    http::response<http::string_body> response{static_cast<http::status>(answer.reply.status), trace.version};
    for (auto& [field, value] : answer.fields) response.set(field, value);
    for (const auto& [name, value] : answer.page_fields) response.set(name, value);
    if (!answer.page) {
        if (!answer.reply.body.empty()) response.set(http::field::content_type, "application/json");
        response.set(api_cache_control.first, api_cache_control.second);
    }
    response.set("X-Content-Type-Options", "nosniff");
    if (server.strict_transport) response.set(http::field::strict_transport_security, *server.strict_transport);
    // A body that was never read would be taken for the next request.
    const bool keep_alive = answer.keep_alive && !trace.body_unread && trace.client_keeps_alive && !server.stopping;
    response.keep_alive(keep_alive);
    response.body() = std::move(answer.reply.body);
    response.prepare_payload();
    // An answer to HEAD announces its body's length but carries none.
    if (trace.method == "HEAD") std::string().swap(response.body());

    const auto [error, timed_out] = co_await write_paced(server, connection, response);
    const auto took = SteadyClock::now() - trace.started;
    log_request(server.log, {trace.method, trace.label, answer.reply.status, took, response.body().size(), answer.reply.fault,
                             server.limits.log_client_address ? std::optional(trace.client) : std::nullopt});
    server.metrics.count_request(trace.label, answer.reply.status, took);
    server.metrics.count_database_error(answer.reply);
    if (answer.refusal) server.metrics.count_refusal(*answer.refusal);
    if (timed_out) server.metrics.count_refusal(Refusal::TransferTimeout);
    co_return keep_alive && !error;
}

template <class Stream>
asio::awaitable<bool> send_continue(State& server, Connection<Stream>& connection, unsigned version) {
    http::response<http::empty_body> interim{http::status::continue_, version};
    const auto [error, timed_out] = co_await write_paced(server, connection, interim);
    co_return !error && !timed_out;
}

// A browser page or asset from the embedded files, compressed as the client accepts, revalidated by
// its ETag. Several Accept-Encoding lines count as one list.
Answer page(const web::Asset& asset, const RequestReader& request) {
    const std::string accept_encoding = fmt::format("{}", fmt::join(request.field_values("Accept-Encoding"), ","));
    PageAnswer found = page_answer(asset, request.field("If-None-Match"), accept_encoding);
    Answer answer{Reply{found.status, std::string(found.body), {}}};
    answer.page = true;
    answer.page_fields = std::move(found.headers);
    return answer;
}

// The awaiting coroutine's side of one exchange: resumes it on its own executor exactly once, with
// the answer, with the exception the exchange threw, or with a failure when the exchange dropped its
// `done` unanswered. Shared by whatever holds the exchange's `done` or its offload (a database thread;
// the store's writer, for a view), and counted, so that the server outlives the last of them.
template <class Handler>
class ExchangeCompletion {
public:
    ExchangeCompletion(State& server, Handler handler)
        : server_(server), handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {
        ++server_.exchanges;
    }
    ~ExchangeCompletion() {
        // The last owner: no other thread completes it now.
        if (!completed_) complete(std::make_exception_ptr(std::logic_error("the exchange gave no answer")), Reply{});
        work_.reset();
        server_.exchange_ended();
    }
    ExchangeCompletion(const ExchangeCompletion&) = delete;
    ExchangeCompletion& operator=(const ExchangeCompletion&) = delete;

    void complete(std::exception_ptr failure, Reply reply) {
        if (completed_.exchange(true)) return;
        asio::post(work_.get_executor(), [handler = std::move(handler_), failure, reply = std::move(reply)]() mutable {
            std::move(handler)(failure, std::move(reply));
        });
    }

private:
    State& server_;
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    std::atomic<bool> completed_ = false;
};

// Starts the exchange, with the body, on this I/O thread, with an offload onto the database threads,
// and completes with its answer (or the exception it threw) on the executor of the awaiting coroutine.
// What it offloads takes one post to the database threads, and its answer one post back: co_spawn
// onto the pool would post to it twice (to start the coroutine, then again from its entry point),
// waking two threads per request.
template <typename CompletionToken>
auto run_exchange(State& server, Exchange& exchange, std::string& body, Reservation reserve,
                  std::optional<RoutedRequest::Fallback> fallback, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, Reply)>(
        [&server, &exchange, &body, reserve = std::move(reserve), fallback = std::move(fallback)](auto handler) mutable {
            const auto executor = asio::get_associated_executor(handler);
            auto completion = std::make_shared<ExchangeCompletion<decltype(handler)>>(server, std::move(handler));
            if (fallback) {
                // Holds the completion weakly: an exchange that answered in time is not kept counted.
                auto timer = std::make_shared<asio::steady_timer>(executor, fallback->within);
                timer->async_wait([timer, pending = std::weak_ptr(completion), reply = std::move(fallback->reply)](const ErrorCode&) mutable {
                    if (auto completing = pending.lock()) completing->complete(nullptr, std::move(reply));
                });
            }
            Offload offload = [&server, completion](BlockingWork work) {
                asio::post(server.database, [work = std::move(work), completion]() mutable {
                    try {
                        work();
                    } catch (...) {
                        completion->complete(std::current_exception(), Reply{});
                    }
                });
            };
            try {
                exchange(body, std::move(offload), std::move(reserve),
                         [completion](Reply reply) { completion->complete(nullptr, std::move(reply)); });
            } catch (...) {
                completion->complete(std::current_exception(), Reply{});
            }
        },
        token);
}

// The room an exchange's answer has in the budget, shared with the exchange, which may ask for more (a
// view, for its note) from another thread while the request waits for its answer.
struct AnswerRoom {
    AnswerRoom(BodyBudget& budget, const IpAddress& client) : share(budget, client) {}
    BudgetShare share;
    std::atomic<bool> refused = false;
};

// How feeding the reader from the connection ended: in the reader's next step, or, still needing
// bytes, with the socket's error or a passed deadline.
struct Fed {
    ReadState state = ReadState::need_bytes;
    ErrorCode error;
    bool timed_out = false;
};

// The head's deadline, which bytes that arrive do not move: it runs from the head's first byte.
struct HeadDeadline {
    SteadyClock::time_point at;
    SteadyClock::time_point deadline() const { return at; }
    void moved(std::uint64_t, SteadyClock::time_point) {}
};

// How much to read at once: what the buffer has room for, at least a little and at most 64 KiB, as
// Beast's own reads do. The buffer's cap (the head limit) is never reached here: the reader refuses
// a head or line that fills it.
std::size_t read_size(const beast::flat_buffer& buffer) {
    return std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                    std::min<std::size_t>(64 * 1024, buffer.max_size() - buffer.size()));
}

// Feeds the reader what `buffer` holds, then what the connection sends, until the reader needs
// something other than bytes; each read is bounded by `timing`'s deadline, which the bytes that
// arrive may move (a TransferPace) or not (a HeadDeadline).
template <class Stream, class Timing>
asio::awaitable<Fed> feed(Connection<Stream>& connection, beast::flat_buffer& buffer, RequestReader& reader, Timing& timing) {
    while (true) {
        const auto pending = buffer.data();
        const ReadStep step = reader.put(std::string_view(static_cast<const char*>(pending.data()), pending.size()));
        buffer.consume(step.used);
        if (step.state != ReadState::need_bytes) co_return Fed{step.state, {}, false};
        connection.deadline.arm(timing.deadline());
        const auto [error, count] = co_await connection.stream.async_read_some(buffer.prepare(read_size(buffer)), kTuple);
        const bool timed_out = connection.deadline.disarm();
        if (timed_out || error) co_return Fed{ReadState::need_bytes, error, timed_out};
        buffer.commit(count);
        timing.moved(count, SteadyClock::now());
    }
}

// The answer for a read that ended before the reader's next step, or none when the client went away;
// `deadline` tells the head's deadline from the body's.
std::optional<Answer> read_failure(const Fed& fed, Refusal deadline) {
    if (fed.timed_out) return too_slow(deadline);
    if (is_disconnect(fed.error)) return std::nullopt;
    return malformed();
}

// A step that ends the request before its exchange: with the answer to send, or with none when the
// client went away.
struct Stop {
    std::optional<Answer> answer;
};

// Reads the head, within its deadline from the request's first byte, and notes in `trace` what the
// answer and the log need of it.
template <class Stream>
asio::awaitable<std::optional<Stop>> read_head(State& server, Connection<Stream>& connection, beast::flat_buffer& buffer,
                                               RequestReader& reader, RequestTrace& trace) {
    HeadDeadline deadline{trace.started + to_duration(server.limits.head_timeout)};
    const Fed fed = co_await feed(connection, buffer, reader, deadline);
    if (fed.state == ReadState::refused) co_return Stop{refused_reading(reader.fault(), server.limits)};
    if (fed.state != ReadState::head_read) co_return Stop{read_failure(fed, Refusal::HeadTimeout)};
    connection.handle.serving = true;
    trace.version = reader.version();
    trace.method = reader.method();
    trace.client_keeps_alive = reader.keeps_alive();
    trace.client = server.proxies.client_of(connection.peer, reader.field_values("X-Forwarded-For"));
    co_return std::nullopt;
}

// The answer a route gives without an exchange: its refusal of the path or method, an answer known
// at once, or a page.
std::optional<Answer> answer_without_exchange(RoutedRequest& routed, const RequestReader& reader) {
    if (routed.refusal) {
        Answer answer{std::move(*routed.refusal)};
        if (!routed.allow.empty()) answer.fields.emplace_back(http::field::allow, routed.allow);
        return answer;
    }
    if (routed.immediate) return Answer{std::move(*routed.immediate)};
    if (routed.page) return page(*routed.page, reader);
    return std::nullopt;
}

// Takes the client's token for the route's rate limit, and its miss token for a route that looks a
// note up: before the lookup, so that concurrent lookups cannot pass the miss limit together (the
// token comes back when the note is found). Yields the wait when none is left.
std::optional<Seconds> take_rate_tokens(State& server, const RoutedRequest& routed, const IpAddress& client, RateKind& limited_by) {
    if (routed.rate) {
        limited_by = *routed.rate;
        if (auto wait = server.limiter.take(client, *routed.rate)) return wait;
    }
    if (routed.counts_misses) {
        limited_by = RateKind::Miss;
        return server.limiter.take(client, RateKind::Miss);
    }
    return std::nullopt;
}

// The exchange's failure as a 500, its fault for the log.
Reply internal_failure(std::exception_ptr failure) {
    Reply reply = error_reply(500, "INTERNAL_ERROR", "Internal server error");
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        reply.fault = fmt::format("exception: {}", exception.what());
    } catch (...) {
        reply.fault = "exception of an unknown type";
    }
    return reply;
}

// Admits a request to its exchange: a body must be JSON, and the client must have the route's rate
// tokens. Yields the answer that refuses it, if any.
std::optional<Answer> admit(State& server, const RequestReader& reader, const RoutedRequest& routed, const RequestTrace& trace) {
    if (trace.body_unread && !is_json_media_type(reader.field("Content-Type"))) {
        return closing(error_reply(415, "UNSUPPORTED_MEDIA_TYPE", "A request body must be sent as application/json"));
    }
    RateKind limited_by = RateKind::Miss;
    if (const auto wait = take_rate_tokens(server, routed, trace.client, limited_by)) return rate_limited(*wait, limited_by);
    return std::nullopt;
}

// Gives the body its next step of room, held in the budget before the bytes arrive: doubled each time
// it fills, so a small body takes no more, a large one is counted no further ahead of its bytes than
// their number. False when the budget has no room.
bool grow_body_room(RequestReader& reader, BudgetShare& held) {
    const std::size_t room = reader.room();
    const std::size_t next = std::min(reader.capacity(), std::max(kFirstBodyStep, 2 * room));
    if (!held.try_grow(next - room)) return false;
    reader.grant_room(next);
    return true;
}

// Reads the body into `body` under the body limit, the floor rate and the in-flight budget, which
// counts the bytes as they arrive, never as announced, and then what the exchange holds beyond the
// body, once its size is known.
template <class Stream>
asio::awaitable<std::optional<Stop>> read_body(State& server, Connection<Stream>& connection, beast::flat_buffer& buffer,
                                               RequestReader& reader, const RoutedRequest& routed, RequestTrace& trace,
                                               BudgetShare& held, std::string& body) {
    const HttpLimits& limits = server.limits;
    ReadState state = ReadState::refused;
    try {
        state = reader.begin_body();
    } catch (const std::bad_alloc&) {
        // Address space the system will not grant is the budget's refusal too.
        co_return Stop{overloaded()};
    }
    if (state == ReadState::refused) co_return Stop{refused_reading(reader.fault(), limits)};
    if (trace.version >= 11 && expects_continue(reader.field("Expect")) && !co_await send_continue(server, connection, trace.version)) {
        co_return Stop{};
    }
    TransferPace pace(limits, SteadyClock::now());
    while (state == ReadState::need_room) {
        if (!grow_body_room(reader, held)) co_return Stop{overloaded()};
        const Fed fed = co_await feed(connection, buffer, reader, pace);
        if (fed.state == ReadState::need_bytes) co_return Stop{read_failure(fed, Refusal::TransferTimeout)};
        state = fed.state;
    }
    if (state == ReadState::refused) co_return Stop{refused_reading(reader.fault(), limits)};
    body = reader.take_body();
    trace.body_unread = false;
    const std::size_t extra_copies = std::max<std::size_t>(routed.body_copies, 1) - 1;
    if (extra_copies > 0 && !held.try_grow(body.size() * extra_copies)) co_return Stop{overloaded()};
    co_return std::nullopt;
}

// Runs the exchange, with room for its answer held first, so that it does nothing that an answer of
// 503 would then hide; `held`, the body's share of the budget, is given back once it has answered.
asio::awaitable<Answer> run_exchange_of(State& server, RoutedRequest& routed, std::string& body, BudgetShare& held,
                                        const RequestTrace& trace) {
    auto room = std::make_shared<AnswerRoom>(server.budget, trace.client);
    if (!room->share.try_grow(kAnswerReserve)) co_return overloaded();
    Reservation reserve = [room](std::size_t bytes) {
        if (room->share.try_grow(bytes)) return true;
        room->refused = true;
        return false;
    };
    auto [failure, reply] = co_await run_exchange(server, routed.exchange, body, std::move(reserve), std::move(routed.fallback), kTuple);
    if (failure) reply = internal_failure(failure);
    held.release();
    if (routed.counts_misses && reply.refused != Refused::note_missing) server.limiter.give_back(trace.client, RateKind::Miss);
    if (room->refused) {
        // The exchange found no room to answer and did nothing: the budget's refusal, kept alive,
        // since no body is left unread.
        Answer answer = overloaded();
        answer.keep_alive = true;
        co_return answer;
    }
    Answer answer = exchange_answer(std::move(reply));
    answer.held = std::move(room->share);
    co_return answer;
}

// Reads and serves one request whose first bytes are in `buffer`. Yields its answer, or none when the
// client went away.
template <class Stream>
asio::awaitable<std::optional<Answer>> handle_request(State& server, Connection<Stream>& connection, beast::flat_buffer& buffer,
                                                      RequestTrace& trace) {
    RequestReader reader(server.limits);
    if (auto stop = co_await read_head(server, connection, buffer, reader, trace)) co_return std::move(stop->answer);
    if (const auto* refusal = std::get_if<Reply>(&reader.framing())) co_return closing(*refusal);
    trace.body_unread = !std::holds_alternative<NoBody>(std::get<Framing>(reader.framing()));

    RoutedRequest routed = route_request(server.api, trace.method, reader.target());
    trace.label = routed.label;
    if (auto answer = answer_without_exchange(routed, reader)) co_return answer;
    if (auto refusal = admit(server, reader, routed, trace)) co_return refusal;

    BudgetShare held(server.budget, trace.client);
    std::string body;
    if (trace.body_unread) {
        if (auto stop = co_await read_body(server, connection, buffer, reader, routed, trace, held, body)) co_return std::move(stop->answer);
    }
    co_return co_await run_exchange_of(server, routed, body, held, trace);
}

// Serves one request. Yields whether the connection stays open for another.
template <class Stream>
asio::awaitable<bool> serve_request(State& server, Connection<Stream>& connection, beast::flat_buffer& buffer) {
    RequestTrace trace;
    std::optional<Answer> answer = co_await handle_request(server, connection, buffer, trace);
    if (!answer) co_return false;
    co_return co_await respond(server, connection, *answer, trace);
}

// Ends a connection: the answer already sent, the sending side is shut, and for a moment whatever the
// client still sends is dropped, so that closing does not reset the connection under its answer.
template <class Stream>
asio::awaitable<void> close_connection(Connection<Stream>& connection) {
    tcp::socket& socket = socket_of(connection.stream);
    ErrorCode ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        connection.deadline.arm_after(std::chrono::duration_cast<Seconds>(kLingerTime));
        std::array<char, 4096> scratch;
        for (std::size_t dropped = 0; dropped < kLingerBytes;) {
            const auto [error, count] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
            if (error) break;
            dropped += count;
        }
        connection.deadline.disarm();
    }
    socket.close(ignored);
}

template <class Stream>
asio::awaitable<void> serve_connection(State& server, Connection<Stream>* connection) {
    const HttpLimits& limits = server.limits;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        connection->deadline.arm_after(limits.head_timeout);
        const auto [error] = co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (connection->deadline.disarm() || error) co_return;
    }
    // Capped at the head limit: a line longer than the limit cannot be held, whatever the parser does.
    beast::flat_buffer buffer(limits.max_head_bytes);
    bool first = true;
    while (!server.stopping) {
        connection->handle.serving = false;
        if (buffer.size() == 0) {
            connection->deadline.arm_after(first ? limits.head_timeout : limits.idle_timeout);
            const auto [error, count] =
                co_await connection->stream.async_read_some(buffer.prepare(std::min<std::size_t>(1024, limits.max_head_bytes)), kTuple);
            // A first request that never starts is refused by the head's deadline; a later one just ends an idle connection.
            if (connection->deadline.disarm() && first) server.metrics.count_refusal(Refusal::HeadTimeout);
            if (error) break;
            buffer.commit(count);
        }
        first = false;
        if (!co_await serve_request(server, *connection, buffer)) break;
    }
    connection->handle.serving = false;
    co_await close_connection(*connection);
}

// Runs one connection to its end, owning it, and then gives back its place under the connection caps.
template <class Stream>
asio::awaitable<void> run_connection(State& server, Connection<Stream>* adopted) {
    const std::unique_ptr<Connection<Stream>> connection(adopted);
    connection->list();
    try {
        co_await serve_connection(server, connection.get());
    } catch (const std::exception& exception) {
        server.log.error("connection", fmt::format("connection ended by an exception: {}", exception.what()));
    }
    server.connections.release(connection->peer, connection->exempt);
    server.connection_closed();
}

bool is_resource_shortage(const ErrorCode& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error.value() == ENFILE;
}

// The next connection on `acceptor`, to be served on `slot`'s thread, with its peer's address; none
// once the server stops. A failed accept is skipped, after a pause when it failed for lack of resources.
asio::awaitable<std::optional<std::pair<tcp::socket, IpAddress>>> accept_next(State& server, tcp::acceptor& acceptor, IoSlot& slot,
                                                                               asio::steady_timer& back_off) {
    while (!server.stopping) {
        auto [error, socket] = co_await acceptor.async_accept(slot.context, kTuple);
        if (server.stopping || !acceptor.is_open()) break;
        if (error) {
            if (is_resource_shortage(error)) {
                back_off.expires_after(kAcceptBackOff);
                co_await back_off.async_wait(kTuple);
            }
            continue;
        }
        ErrorCode peer_error;
        const auto endpoint = socket.remote_endpoint(peer_error);
        if (peer_error) continue;
        socket.set_option(tcp::no_delay(true), peer_error);
        co_return std::pair{std::move(socket), ip_address_of(endpoint.address())};
    }
    co_return std::nullopt;
}

asio::awaitable<void> accept_connections(State& server) {
    asio::steady_timer back_off(server.slots.front().context);
    while (!server.stopping) {
        IoSlot& slot = server.next_slot();
        auto accepted = co_await accept_next(server, server.acceptor, slot, back_off);
        if (!accepted) co_return;
        auto& [socket, peer] = *accepted;
        const bool exempt = server.proxies.trusts(peer);
        if (const Admission admission = server.connections.admit(peer, exempt); admission != Admission::Admitted) {
            server.metrics.count_refusal(admission == Admission::TotalCapReached ? Refusal::ConnectionCap : Refusal::AddressConnectionCap);
            continue;
        }
        if (const auto tls = server.tls.load()) {
            using TlsStream = asio::ssl::stream<tcp::socket>;
            auto* connection = new Connection<TlsStream>(slot, TlsStream(tcp::socket(std::move(socket)), *tls), peer, exempt);
            asio::co_spawn(slot.context, run_connection(server, connection), asio::detached);
        } else {
            auto* connection = new Connection<tcp::socket>(slot, tcp::socket(std::move(socket)), peer, exempt);
            asio::co_spawn(slot.context, run_connection(server, connection), asio::detached);
        }
    }
}

// The readiness check as /readyz makes it, within the same bound, for quillbox_database_up.
asio::awaitable<bool> database_ready(State& server) {
    RoutedRequest probe = route_request(server.api, "GET", "/readyz");
    std::string no_body;
    const auto [failure, reply] = co_await run_exchange(server, probe.exchange, no_body, Reservation{}, std::move(probe.fallback), kTuple);
    co_return !failure && reply.status == 200;
}

// The metrics listener's answer to a head: the exposition for GET /metrics, 405 for another method on
// it, 404 for anything else; each closes the connection.
asio::awaitable<http::response<http::string_body>> metrics_response(State& server, const RequestReader& request) {
    const bool metrics_path = path_of(request.target()) == "/metrics";
    const bool scrape = metrics_path && request.method() == "GET";
    http::response<http::string_body> response{scrape         ? http::status::ok
                                               : metrics_path ? http::status::method_not_allowed
                                                              : http::status::not_found,
                                               request.version()};
    if (scrape) {
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        const bool database_up = co_await database_ready(server);
        response.body() =
            server.metrics.exposition({server.connections.open(), server.budget.held(), database_up, server.api.pool_figures()});
    } else if (metrics_path) {
        response.set(http::field::allow, "GET");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Method not allowed\n";
    } else {
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Not found\n";
    }
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(false);
    response.prepare_payload();
    if (request.method() == "HEAD") response.body().clear();
    co_return response;
}

// One scrape per connection: GET /metrics answers the exposition, another method on it 405, anything
// else 404; plain HTTP, within the head limit, under the listener's own deadlines. Runs on the first
// slot's thread, where the connection is listed among those waiting for their head until its head is read.
asio::awaitable<void> serve_metrics(State& server, Connection<tcp::socket>* adopted) {
    // Gives back the connection's place however the coroutine ends.
    struct Place {
        std::atomic<std::size_t>& taken;
        ~Place() { --taken; }
    } place{server.metrics_connections};
    const std::unique_ptr<Connection<tcp::socket>> connection(adopted);
    connection->list();
    server.metrics_waiting.push_back(&connection->handle);
    const auto waiting = std::prev(server.metrics_waiting.end());
    beast::flat_buffer buffer(server.limits.max_head_bytes);
    RequestReader request(server.limits);
    HeadDeadline deadline{SteadyClock::now() + kMetricsHeadTimeout};
    const Fed fed = co_await feed(*connection, buffer, request, deadline);
    server.metrics_waiting.erase(waiting);
    if (fed.state == ReadState::head_read) {
        http::response<http::string_body> response = co_await metrics_response(server, request);
        connection->deadline.arm_after(kMetricsWriteTimeout);
        co_await http::async_write(connection->stream, response, kTuple);
        connection->deadline.disarm();
    }
    co_await close_connection(*connection);
}

// Makes room for one more metrics connection: at the cap, the oldest connection still waiting for its
// head is closed, so that a scraper always gets in. On the first slot's thread.
bool make_metrics_room(State& server) {
    if (server.metrics_connections < kMetricsConnections) return true;
    for (ConnectionHandle* handle : server.metrics_waiting) {
        // Closed by an earlier call, its coroutine not yet resumed to take it off the list.
        if (!handle->socket->is_open()) continue;
        ErrorCode ignored;
        handle->socket->close(ignored);
        return true;
    }
    return false;
}

asio::awaitable<void> accept_metrics_connections(State& server) {
    IoSlot& slot = server.slots.front();
    asio::steady_timer back_off(slot.context);
    while (!server.stopping) {
        auto accepted = co_await accept_next(server, server.metrics_acceptor, slot, back_off);
        if (!accepted) co_return;
        if (!make_metrics_room(server)) continue;
        ++server.metrics_connections;
        auto* connection = new Connection<tcp::socket>(slot, std::move(accepted->first), accepted->second, false);
        asio::co_spawn(slot.context, serve_metrics(server, connection), asio::detached);
    }
}

Result<asio::ssl::context> tls_context(const TlsFiles& files) {
    // No configuration file: OPENSSL_CONF must not change what the service accepts.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    ErrorCode error;
    context.use_certificate_chain_file(files.certificate_chain, error);
    if (!error) context.use_private_key_file(files.private_key, asio::ssl::context::pem, error);
    if (error) {
        return fail(fmt::format("Failed to load the TLS certificate {} or its key {}", files.certificate_chain, files.private_key),
                    Error(error.message()));
    }
    return context;
}

Result<TrustedProxies> trusted_proxies(const std::vector<std::string>& texts) {
    std::vector<AddressBlock> blocks;
    for (const std::string& text : texts) {
        auto block = parse_address_block(text);
        if (!block) return propagate(block);
        blocks.push_back(*block);
    }
    return TrustedProxies(std::move(blocks));
}

// The share of the in-flight budget one client address may hold: as set, or half the budget; either
// way no less than the most one request holds (a largest create with the copies the store makes of
// it, or the answer to a view of the largest note), which must also fit the whole budget, or such a
// request could never be served.
Result<std::size_t> in_flight_share(const HttpLimits& limits, std::size_t create_copies) {
    const std::size_t largest_create = limits.max_body_bytes * std::max<std::size_t>(create_copies, 1) + kAnswerReserve;
    const std::size_t largest_view = NoteApi::view_answer_peak_bytes(limits.max_body_bytes) + kAnswerReserve;
    const std::size_t largest = std::max(largest_create, largest_view);
    const std::size_t share =
        limits.max_body_bytes_in_flight_per_address.value_or(std::max(largest, limits.max_body_bytes_in_flight / 2));
    const auto too_small = [&](std::string_view option, std::size_t bytes) {
        return fail(fmt::format("{} ({} bytes) must hold the most one request holds, {} bytes: a create of --max-body ({} "
                                "bytes) with the {} copies this store makes of it, or the answer to a view of a note that large",
                                option, bytes, largest, limits.max_body_bytes, create_copies));
    };
    if (share < largest) return too_small("--max-in-flight-per-address", share);
    if (limits.max_body_bytes_in_flight < largest) return too_small("--max-in-flight", limits.max_body_bytes_in_flight);
    return std::min(share, limits.max_body_bytes_in_flight);
}

void start_accepting(State& state) {
    asio::co_spawn(state.slots.front().context, accept_connections(state), asio::detached);
    if (state.metrics_acceptor.is_open()) asio::co_spawn(state.slots.front().context, accept_metrics_connections(state), asio::detached);
}

// Waits for stop(); yields when exchanges still unfinished are then abandoned.
SteadyClock::time_point wait_for_stop(State& state) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.stopping.load(); });
    return SteadyClock::now() + to_duration(state.limits.shutdown_timeout) + kExchangeGrace;
}

// What the shutdown ended before its natural end, for the operator.
struct ShutdownFigures {
    // Written on the I/O threads, read once they have stopped.
    std::atomic<std::size_t> idle_closed = 0;
    // Still open when the shutdown timeout ran out: their requests were cut short.
    std::size_t busy_cut = 0;
    // Still waiting for the database at the last bound: never answered.
    std::size_t abandoned = 0;
};

// Closes the listeners, and the connections between requests (or still sending a head); the others
// end after their answer. The slots' threads run on while connections remain.
void stop_accepting_and_close_idle(State& state, ShutdownFigures& cut) {
    asio::post(state.slots.front().context, [&state] {
        ErrorCode ignored;
        state.acceptor.close(ignored);
        state.metrics_acceptor.close(ignored);
    });
    for (IoSlot& slot : state.slots) {
        asio::post(slot.context, [&slot, &cut] {
            for (ConnectionHandle* handle : slot.connections) {
                ErrorCode ignored;
                if (!handle->serving && handle->socket->is_open()) {
                    handle->socket->close(ignored);
                    ++cut.idle_closed;
                }
            }
        });
        slot.work.reset();
    }
}

// Gives the connections with a request in progress the shutdown timeout to end; yields how many it
// did not give enough.
std::size_t wait_for_connections(State& state) {
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, to_duration(state.limits.shutdown_timeout), [&] { return state.connections.open() == 0; });
    return state.connections.open();
}

// Exchanges already started finish, so that what they stored is on disk: a view's may wait for the
// store's writer, which may still offload it to the database threads, so these stop only after.
// Those still waiting for a database that does not answer at `abandon_at` are abandoned: none has
// answered, so nothing acknowledged is lost. Yields how many were abandoned.
std::size_t finish_exchanges(State& state, SteadyClock::time_point abandon_at) {
    std::unique_lock lock(state.mutex);
    const bool finished = state.changed.wait_until(lock, abandon_at, [&] { return state.exchanges == 0; });
    lock.unlock();
    if (!finished) return state.exchanges.load();
    state.database.join();
    return 0;
}

void log_shutdown(const LogSink& log, const ShutdownFigures& cut) {
    const std::string message =
        cut.abandoned > 0
            ? fmt::format("stopped; {} requests still waiting for the database are abandoned unanswered", cut.abandoned)
            : std::string("stopped");
    const LogField fields[] = {{"idle_connections_closed", static_cast<std::int64_t>(cut.idle_closed.load())},
                               {"busy_connections_cut", static_cast<std::int64_t>(cut.busy_cut)},
                               {"requests_abandoned", static_cast<std::int64_t>(cut.abandoned)}};
    log({cut.busy_cut > 0 || cut.abandoned > 0 ? LogLevel::Warning : LogLevel::Info, "stop", message, fields});
}

// Binds and listens on the first of `address`'s resolved endpoints that allows it.
Result<void> open_listener(tcp::acceptor& acceptor, const ListenAddress& address) {
    const bool bracketed = address.host.find(':') != std::string::npos;
    const std::string failure = bracketed ? fmt::format("Failed to listen on [{}]:{}", address.host, address.port)
                                          : fmt::format("Failed to listen on {}:{}", address.host, address.port);
    ErrorCode error;
    tcp::resolver resolver(acceptor.get_executor());
    const auto endpoints = resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, error);
    if (error) return fail(failure, Error(error.message()));
    for (const auto& entry : endpoints) {
        ErrorCode attempt;
        acceptor.open(entry.endpoint().protocol(), attempt);
        // SO_REUSEADDR lets a restarted service bind at once; SO_REUSEPORT would let a second service
        // on the same port silently take half of the connections, so it stays off.
        if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
        if (!attempt) acceptor.bind(entry.endpoint(), attempt);
        // The system caps the backlog at its own maximum (net.core.somaxconn).
        if (!attempt) acceptor.listen(std::numeric_limits<int>::max(), attempt);
        if (!attempt) break;
        error = attempt;
        acceptor.close(attempt);
    }
    if (!acceptor.is_open()) return fail(failure, Error(error ? error.message() : "no address to bind"));
    return {};
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::bind(NoteApi& api, const HttpLimits& limits, LogSink log,
                                                     const ListenAddress& address, const std::optional<TlsFiles>& tls,
                                                     const std::optional<ListenAddress>& metrics_address) {
    auto proxies = trusted_proxies(limits.trusted_proxies);
    if (!proxies) return propagate(proxies);
    auto share = in_flight_share(limits, api.create_body_copies());
    if (!share) return propagate(share);
    auto state = std::make_unique<State>(api, limits, std::move(log), std::move(*proxies), *share);
    if (tls) {
        auto context = tls_context(*tls);
        if (!context) return propagate(context);
        state->tls_files = tls;
        state->tls = std::make_shared<asio::ssl::context>(std::move(*context));
        if (limits.hsts_max_age > 0) state->strict_transport = fmt::format("max-age={}", limits.hsts_max_age);
    }

    if (auto listening = open_listener(state->acceptor, address); !listening) return propagate(listening);
    state->port = state->acceptor.local_endpoint().port();
    if (metrics_address) {
        if (auto listening = open_listener(state->metrics_acceptor, *metrics_address); !listening) {
            return fail("Failed to open the metrics listener", std::move(listening.error()));
        }
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() = default;

int HttpServer::port() const { return state_->port; }

void HttpServer::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
}

bool HttpServer::serves_tls() const { return state_->tls_files.has_value(); }

Result<void> HttpServer::reload_tls() {
    if (!state_->tls_files) return fail("The service speaks plain HTTP: there is no TLS certificate to reload");
    auto context = tls_context(*state_->tls_files);
    if (!context) return propagate(context);
    state_->tls = std::make_shared<asio::ssl::context>(std::move(*context));
    return {};
}

std::optional<int> HttpServer::metrics_port() const {
    ErrorCode error;
    const auto endpoint = state_->metrics_acceptor.local_endpoint(error);
    if (error) return std::nullopt;
    return endpoint.port();
}

ServiceMetrics& HttpServer::metrics() { return state_->metrics; }

HttpFigures HttpServer::figures() const {
    return {state_->connections.open(), state_->budget.held(), state_->budget.peak()};
}

bool HttpServer::run() {
    State& state = *state_;
    start_accepting(state);
    std::vector<std::jthread> threads;
    for (IoSlot& slot : state.slots) threads.emplace_back([&slot] { slot.context.run(); });
    const auto abandon_at = wait_for_stop(state);
    ShutdownFigures cut;
    stop_accepting_and_close_idle(state, cut);
    cut.busy_cut = wait_for_connections(state);
    for (IoSlot& slot : state.slots) slot.context.stop();
    threads.clear();
    cut.abandoned = finish_exchanges(state, abandon_at);
    log_shutdown(state.log, cut);
    return cut.abandoned == 0;
}

}  // namespace quillbox::server
