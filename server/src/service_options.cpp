#include "service_options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "client_address.hpp"
#include "listen_address.hpp"
#include "option_sources.hpp"

namespace quillbox::server {
namespace {

constexpr int kUsageError = 2;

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

// How large a request may be.
void add_request_size_options(CLI::App& app, HttpLimits& limits) {
    app.add_option("--max-body", limits.max_body_bytes, "Largest request body accepted, in bytes")
        ->capture_default_str()
        ->check(at_least_one("--max-body"));
    app.add_option("--max-head", limits.max_head_bytes,
                   "Largest request line plus header fields, in bytes; chunk extensions and trailers count too")
        ->capture_default_str()
        ->check(at_least_one("--max-head"));
}

// How long a request, an answer and an idle connection may take.
void add_deadline_options(CLI::App& app, HttpLimits& limits) {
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
}

// How many connections, and how many body bytes, are held at once.
void add_connection_options(CLI::App& app, HttpLimits& limits) {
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
}

// How often one address may ask, and which proxies name the address.
void add_rate_options(CLI::App& app, HttpLimits& limits) {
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
}

void add_thread_options(CLI::App& app, HttpLimits& limits) {
    app.add_option("--io-threads", limits.io_threads, "Threads serving connections")
        ->capture_default_str()
        ->check(at_least_one("--io-threads"));
    app.add_option("--db-threads", limits.database_threads, "Threads running database work")
        ->capture_default_str()
        ->check(at_least_one("--db-threads"));
}

void add_limit_options(CLI::App& app, HttpLimits& limits) {
    add_request_size_options(app, limits);
    add_deadline_options(app, limits);
    add_connection_options(app, limits);
    add_rate_options(app, limits);
    add_thread_options(app, limits);
}

// A database URI that carries a password; no other option holds a secret.
bool holds_password(std::string_view option, std::string_view value) {
    return option == "db" && database_for_messages(std::string(value)) != value;
}

// The program's name, what it does and its version.
void describe_service(CLI::App& app) {
    app.name("quillbox-server");
    app.description("The reference note service for quillbox: stores sealed notes, enforces their expiry and view "
                    "limits, and takes abuse reports and contact messages.");
    app.footer(
        "Once listening, the service prints its base URL (for example http://127.0.0.1:8080) as the first line "
        "of standard output, so that --listen 127.0.0.1:0 gives scripts a free port. It logs one line per "
        "request on standard error, its figures on SIGUSR1, reloads its TLS certificate and key on SIGHUP, and "
        "stops on SIGINT, SIGTERM or SIGQUIT. Limits count per "
        "process.\n\nEvery option can also be set by the environment variable QUILLBOX_SERVER_ and its name in capitals "
        "with underscores (--max-body: QUILLBOX_SERVER_MAX_BODY; repeated values separated by commas), or by a line "
        "`name = value` in the --config file. The command line comes first, then the environment, then the file.");
    app.set_version_flag("-V,--version", "quillbox-server " QUILLBOX_VERSION);
}

// Where the service listens, and where it keeps its notes.
void add_place_options(CLI::App& app, Options& options) {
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
}

// How the service uses its database: connections, deadlines, retention and quota.
void add_database_options(CLI::App& app, Options& options) {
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
}

void add_tls_options(CLI::App& app, Options& options) {
    // Unusable TLS files are found when they are loaded, and end the start like any other unusable resource.
    auto* certificate = app.add_option("--tls-cert", options.tls_certificate, "PEM certificate (chain) to serve HTTPS with");
    auto* key = app.add_option("--tls-key", options.tls_key, "PEM private key of the certificate");
    certificate->needs(key);
    key->needs(certificate);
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

}  // namespace

void add_service_options(CLI::App& app, Options& options) {
    describe_service(app);
    add_place_options(app, options);
    add_limit_options(app, options.limits);
    add_database_options(app, options);
    add_tls_options(app, options);
    add_log_and_hsts_options(app, options);
    app.add_option("--config", options.config_file, "Configuration file of `name = value` lines, one per option (long names)");
}

std::optional<int> parse_service_options(CLI::App& app, int argc, char** argv) {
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
    return std::nullopt;
}

}  // namespace quillbox::server
