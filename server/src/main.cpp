// The entry of the reference note service: reads the command line, opens the database, binds the
// address, announces the base URL on the first line of standard output and serves until SIGINT,
// SIGTERM or SIGQUIT; SIGHUP reloads the TLS certificate.

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
#include "option_sources.hpp"

namespace {

using namespace quillbox;
using namespace quillbox::server;

constexpr int kFailed = 1;
constexpr int kUsageError = 2;
// Allocations from this size up get their own mappings, which go back to the system when freed:
// without a fixed threshold glibc raises it after the first large body is freed, and keeps the next
// ones on its heap.
constexpr int kMmapThreshold = 128 * 1024;
// What a sweep of the periodic purge in progress at shutdown gets to finish, after the requests.
constexpr std::chrono::seconds kPurgeStopGrace{2};

struct Options {
    std::string listen = "127.0.0.1:8080";
    // Empty: no metrics listener.
    std::string metrics_listen;
    std::string database = "./quillbox.db";
    std::size_t database_connections = 4;
    Seconds database_timeout = postgres::default_timeout;
    std::int64_t report_retention_days = default_report_retention_days;
    ApiLimits api_limits;
    std::string tls_certificate;
    std::string tls_key;
    HttpLimits limits;
    LogFormat log_format = LogFormat::Text;
};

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

int serve(const Options& options) {
    // Before any thread starts, so that every thread inherits the mask and only SignalThread takes them.
    // Admin commands keep the signals' default actions: Ctrl-C ends them.
    const sigset_t signals = handled_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The option's check already parsed it.
    const ListenAddress address = *parse_listen_address(options.listen);
    const LogSink log = standard_error_log(options.log_format);
    auto store = open_note_store(StoreSettings{.database = options.database,
                                               .connections = options.database_connections,
                                               .log = [log](std::string_view line) { log.error("database", line); },
                                               .timeout = std::chrono::ceil<postgres::Timeout>(options.database_timeout)});
    if (!store) {
        return report(Error(fmt::format("Failed to open the database {}", database_for_messages(options.database)), store.error()));
    }

    ApiLimits api_limits = options.api_limits;
    api_limits.max_body_bytes = static_cast<std::int64_t>(options.limits.max_body_bytes);
    NoteApi api(**store, system_clock_seconds, crypto::system_random_bytes, api_limits);
    std::optional<TlsFiles> tls;
    if (!options.tls_certificate.empty()) tls = TlsFiles{options.tls_certificate, options.tls_key};
    std::optional<ListenAddress> metrics_address;
    if (!options.metrics_listen.empty()) metrics_address = *parse_listen_address(options.metrics_listen);
    auto server = HttpServer::bind(api, options.limits, log, address, tls, metrics_address);
    if (!server) return report(server.error());
    const std::string url = base_url(tls.has_value(), address.host, (*server)->port());
    log_start(log, options, url);
    FiguresSink figures;
    PurgedSink purged;
    if (const auto metrics_port = (*server)->metrics_port()) {
        log.info("start", fmt::format("metrics on {}/metrics", base_url(false, metrics_address->host, *metrics_port)));
        ServiceMetrics& metrics = (*server)->metrics();
        metrics.set_version(QUILLBOX_VERSION);
        figures = [&metrics](const StoredFigures& stored) { metrics.set_stored(stored.notes, stored.bytes); };
        purged = [&metrics](std::chrono::system_clock::time_point at) { metrics.set_last_purge(at); };
    }

    std::printf("%s\n", url.c_str());
    std::fflush(stdout);

    PeriodicPurge purge(api, default_purge_interval, log, options.report_retention_days, std::move(figures), std::move(purged));
    SignalThread signal_thread(**server, options, log);
    if (!(*server)->run() || !purge.stop_by(std::chrono::steady_clock::now() + kPurgeStopGrace)) {
        // Abandoned requests, or a sweep, still wait for the database on threads that use the server and
        // the store: the process ends without taking either down under them.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}

// A count or size that must be at least 1. CLI11's own range check would print the type's maximum.
CLI::Validator at_least_one(const std::string& what) {
    return CLI::Validator(
        [what](const std::string& text) {
            return text.find_first_not_of("0123456789") == std::string::npos && text.find_first_not_of('0') != std::string::npos
                       ? std::string()
                       : fmt::format("{} must be a whole number of at least 1, not {}", what, text);
        },
        "POSITIVE");
}

// A number above 0, fractions allowed.
CLI::Validator above_zero(const std::string& what) {
    return CLI::Validator(
        [what](const std::string& text) {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool valid = error == std::errc() && end == text.data() + text.size() && value > 0 && std::isfinite(value);
            return valid ? std::string() : fmt::format("{} must be a number above 0, not {}", what, text);
        },
        "POSITIVE");
}

// A duration option in seconds, fractions allowed, so that tests can wait a fraction of one.
CLI::Option* add_seconds(CLI::App& app, const std::string& name, Seconds& value, const std::string& description) {
    return app
        .add_option_function<double>(
            name, [&value](double seconds) { value = Seconds(seconds); }, description)
        ->default_str(fmt::format("{}", value.count()))
        ->check(above_zero(name));
}

CLI::Option* add_rate(CLI::App& app, const std::string& name, RateLimit& rate, const std::string& what) {
    return app.add_option(name, rate.per_minute, fmt::format("{} per minute and address (also the burst allowed)", what))
        ->capture_default_str()
        ->check(above_zero(name));
}

void add_limit_options(CLI::App& app, HttpLimits& limits) {
    app.add_option("--max-body", limits.max_body_bytes, "Largest request body accepted, in bytes")
        ->capture_default_str()
        ->check(at_least_one("--max-body"));
    app.add_option("--max-head", limits.max_head_bytes,
                   "Largest request line plus header fields, in bytes; chunk extensions and trailers count too")
        ->capture_default_str()
        ->check(at_least_one("--max-head"));
    add_seconds(app, "--head-timeout", limits.head_timeout, "Seconds a request's line and headers may take, in all");
    add_seconds(app, "--transfer-timeout", limits.transfer_timeout,
                "Seconds a body or an answer may fall behind --min-transfer-rate (and may stall) before it is cut");
    app.add_option("--min-transfer-rate", limits.min_transfer_rate,
                   "Slowest rate a body or an answer may move at, in bytes per second, judged on the bytes that move")
        ->capture_default_str()
        ->check(at_least_one("--min-transfer-rate"));
    add_seconds(app, "--idle-timeout", limits.idle_timeout, "Seconds a kept-alive connection may wait for its next request");
    add_seconds(app, "--shutdown-timeout", limits.shutdown_timeout,
                "Seconds requests in progress get to finish after SIGTERM or SIGINT");
    app.add_option("--max-connections", limits.max_connections, "Open connections at once, in all")
        ->capture_default_str()
        ->check(at_least_one("--max-connections"));
    app.add_option("--max-connections-per-address", limits.max_connections_per_address,
                   "Open connections at once from one address (IPv6: one /64)")
        ->capture_default_str()
        ->check(at_least_one("--max-connections-per-address"));
    app.add_option("--max-in-flight", limits.max_body_bytes_in_flight,
                   "Request and answer body bytes held at once by all connections, counted as they arrive; beyond it "
                   "requests get 503; peak memory stays within it plus a fixed base")
        ->capture_default_str()
        ->check(at_least_one("--max-in-flight"));
    app.add_option("--max-in-flight-per-address", limits.max_body_bytes_in_flight_per_address,
                   "The share of --max-in-flight one client address (IPv6: one /64) may hold; by default half of it, "
                   "and never less than the most one request holds (a create, or a view, of --max-body bytes)")
        ->check(at_least_one("--max-in-flight-per-address"));
    add_rate(app, "--create-rate", limits.create_rate, "Notes created");
    add_rate(app, "--report-rate", limits.report_rate, "Abuse reports");
    add_rate(app, "--contact-rate", limits.contact_rate, "Contact messages");
    add_rate(app, "--miss-rate", limits.miss_rate, "Lookups answered 404 or 410");
    app.add_option("--rate-table-size", limits.rate_table_size, "Addresses the rate limits remember; the least recently seen go first")
        ->capture_default_str()
        ->check(at_least_one("--rate-table-size"));
    app.add_option("--trusted-proxy", limits.trusted_proxies,
                   "Reverse proxy (address or CIDR block, repeatable) whose X-Forwarded-For names the client")
        ->check([](const std::string& text) {
            auto block = parse_address_block(text);
            return block ? std::string() : block.error().message();
        });
    app.add_option("--io-threads", limits.io_threads, "Threads serving connections")
        ->capture_default_str()
        ->check(at_least_one("--io-threads"));
    app.add_option("--db-threads", limits.database_threads, "Threads running database work")
        ->capture_default_str()
        ->check(at_least_one("--db-threads"));
}

// How the service tells what it does: its log lines, and HSTS when it serves TLS itself.
void add_log_and_hsts_options(CLI::App& app, Options& options) {
    app.add_option_function<std::string>(
           "--log-format", [&options](const std::string& form) { options.log_format = form == "json" ? LogFormat::Json : LogFormat::Text; },
           "Form of the log lines on standard error: text (for people) or json (one object per line, for log shippers)")
        ->check(CLI::IsMember({"text", "json"}))
        ->type_name("text|json")
        ->default_str("text");
    app.add_flag("--log-client-address", options.limits.log_client_address,
                 "Name each request's client address in its log line (after a trusted proxy's X-Forwarded-For); off by "
                 "default, since it is personal data");
    app.add_option("--hsts-max-age", options.limits.hsts_max_age,
                   "With --tls-cert: the max-age, in seconds, of the Strict-Transport-Security field sent on every answer; "
                   "0 sends none")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{1'000'000'000}));
}

// A database URI that carries a password; no other option holds a secret.
bool holds_password(std::string_view option, std::string_view value) {
    return option == "db" && database_for_messages(std::string(value)) != value;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up must cost its connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    // No configuration file: OPENSSL_CONF must not change what the service accepts.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

    Options options;
    CLI::App app{"The reference note service for quillbox: stores sealed notes, enforces their expiry and view "
                 "limits, and takes abuse reports and contact messages.",
                 "quillbox-server"};
    app.footer(
        "Once listening, the service prints its base URL (for example http://127.0.0.1:8080) as the first line "
        "of standard output, so that --listen 127.0.0.1:0 gives scripts a free port. It logs one line per "
        "request on standard error, its figures on SIGUSR1, reloads its TLS certificate and key on SIGHUP, and "
        "stops on SIGINT, SIGTERM or SIGQUIT. Limits count per "
        "process.\n\nEvery option can also be set by the environment variable QUILLBOX_SERVER_ and its name in capitals "
        "with underscores (--max-body: QUILLBOX_SERVER_MAX_BODY; repeated values separated by commas), or by a line "
        "`name = value` in the --config file. The command line comes first, then the environment, then the file.");
    app.set_version_flag("-V,--version", "quillbox-server " QUILLBOX_VERSION);
    const auto listen_address_check = [](const std::string& text) {
        auto address = parse_listen_address(text);
        return address ? std::string() : address.error().message();
    };
    app.add_option("--listen", options.listen, "Address to listen on, HOST:PORT or [IPV6]:PORT; port 0 picks a free one")
        ->capture_default_str()
        ->check(listen_address_check);
    app.add_option("--metrics-listen", options.metrics_listen,
                   "Address (as --listen) of a separate plain-HTTP listener serving only GET /metrics, Prometheus "
                   "text; keep it off the public network (default: none)")
        ->check(listen_address_check);
    app.add_option("--db", options.database,
                   "SQLite database file, created if missing (with its missing parent directories), or a "
                   "postgresql:// URI of a PostgreSQL database that several instances may share")
        ->capture_default_str();
    add_limit_options(app, options.limits);
    app.add_option("--db-connections", options.database_connections,
                   "Connections to a PostgreSQL database this instance holds open")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    add_seconds(app, "--db-timeout", options.database_timeout,
                "Seconds a PostgreSQL request may take, waiting for a free connection included; past it the request gets "
                "503 and a connection that did not answer is dropped");
    app.add_option("--report-retention", options.report_retention_days,
                   "Days abuse reports (which may hold note passwords) and contact messages are kept")
        ->capture_default_str()
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{36'500}));
    app.add_option_function<std::int64_t>(
           "--max-storage", [&options](std::int64_t bytes) { options.api_limits.max_storage_bytes = bytes; },
           "Bytes the database may hold in notes, reports and contact messages; beyond, writes get 507 (default: no quota)")
        ->check(CLI::PositiveNumber);
    // Unusable TLS files are found when they are loaded, and end the start like any other unusable resource.
    auto* certificate = app.add_option("--tls-cert", options.tls_certificate, "PEM certificate (chain) to serve HTTPS with");
    auto* key = app.add_option("--tls-key", options.tls_key, "PEM private key of the certificate");
    certificate->needs(key);
    key->needs(certificate);
    add_log_and_hsts_options(app, options);
    AdminCommands admin(app, options.database, options.database_connections);

    // Read by parse_with_sources before the other options are parsed.
    std::string config_file;
    app.add_option("--config", config_file, "Configuration file of `name = value` lines, one per option (long names)");

    try {
        const auto file_with_secrets = parse_with_sources(app, std::vector<std::string>(argv + 1, argv + argc),
                                                          OptionSources{"QUILLBOX_SERVER_", process_environment(), "config", holds_password});
        if (file_with_secrets) {
            if (const auto warning = exposure_warning(*file_with_secrets)) std::fprintf(stderr, "%s\n", warning->c_str());
        }
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kUsageError;
    }
    if (admin.chosen()) {
        auto done = admin.run();
        return done ? 0 : report(done.error());
    }
    return serve(options);
}
