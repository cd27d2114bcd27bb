#pragma once

// `quillbox-server admin ...`: the moderators' commands, run on the service's own database (either
// backend) while the service runs or not. They list open abuse reports and contact messages, show and
// resolve a report, take a note down, and list the audit trail; every action is audited with who took
// it. They never change the schema, which running instances of an older release still use, except
// `admin migrate`, which upgrades it as a starting service would.

#include <cstddef>
#include <memory>
#include <string>

#include "error.hpp"

namespace CLI {
class App;
}

namespace quillbox::server {

class AdminCommands {
public:
    // Adds `admin` and its subcommands to `app`. `service_database` and `service_connections` are the
    // service's own --db and --db-connections (given before `admin`, or from their defaults): the
    // commands use them unless --db or --db-connections follows `admin` or its subcommand. Both
    // references must outlive the parsing and `run`.
    AdminCommands(CLI::App& app, const std::string& service_database, const std::size_t& service_connections);
    AdminCommands(const AdminCommands&) = delete;
    AdminCommands& operator=(const AdminCommands&) = delete;
    ~AdminCommands();

    // Whether the parsed command line is an admin command.
    bool chosen() const;
    // Runs the parsed admin command, printing its results on standard output.
    Result<void> run();

private:
    struct Grammar;
    std::unique_ptr<Grammar> grammar_;
};

}  // namespace quillbox::server
