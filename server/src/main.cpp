// The entry of the reference note service: reads the command line, opens the database, binds the
// address, announces the base URL on the first line of standard output and serves until SIGINT or
// SIGTERM.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "crypto.hpp"
#include "error.hpp"
#include "http_service.hpp"
#include "listen_address.hpp"
#include "note_api.hpp"
#include "periodic_purge.hpp"
#include "sqlite_note_store.hpp"

namespace {

using namespace quillbox;
using namespace quillbox::server;

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

struct Options {
    std::string listen = "127.0.0.1:8080";
    std::string database = "./quillbox.db";
    std::size_t max_body_bytes = default_max_body_bytes;
    ApiLimits api_limits;
    std::string tls_certificate;
    std::string tls_key;
};

int report(const Error& error) {
    const std::string text = format_error_report(error);
    std::fprintf(stderr, "%s\n", text.c_str());
    return kFailed;
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Takes SIGINT and SIGTERM on a thread of its own (they must be blocked in every thread before any
// starts) and stops the server. The stop is repeated until serving has ended, so that a signal that
// arrives before the accept loop runs is not lost.
class StopOnSignal {
public:
    explicit StopOnSignal(httplib::Server& server)
        : thread_([this, &server] {
              const sigset_t signals = stop_signals();
              int signal = 0;
              sigwait(&signals, &signal);
              while (!serving_ended_) {
                  server.stop();
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}

    // Called once the server no longer serves; wakes the thread if no signal came.
    ~StopOnSignal() {
        serving_ended_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    std::atomic<bool> serving_ended_ = false;
    std::thread thread_;
};

std::unique_ptr<httplib::Server> make_server(const Options& options) {
    if (options.tls_certificate.empty()) return std::make_unique<httplib::Server>();
    return std::make_unique<httplib::SSLServer>(options.tls_certificate.c_str(), options.tls_key.c_str());
}

int serve(const Options& options) {
    // The option's check already parsed it.
    const ListenAddress address = *parse_listen_address(options.listen);
    auto store = open_sqlite_store(SqliteSettings{.path = options.database});
    if (!store) return report(Error(fmt::format("Failed to open the database {}", options.database), store.error()));

    auto server = make_server(options);
    if (!server->is_valid()) return report(Error(fmt::format("Failed to load the TLS certificate {} or its key {}", options.tls_certificate, options.tls_key)));
    NoteApi api(**store, system_clock_seconds, crypto::system_random_bytes, options.api_limits);
    const LogSink log = standard_error_log();
    install_service(*server, api, HttpSettings{.max_body_bytes = options.max_body_bytes, .log = log});

    const int port = address.port == 0 ? server->bind_to_any_port(address.host)
                                       : (server->bind_to_port(address.host, address.port) ? address.port : -1);
    if (port <= 0) return report(Error(fmt::format("Failed to listen on {}", options.listen)));
    std::printf("%s\n", base_url(!options.tls_certificate.empty(), address.host, port).c_str());
    std::fflush(stdout);

    PeriodicPurge purge(api, default_purge_interval, log);
    StopOnSignal stop_on_signal(*server);
    return server->listen_after_bind() ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up must cost its connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Options options;
    CLI::App app{"The reference note service for quillbox: stores sealed notes, enforces their expiry and view "
                 "limits, and takes abuse reports and contact messages.",
                 "quillbox-server"};
    app.footer(
        "Once listening, the service prints its base URL (for example http://127.0.0.1:8080) as the first line "
        "of standard output, so that --listen 127.0.0.1:0 gives scripts a free port. It logs one line per "
        "request on standard error and stops on SIGINT or SIGTERM.");
    app.set_version_flag("-V,--version", "quillbox-server " QUILLBOX_VERSION);
    app.add_option("--listen", options.listen, "Address to listen on, HOST:PORT or [IPV6]:PORT; port 0 picks a free one")
        ->capture_default_str()
        ->check([](const std::string& text) {
            auto address = parse_listen_address(text);
            return address ? std::string() : address.error().message();
        });
    app.add_option("--db", options.database, "SQLite database file, created if missing (with its missing parent directories)")
        ->capture_default_str();
    app.add_option("--max-body", options.max_body_bytes, "Largest request body accepted, in bytes")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option_function<std::int64_t>(
           "--max-storage", [&options](std::int64_t bytes) { options.api_limits.max_storage_bytes = bytes; },
           "Bytes the database may hold in notes, reports and contact messages; beyond, writes get 507 (default: no quota)")
        ->check(CLI::PositiveNumber);
    // Unusable TLS files are found when they are loaded, and end the start like any other unusable resource.
    auto* certificate = app.add_option("--tls-cert", options.tls_certificate, "PEM certificate (chain) to serve HTTPS with");
    auto* key = app.add_option("--tls-key", options.tls_key, "PEM private key of the certificate");
    certificate->needs(key);
    key->needs(certificate);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kUsageError;
    }
    return serve(options);
}
