#pragma once

// The service's command line: every option's name, default, help text and check, and its reading
// from the command line, the environment and a configuration file. The entry's own unit, since the
// options fill in the settings of every layer.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http_limits.hpp"
#include "log.hpp"
#include "note_api.hpp"
#include "open_note_store.hpp"
#include "periodic_purge.hpp"

namespace quillbox::server {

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
    // Read by parse_with_sources before the other options are parsed.
    std::string config_file;
};

// Names the program on `app` and adds the service's options, which fill in `options`; the admin
// subcommands are added apart.
void add_service_options(CLI::App& app, Options& options);

// Parses the process's arguments into `app`, beneath them the environment and the --config file, and
// warns on standard error when that file holds a secret that others may read. Yields the status to
// exit with when parsing ends the process (help, version, a usage error, reported on its way), and
// none when the service or an admin command is to run.
std::optional<int> parse_service_options(CLI::App& app, int argc, char** argv);

}  // namespace quillbox::server
