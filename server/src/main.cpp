// The entry of the reference note service: reads the command line, opens the database, binds the
// address, announces the base URL on the first line of standard output and serves until SIGINT,
// SIGTERM or SIGQUIT; SIGHUP reloads the TLS certificate.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admin_commands.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "http_limits.hpp"
#include "http_server.hpp"
#include "listen_address.hpp"
#include "log.hpp"
#include "note_api.hpp"
#include "periodic_purge.hpp"
#include "open_note_store.hpp"
#include "service_manager.hpp"
#include "service_options.hpp"

namespace {

using namespace quillbox;
using namespace quillbox::server;

constexpr int kFailed = 1;
// Allocations from this size up get their own mappings, which go back to the system when freed:
// without a fixed threshold glibc raises it after the first large body is freed, and keeps the next
// ones on its heap.
constexpr int kMmapThreshold = 128 * 1024;
// What a sweep of the periodic purge in progress at shutdown gets to finish, after the requests.
constexpr std::chrono::seconds kPurgeStopGrace{2};

// What the whole process keeps to, set before anything else runs.
void prepare_process() {
    // A client that hangs up must cost its connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // No configuration file: OPENSSL_CONF must not change what the service accepts.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

int report(const Error& error) {
    const std::string text = format_error_report(error);
    std::fprintf(stderr, "%s\n", text.c_str());
    return kFailed;
}

sigset_t handled_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Its default would dump core; a service's operator sends it to stop the service, as SIGTERM does.
    sigaddset(&signals, SIGQUIT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

// Loads the TLS pair again and says how that went: the old pair stays in use when the new one fails.
void reload_tls(HttpServer& server, const Options& options, const LogSink& log) {
    if (!server.serves_tls()) {
        log.warning("tls_reload", "SIGHUP: no TLS certificate is configured, nothing to reload");
        return;
    }
    auto reloaded = server.reload_tls();
    if (!reloaded) {
        log.error("tls_reload", fmt::format("SIGHUP: kept the TLS certificate in use: {}", describe(reloaded.error())));
        return;
    }
    log.info("tls_reload", fmt::format("SIGHUP: reloaded the TLS certificate {} and its key {}; new connections use them",
                                       options.tls_certificate, options.tls_key));
}

// Takes the handled signals on a thread of its own (they are blocked in every thread before any
// starts): SIGINT, SIGTERM and SIGQUIT stop the server, SIGHUP reloads the TLS pair, SIGUSR1 logs its
// figures. Each is logged, so that a stop always says why.
class SignalThread {
public:
    SignalThread(HttpServer& server, const Options& options, LogSink log)
        : thread_([this, &server, &options, log = std::move(log)] {
              const sigset_t signals = handled_signals();
              while (true) {
                  int signal = 0;
                  sigwait(&signals, &signal);
                  if (done_) return;
                  if (signal == SIGUSR1) {
                      const HttpFigures figures = server.figures();
                      log.info("figures", fmt::format("figures: open_connections={} body_bytes_held={} peak_body_bytes_held={}",
                                                      figures.open_connections, figures.body_bytes_held, figures.peak_body_bytes_held));
                  } else if (signal == SIGHUP) {
                      reload_tls(server, options, log);
                  } else {
                      log.info("stopping", fmt::format("SIG{}: stopping", sigabbrev_np(signal)));
                      tell_service_manager(service_stopping, log);
                      server.stop();
                  }
              }
          }) {}

    // Called once the server no longer serves; wakes the thread if no signal came.
    ~SignalThread() {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

private:
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// The engine --db names, ready for requests.
Result<std::unique_ptr<NoteStore>> open_store(const Options& options, const LogSink& log) {
    // Bringing a large database's schema up to date may outlast the manager's start timeout; the store
    // bounds its own waits (SQLite's busy timeout, --db-timeout).
    const StartTimeoutExtension extending_start(log);
    auto store = open_note_store(StoreSettings{.database = options.database,
                                               .connections = options.database_connections,
                                               .log = [log](std::string_view line) { log.error("database", line); },
                                               .timeout = std::chrono::ceil<postgres::Timeout>(options.database_timeout)});
    if (!store) {
        return std::unexpected(
            Error(fmt::format("Failed to open the database {}", database_for_messages(options.database)), store.error()));
    }
    return store;
}

// The exchanges' limits, with the largest body the HTTP layer lets through.
ApiLimits api_limits_of(const Options& options) {
    ApiLimits api_limits = options.api_limits;
    api_limits.max_body_bytes = static_cast<std::int64_t>(options.limits.max_body_bytes);
    return api_limits;
}

// The options' checks already parsed both addresses.
ListenAddress listen_address_of(const Options& options) { return *parse_listen_address(options.listen); }

std::optional<ListenAddress> metrics_address_of(const Options& options) {
    if (options.metrics_listen.empty()) return std::nullopt;
    return *parse_listen_address(options.metrics_listen);
}

Result<std::unique_ptr<HttpServer>> bind_server(NoteApi& api, const Options& options, const LogSink& log) {
    std::optional<TlsFiles> tls;
    if (!options.tls_certificate.empty()) tls = TlsFiles{options.tls_certificate, options.tls_key};
    return HttpServer::bind(api, options.limits, log, listen_address_of(options), tls, metrics_address_of(options));
}

// What the purge reports go to: the metrics listener, when there is one, whose address is logged.
struct PurgeSinks {
    FiguresSink figures;
    PurgedSink purged;
};

PurgeSinks publish_figures(HttpServer& server, const Options& options, const LogSink& log) {
    const auto metrics_port = server.metrics_port();
    if (!metrics_port) return {};
    log.info("start", fmt::format("metrics on {}/metrics", base_url(false, metrics_address_of(options)->host, *metrics_port)));
    ServiceMetrics& metrics = server.metrics();
    metrics.set_version(QUILLBOX_VERSION);
    return {[&metrics](const StoredFigures& stored) { metrics.set_stored(stored.notes, stored.bytes); },
            [&metrics](std::chrono::system_clock::time_point at) { metrics.set_last_purge(at); }};
}

// What an operator checks first in a log: which build serves where, on which store, within which
// limits. The database as messages name it: never a password.
void log_start(const LogSink& log, const Options& options, const std::string& url) {
    const HttpLimits& limits = options.limits;
    const std::string database = database_for_messages(options.database);
    const LogField fields[] = {
        {"version", QUILLBOX_VERSION},
        {"listen", url},
        {"store", names_sqlite_file(options.database) ? "sqlite" : "postgresql"},
        {"database", database},
        {"max_body", static_cast<std::int64_t>(limits.max_body_bytes)},
        {"max_head", static_cast<std::int64_t>(limits.max_head_bytes)},
        {"max_connections", static_cast<std::int64_t>(limits.max_connections)},
        {"max_connections_per_address", static_cast<std::int64_t>(limits.max_connections_per_address)},
        {"max_in_flight", static_cast<std::int64_t>(limits.max_body_bytes_in_flight)},
        {"create_rate", limits.create_rate.per_minute},
        {"report_rate", limits.report_rate.per_minute},
        {"contact_rate", limits.contact_rate.per_minute},
        {"miss_rate", limits.miss_rate.per_minute},
    };
    log({LogLevel::Info, "start", fmt::format("quillbox-server {} listening on {}", QUILLBOX_VERSION, url), fields});
}

// The base URL, on the first line of standard output, for whoever started the service, and in the start
// line. The URL names the loopback address for a wildcard: the log says what was really bound.
void announce_base_url(HttpServer& server, const Options& options, const LogSink& log) {
    const ListenAddress address = listen_address_of(options);
    const std::string url = base_url(!options.tls_certificate.empty(), address.host, server.port());
    log_start(log, options, url);
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    if (is_wildcard_host(address.host)) {
        log.info("start", fmt::format("listening on {}, every local address", host_and_port(address.host, server.port())));
    }
}

int serve(const Options& options) {
    // Before any thread starts, so that every thread inherits the mask and only SignalThread takes them.
    // Admin commands keep the signals' default actions: Ctrl-C ends them.
    const sigset_t signals = handled_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const LogSink log = standard_error_log(options.log_format);
    auto store = open_store(options, log);
    if (!store) return report(store.error());
    NoteApi api(**store, system_clock_seconds, crypto::system_random_bytes, api_limits_of(options));
    auto server = bind_server(api, options, log);
    if (!server) return report(server.error());
    PurgeSinks sinks = publish_figures(**server, options, log);
    announce_base_url(**server, options, log);
    tell_service_manager(service_ready, log);

    PeriodicPurge purge(api, default_purge_interval, log, options.report_retention_days, std::move(sinks.figures),
                        std::move(sinks.purged));
    SignalThread signal_thread(**server, options, log);
    if (!(*server)->run() || !purge.stop_by(std::chrono::steady_clock::now() + kPurgeStopGrace)) {
        // Abandoned requests, or a sweep, still wait for the database on threads that use the server and
        // the store: the process ends without taking either down under them.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    Options options;
    CLI::App app;
    add_service_options(app, options);
    AdminCommands admin(app, options.database, options.database_connections);
    if (const auto parse_exit = parse_service_options(app, argc, argv)) return *parse_exit;
    if (admin.chosen()) {
        auto done = admin.run();
        return done ? 0 : report(done.error());
    }
    return serve(options);
}
