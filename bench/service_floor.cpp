// The floors the service's HTTP figures are held against: a minimal Beast server with the service's
// number of I/O threads, one of three kinds by its first argument.
//
//   sqlite     the per-request SQLite work of the service and nothing else: a view claims its view with
//              one UPDATE … RETURNING, a create stores its body with one INSERT, each in a transaction
//              of its own committed with a full sync; all of it on one database thread, never on the
//              I/O threads
//   static     every request gets the same small answer
//   read-only  every request's body is read whole and dropped; the answer is fixed
//
// Usage: quillbox_service_floor MODE [DATABASE]
// Listens on a free port of 127.0.0.1 and prints its base URL as the first line of standard output
// (as the service does), then serves until killed. Routes in the sqlite mode: POST /api/v1/notes
// answers 201 {"id": ...}; GET /api/v1/notes/ID answers 200 with the stored body, or 404.

#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_limits.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Mode { Sqlite, Static, ReadOnly };

constexpr std::string_view kNotesPath = "/api/v1/notes";

struct Answer {
    http::status status = http::status::ok;
    std::string body;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "quillbox_service_floor: %s\n", message.c_str());
    std::exit(1);
}

// One connection, used by the database thread alone, with the service's durability settings.
class Database {
public:
    explicit Database(const std::string& path) {
        if (sqlite3_open(path.c_str(), &connection_) != SQLITE_OK) die("cannot open " + path);
        execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                "CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, body BLOB NOT NULL,"
                " view_count INTEGER NOT NULL DEFAULT 0, max_views INTEGER) WITHOUT ROWID;");
        insert_ = prepare("INSERT INTO notes (id, body) VALUES (?1, ?2)");
        claim_ = prepare("UPDATE notes SET view_count = view_count + 1"
                         " WHERE id = ?1 AND (max_views IS NULL OR view_count < max_views) RETURNING body, view_count");
    }
    ~Database() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(claim_);
        sqlite3_close(connection_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Answer create(const std::string& body) {
        const std::string id = random_id();
        sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_blob64(insert_, 2, body.data(), body.size(), SQLITE_STATIC);
        const int status = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        if (status != SQLITE_DONE) return {http::status::internal_server_error, "{}"};
        return {http::status::created, "{\"id\":\"" + id + "\"}"};
    }

    // The statement is its own transaction: its commit syncs the WAL before the answer.
    Answer claim_view(std::string_view id) {
        sqlite3_bind_text(claim_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        Answer answer{http::status::not_found, "{}"};
        if (sqlite3_step(claim_) == SQLITE_ROW) {
            const auto* body = static_cast<const char*>(sqlite3_column_blob(claim_, 0));
            answer = {http::status::ok, "{\"note\":" + std::string(body, static_cast<std::size_t>(sqlite3_column_bytes(claim_, 0))) +
                                            ",\"view_count\":" + std::to_string(sqlite3_column_int64(claim_, 1)) + "}"};
            while (sqlite3_step(claim_) == SQLITE_ROW) {
            }
        }
        sqlite3_reset(claim_);
        sqlite3_clear_bindings(claim_);
        return answer;
    }

private:
    void execute(const char* sql) {
        if (sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(connection_));
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(connection_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            die(sqlite3_errmsg(connection_));
        }
        return statement;
    }
    std::string random_id() {
        static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::uniform_int_distribution<int> pick(0, 61);
        std::string id(22, '0');
        for (char& letter : id) letter = kAlphabet[pick(random_)];
        return id;
    }

    sqlite3* connection_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* claim_ = nullptr;
    std::mt19937_64 random_{std::random_device{}()};
};

struct Server {
    Mode mode;
    std::unique_ptr<Database> database;
    std::deque<asio::io_context> io;
    asio::io_context database_thread{1};
    std::atomic<std::size_t> next = 0;
};

using Request = http::request<http::string_body>;

// Runs on the database thread.
asio::awaitable<Answer> database_work(Database& database, const Request& request) {
    const std::string_view target(request.target().data(), request.target().size());
    if (request.method() == http::verb::post && target == kNotesPath) co_return database.create(request.body());
    if (request.method() == http::verb::get && target.starts_with(kNotesPath) && target.size() > kNotesPath.size() + 1 &&
        target[kNotesPath.size()] == '/') {
        co_return database.claim_view(target.substr(kNotesPath.size() + 1));
    }
    co_return Answer{http::status::not_found, "{}"};
}

asio::awaitable<void> serve(Server& server, tcp::socket* accepted) {
    const std::unique_ptr<tcp::socket> socket(accepted);
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(quillbox::server::default_max_body_bytes);
        const auto [error, count] = co_await http::async_read(*socket, buffer, parser, kTuple);
        if (error) break;
        Request& request = parser.get();
        Answer answer;
        switch (server.mode) {
            case Mode::Sqlite:
                answer = co_await asio::co_spawn(server.database_thread, database_work(*server.database, request), asio::use_awaitable);
                break;
            case Mode::Static:
                answer = {http::status::ok, "{\"view_count\":1}"};
                break;
            case Mode::ReadOnly:
                answer = {http::status::created, "{\"id\":\"0000000000000000000000\"}"};
                break;
        }
        std::string().swap(request.body());
        http::response<http::string_body> response{answer.status, request.version()};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(request.keep_alive());
        response.body() = std::move(answer.body);
        response.prepare_payload();
        const auto [write_error, written] = co_await http::async_write(*socket, response, kTuple);
        if (write_error || !response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(Server& server, tcp::acceptor& acceptor) {
    while (true) {
        asio::io_context& context = server.io[server.next++ % server.io.size()];
        auto [error, socket] = co_await acceptor.async_accept(context, kTuple);
        if (error) continue;
        socket.set_option(tcp::no_delay(true), error);
        asio::co_spawn(context, serve(server, new tcp::socket(std::move(socket))), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view mode_name = argc > 1 ? argv[1] : "";
    Server server;
    if (mode_name == "sqlite" && argc > 2) {
        server.mode = Mode::Sqlite;
        server.database = std::make_unique<Database>(argv[2]);
    } else if (mode_name == "static") {
        server.mode = Mode::Static;
    } else if (mode_name == "read-only") {
        server.mode = Mode::ReadOnly;
    } else {
        die("usage: quillbox_service_floor sqlite DATABASE | static | read-only");
    }

    const unsigned io_threads = quillbox::server::HttpLimits{}.io_threads;
    for (unsigned index = 0; index < io_threads; ++index) server.io.emplace_back(1);
    tcp::acceptor acceptor(server.io.front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(std::numeric_limits<int>::max());
    std::printf("http://127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    asio::co_spawn(server.io.front(), accept(server, acceptor), asio::detached);
    // Serves until killed: every context keeps running with no work queued.
    std::vector<std::jthread> threads;
    threads.emplace_back([&server] {
        auto idle = asio::make_work_guard(server.database_thread);
        server.database_thread.run();
    });
    for (auto& context : server.io) {
        threads.emplace_back([&context] {
            auto idle = asio::make_work_guard(context);
            context.run();
        });
    }
    for (auto& thread : threads) thread.join();
}
