/*
 * Registers `admin` and its subcommands on a CLI11 app, binding every option into one Grammar
 * object, and after parsing runs whichever single subcommand was chosen. `run` settles the
 * database settings, letting admin's own --db and --db-connections override the service's only
 * when given, and fills in the actor from the login when --actor is absent. It then opens an
 * existing store, allowing schema changes only for migrate, and dispatches through Grammar::run.
 * Listings fetch one row past the limit to detect truncation and record an audit entry before
 * printing anything. They render through `aligned`, with every outside text passed through
 * `shown`.
 */
#include "admin_commands.hpp"

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "note_api.hpp"
#include "open_note_store.hpp"
#include "text.hpp"

namespace quillbox::server {
namespace {

// The --limit default for reports, contacts and audit alike, since all three bind the same `limit`
// field.
constexpr std::size_t kDefaultLimit = 100;
// A cell wider than this widens its column no further: one long reason must not push every other
// line far to the right.
constexpr std::size_t kWidestPaddedCell = 60;
// Stands for an absent optional field, and for an empty actor in the audit listing.
constexpr std::string_view kNone = "-";

// Actions that change nothing but show what reporters wrote (note passwords among it): audited too,
// so that the trail tells who could have read a note.
constexpr std::string_view kAuditListReports = "list-reports";
constexpr std::string_view kAuditShowReport = "show-report";
constexpr std::string_view kAuditListContacts = "list-contacts";
// Migrate is audited with the target "schema" after the open has already brought the schema up to
// date.
constexpr std::string_view kAuditMigrate = "migrate";
// A name longer than this is not a person's: it would only push the audit log's columns apart.
constexpr std::size_t kLongestActor = 64;

// Texts from reporters and writers of contact messages, made safe for the moderator's terminal and
// kept on one line: control characters, bidirectional overrides and line breaks are shown, not obeyed.
std::string shown(std::string_view outside) { return text::visible(outside, text::LineBreaks::Shown); }

std::string shown_or_none(const std::optional<std::string>& outside) {
    return outside ? shown(*outside) : std::string(kNone);
}

// ISO 8601 in UTC with a Z suffix; for example, 0 gives 1970-01-01T00:00:00Z.
std::string utc_time(std::int64_t unix_seconds) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(unix_seconds)));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each code point counts as
// one column; for example, "é" (C3 A9) counts 1.
std::size_t display_width(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char byte) { return (byte & 0xC0) != 0x80; }));
}

// Rows as columns two spaces apart, padded to the widest cell of each column (up to
// kWidestPaddedCell); the last column is not padded.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Widths grow to the longest row, so rows of different lengths each get a width for every
        // column they have.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t column = 0; column < row.size(); ++column) {
            // The cap applies only to the column's width; the cell itself is printed whole.
            widths[column] = std::max(widths[column], std::min(display_width(row[column]), kWidestPaddedCell));
        }
    }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            out += row[column];
            // The last cell gets neither padding nor a separator, so no line ends in spaces.
            if (column + 1 == row.size()) break;
            const std::size_t width = display_width(row[column]);
            // A cell narrower than its column is padded, then two spaces follow; with a width of
            // 5, "ab" is followed by 3+2 spaces. A cell wider than the cap gets no padding, only
            // the two spaces.
            out.append(widths[column] > width ? widths[column] - width : 0, ' ').append(2, ' ');
        }
        out += '\n';
    }
    return out;
}

// A report in full, one field per line; the description keeps its line breaks, its further lines
// indented under the first.
std::string report_details(const StoredReport& report) {
    // As wide as the "description  " label (11 letters plus 2 spaces), so continuation lines start
    // under the first line's text.
    constexpr std::string_view kIndent = "             ";
    // Unlike `shown`, this keeps the description's line breaks, so it can span several lines.
    std::string description = report.description ? text::visible(*report.description, text::LineBreaks::Kept) : std::string(kNone);
    // After each insertion the search resumes inside the inserted spaces, which hold no newline;
    // for example, "a\nb" becomes "a\n" followed by 13 spaces and "b".
    for (auto at = description.find('\n'); at != std::string::npos; at = description.find('\n', at + 1)) {
        description.insert(at + 1, kIndent);
    }
    std::string out = fmt::format("report       {}\nreceived     {}\nresolved     {}\nreason       {}\ndescription  {}\nreporter     {}\n",
                                  shown(report.id), utc_time(report.received_at),
                                  report.resolved_at ? utc_time(*report.resolved_at) : std::string("no"), shown(report.reason),
                                  description, shown_or_none(report.reporter_email));
    // One "note" line per note ID; a report with no notes prints none.
    for (const auto& note_id : report.note_ids) out += fmt::format("note         {}\n", shown(note_id));
    return out;
}

std::string note_ids_cell(const std::vector<std::string>& note_ids) {
    std::string cell;
    // Comma-joined with no spaces; for example, IDs x and y give "x,y", and no IDs give an empty
    // cell.
    for (const auto& note_id : note_ids) cell.append(cell.empty() ? "" : ",").append(shown(note_id));
    return cell;
}

Result<void> print(std::string_view text) {
    // Flushing on every call makes a failed write (a closed pipe, a full disk) fail the command
    // here, with errno's message, instead of going unnoticed.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return fail("Failed to write to standard output", Error(std::error_code(errno, std::system_category()).message()));
    }
    return {};
}

// A list cut at `limit` says so on standard error, so that the output itself stays a plain table.
template <typename Row>
void note_when_cut(std::vector<Row>& rows, std::size_t limit, std::string_view what) {
    // Callers fetch `limit + 1` rows, so an extra row means more exist. With a limit of 100, 101
    // rows are cut to 100 and the notice is printed.
    if (rows.size() <= limit) return;
    rows.resize(limit);
    std::fprintf(stderr, "Only the first %zu %.*s are shown; --limit shows more.\n", limit, static_cast<int>(what.size()),
                 what.data());
}

// Who runs the command, for the audit log: the login name of the real user (sudo leaves it root, and
// --actor names the person), else LOGNAME, else the user's number.
std::string login_name() {
    // The password entry of the real user ID, cut to kLongestActor bytes like LOGNAME.
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_name != nullptr && *user->pw_name != '\0') {
        return std::string(user->pw_name).substr(0, kLongestActor);
    }
    if (const char* logname = std::getenv("LOGNAME"); logname != nullptr && *logname != '\0') {
        return std::string(logname).substr(0, kLongestActor);
    }
    // The last resort needs no lookup; for example, "uid 1000".
    return fmt::format("uid {}", getuid());
}

// An --actor value: a short name that shows as itself in the audit log.
std::string actor_problem(const std::string& name) {
    if (name.empty() || name.size() > kLongestActor) {
        return fmt::format("--actor must be 1 to {} bytes long", kLongestActor);
    }
    // `shown` alters any name holding control characters, bidirectional overrides or line breaks,
    // so a name it changes could not show as itself in the audit log.
    if (shown(name) != name) return "--actor must be printable text on one line";
    return {};
}

// Opens the database as the service would, except that a missing SQLite file is an error: an admin
// command on a mistyped path must not create an empty database and report that it holds nothing.
Result<std::unique_ptr<NoteStore>> open_existing_store(const StoreSettings& settings) {
    // Only a SQLite path is checked; a PostgreSQL database cannot be created by opening it this
    // way.
    if (names_sqlite_file(settings.database)) {
        std::error_code error;
        if (!std::filesystem::exists(settings.database, error)) {
            return fail(fmt::format("Failed to open the database {}", settings.database),
                        Error(error ? error.message() : "No such file"));
        }
    }
    auto store = open_note_store(settings);
    if (!store) {
        // The failure message goes through database_for_messages, so a PostgreSQL password never
        // reaches it.
        return fail(fmt::format("Failed to open the database {}", database_for_messages(settings.database)), store.error());
    }
    return store;
}

// Records in the audit log that `actor`'s `action` read or changed `target`.
Result<void> audit_action(NoteStore& store, std::string_view action, std::string target, const std::string& actor) {
    // The entry is stamped with the current system clock time in seconds.
    return store.append_audit({system_clock_seconds(), std::string(action), std::move(target), actor});
}

}  // namespace

// Holds every value CLI11 writes while parsing, along with the subcommand handles. It lives on the
// heap behind `grammar_`, so the addresses bound by add_option stay fixed.
struct AdminCommands::Grammar {
    Grammar(const std::string& given_database, const std::size_t& given_connections)
        : service_database(given_database), service_connections(given_connections) {}

    // These are references, so `run` sees the service's values as parsed, not as they were at
    // construction.
    const std::string& service_database;
    const std::size_t& service_connections;
    CLI::App* admin = nullptr;
    CLI::App* reports = nullptr;
    CLI::App* report = nullptr;
    CLI::App* resolve = nullptr;
    CLI::App* takedown = nullptr;
    CLI::App* contacts = nullptr;
    CLI::App* audit = nullptr;
    CLI::App* migrate = nullptr;
    std::string database;
    // Read only when --db-connections was counted after `admin`; otherwise the service's value is
    // used.
    std::size_t connections = 0;
    std::string actor;
    // Shared by report, resolve and takedown; only one of them can be parsed, so the field is
    // never set twice.
    std::string id;
    std::size_t limit = kDefaultLimit;

    Result<void> run(NoteStore& store) const;
    Result<void> list_reports(NoteStore& store) const;
    Result<void> show_report(NoteStore& store) const;
    Result<void> resolve_report(NoteStore& store) const;
    Result<void> take_down(NoteStore& store) const;
    Result<void> list_contacts(NoteStore& store) const;
    Result<void> list_audit(NoteStore& store) const;
    Result<void> migrated(NoteStore& store) const;
};

AdminCommands::AdminCommands(CLI::App& app, const std::string& service_database, const std::size_t& service_connections)
    : grammar_(std::make_unique<Grammar>(service_database, service_connections)) {
    auto& grammar = *grammar_;
    grammar.admin = app.add_subcommand("admin", "Moderators' commands on the service's database (see admin --help)");
    // Exactly one subcommand is required, which lets Grammar::run treat audit as the remaining
    // case.
    grammar.admin->require_subcommand(1);
    grammar.admin->footer(
        "--db and --db-connections are the service's own: given before admin, after admin, or after its subcommand. "
        "Every command but audit is recorded in the audit log with its time, target and actor. Only migrate changes "
        "the database's schema: the others refuse a database older than this quillbox-server.");
    grammar.admin->add_option("--db", grammar.database, "The service's database: SQLite file or postgresql:// URI");
    grammar.admin->add_option("--db-connections", grammar.connections, "Connections to a PostgreSQL database")
        ->check(CLI::Range(1, 1000));
    grammar.admin->add_option("--actor", grammar.actor, "Who acts, as the audit log records it (default: the login name)")
        ->check(CLI::Validator(actor_problem, "NAME"));

    // Each subcommand passes --db and --db-connections up to `admin`, whichever side of it they stand.
    const auto subcommand = [&grammar](const char* name, const char* description) {
        CLI::App* command = grammar.admin->add_subcommand(name, description);
        command->fallthrough();
        return command;
    };
    const auto limit_option = [&grammar](CLI::App* command, const char* what) {
        // The 1 to 1,000,000 range keeps `limit + 1` far from overflow, and the help text shows
        // the default of 100.
        command->add_option("--limit", grammar.limit, fmt::format("Most {} shown", what))->capture_default_str()->check(CLI::Range(
            std::size_t{1}, std::size_t{1'000'000}));
    };
    grammar.reports = subcommand("reports", "Open abuse reports, oldest first: ID, time, note IDs, reason, description");
    limit_option(grammar.reports, "reports");
    grammar.report = subcommand("report", "One abuse report with everything it holds");
    grammar.report->add_option("ID", grammar.id, "The report's ID")->required();
    grammar.resolve = subcommand("resolve", "Mark an abuse report resolved, taking it off the open list");
    grammar.resolve->add_option("ID", grammar.id, "The report's ID")->required();
    grammar.takedown = subcommand("takedown", "Delete a note; its ID then answers 410 with the code NOTE_REMOVED");
    grammar.takedown->add_option("NOTE_ID", grammar.id, "The note's ID")->required();
    grammar.contacts = subcommand("contacts", "Contact messages, oldest first");
    limit_option(grammar.contacts, "messages");
    grammar.audit = subcommand("audit", "The latest entries of the audit log, oldest first: time, actor, action, target");
    limit_option(grammar.audit, "entries");
    grammar.migrate = subcommand("migrate",
                                 "Bring the database's schema up to date, as the service does when it starts; stop every "
                                 "instance of an older release first");
}

AdminCommands::~AdminCommands() = default;

bool AdminCommands::chosen() const { return grammar_->admin->parsed(); }

Result<void> AdminCommands::run() {
    auto& grammar = *grammar_;
    // Counting the option, rather than testing the value, tells an explicit --db after admin from
    // an untouched field.
    const StoreSettings settings{
        .database = grammar.admin->count("--db") > 0 ? grammar.database : grammar.service_database,
        .connections = grammar.admin->count("--db-connections") > 0 ? grammar.connections : grammar.service_connections,
        .schema_changes = grammar.migrate->parsed() ? SchemaChanges::Made : SchemaChanges::Refused,
    };
    // Resolved after parsing, so an explicit --actor, already checked by actor_problem, is never
    // replaced.
    if (grammar.admin->count("--actor") == 0) grammar.actor = login_name();
    auto store = open_existing_store(settings);
    if (!store) return propagate(store);
    // The double dereference unwraps the Result and then the unique_ptr; the store lives only for
    // this command.
    return grammar.run(**store);
}

Result<void> AdminCommands::Grammar::run(NoteStore& store) const {
    if (reports->parsed()) return list_reports(store);
    if (report->parsed()) return show_report(store);
    if (resolve->parsed()) return resolve_report(store);
    if (takedown->parsed()) return take_down(store);
    if (contacts->parsed()) return list_contacts(store);
    if (migrate->parsed()) return migrated(store);
    // Reached only by audit, since exactly one subcommand was parsed and every other was tested
    // above.
    return list_audit(store);
}

Result<void> AdminCommands::Grammar::list_reports(NoteStore& store) const {
    auto found = store.open_reports(limit + 1);
    if (!found) return propagate(found);
    note_when_cut(*found, limit, "open reports");
    // The audit entry is written before printing, and a failed audit returns before anything is
    // shown, so no report is displayed without a record.
    if (auto audited = audit_action(store, kAuditListReports, "open reports", actor); !audited) return audited;
    std::vector<std::vector<std::string>> rows{{"REPORT", "RECEIVED", "NOTES", "REASON", "DESCRIPTION"}};
    for (const auto& open : *found) {
        rows.push_back({shown(open.id), utc_time(open.received_at), note_ids_cell(open.note_ids), shown(open.reason),
                        shown_or_none(open.description)});
    }
    return print(aligned(rows));
}

Result<void> AdminCommands::Grammar::show_report(NoteStore& store) const {
    auto found = store.find_report(id);
    if (!found) return propagate(found);
    // The Result separates a store error from a lookup that found nothing; the latter becomes this
    // message.
    if (!*found) return fail(fmt::format("No report with the ID {}", shown(id)));
    // The target is the ID exactly as typed; the audit listing passes it through `shown` when
    // displaying it.
    if (auto audited = audit_action(store, kAuditShowReport, id, actor); !audited) return audited;
    return print(report_details(**found));
}

Result<void> AdminCommands::Grammar::resolve_report(NoteStore& store) const {
    // The time and actor are handed to the store with the resolution; this method makes no
    // audit_action call of its own.
    auto resolution = store.resolve_report(id, system_clock_seconds(), actor);
    if (!resolution) return propagate(resolution);
    switch (*resolution) {
        case Resolution::Resolved: return print(fmt::format("Resolved report {}\n", shown(id)));
        case Resolution::AlreadyResolved: return print(fmt::format("Report {} was already resolved\n", shown(id)));
        case Resolution::NotFound: break;
    }
    // NotFound breaks out of the switch to this failure.
    return fail(fmt::format("No report with the ID {}", shown(id)));
}

Result<void> AdminCommands::Grammar::take_down(NoteStore& store) const {
    // Like resolve, the time and actor go to the store, with no separate audit_action call here.
    auto takedown_outcome = store.take_down_note(id, system_clock_seconds(), actor);
    if (!takedown_outcome) return propagate(takedown_outcome);
    switch (*takedown_outcome) {
        case Takedown::TakenDown:
            return print(fmt::format("Took down note {}: its content is deleted and its ID answers that it was removed\n",
                                     shown(id)));
        case Takedown::AlreadyRemoved: return print(fmt::format("Note {} was already taken down\n", shown(id)));
        case Takedown::NotFound: break;
    }
    return fail(fmt::format("No note with the ID {}: it is neither stored nor remembered as expired or viewed up", shown(id)));
}

Result<void> AdminCommands::Grammar::list_contacts(NoteStore& store) const {
    auto found = store.contact_messages(limit + 1);
    if (!found) return propagate(found);
    note_when_cut(*found, limit, "contact messages");
    if (auto audited = audit_action(store, kAuditListContacts, "contact messages", actor); !audited) return audited;
    std::vector<std::vector<std::string>> rows{{"RECEIVED", "NAME", "EMAIL", "SUBJECT", "MESSAGE"}};
    for (const auto& message : *found) {
        rows.push_back({utc_time(message.received_at), shown(message.name), shown(message.email), shown(message.subject),
                        shown(message.message)});
    }
    return print(aligned(rows));
}

Result<void> AdminCommands::Grammar::list_audit(NoteStore& store) const {
    // Fetches exactly `limit` entries, without the extra row or the truncation notice, and records
    // no audit entry of its own.
    auto entries = store.audit_entries(limit);
    if (!entries) return propagate(entries);
    std::vector<std::vector<std::string>> rows{{"TIME", "ACTOR", "ACTION", "TARGET"}};
    for (const auto& entry : *entries) {
        // An empty actor is shown as "-", so the column never holds a blank cell.
        rows.push_back({utc_time(entry.at), entry.actor.empty() ? std::string(kNone) : shown(entry.actor), shown(entry.action),
                        shown(entry.target)});
    }
    return print(aligned(rows));
}

// Opening the store with schema changes allowed did the work.
Result<void> AdminCommands::Grammar::migrated(NoteStore& store) const {
    // Only the audit entry and the confirmation remain, because open_existing_store already ran
    // with SchemaChanges::Made.
    if (auto audited = audit_action(store, kAuditMigrate, "schema", actor); !audited) return audited;
    return print("The database's schema is up to date\n");
}

}  // namespace quillbox::server
