/*
 * Implements the moderation side of the store. Each read borrows a reader connection from the pool
 * for the length of the call and copies its rows into values. Each write hands a closure to the
 * group-commit writer's run. The closure records its outcome in a local captured by reference, and
 * that outcome is returned only after the transaction has committed. Because the writer may run a
 * closure again, every closure assigns its outcome rather than accumulating it.
 */
#include "sqlite_moderation.hpp"

#include <string>
#include <utility>

#include "sqlite_rows.hpp"
#include "stored_columns.hpp"

namespace quillbox::server::sqlite {
namespace {

// Inside the writer's transaction: the note's content goes and its ID answers "removed"; an ID
// already retired (expired, viewed up) is marked removed.
Result<Takedown> take_down(Engine& engine, std::string_view id, std::int64_t now) {
    // The live note is deleted first; one changed row means it existed, and its ID is then
    // recorded as removed at `now`.
    auto remove = engine.write.delete_note.use();
    if (auto done = remove.bind(1, id).run(); !done) return propagate(done);
    if (remove.changes() == 1) {
        if (auto retired = engine.write.retire_removed.use().bind(1, id).bind(2, now).run(); !retired) {
            return propagate(retired);
        }
        return Takedown::TakenDown;
    }
    // No live note, so the ID may already be retired; one changed row means this call marked it
    // removed.
    auto mark = engine.write.remove_retired.use();
    if (auto done = mark.bind(1, id).bind(2, now).run(); !done) return propagate(done);
    if (mark.changes() == 1) return Takedown::TakenDown;
    // Neither statement changed a row: the ID either was already removed or was never known.
    auto absence = absence_of(engine.write.is_retired, id);
    if (!absence) return propagate(absence);
    return *absence == Absence::Removed ? Takedown::AlreadyRemoved : Takedown::NotFound;
}

}  // namespace

Result<std::vector<StoredReport>> read_reports(Engine& engine, std::optional<std::string_view> id, std::size_t limit) {
    // The lease holds a reader until the function returns, and acquire blocks while every reader
    // is lent out.
    auto reader = engine.readers.acquire();
    auto select = reader.statements().reports.use();
    id ? select.bind(1, *id) : select.bind_null(1);
    select.bind(2, row_limit(limit));
    std::vector<StoredReport> reports;
    // Keeps NULL apart from empty text, which text() alone does not.
    const auto optional_text = [&select](int column) {
        return select.is_null(column) ? std::nullopt : std::optional(select.text(column));
    };
    auto read = for_each_row(select, [&] {
        gather_report_row(
            reports, select.text(0),
            [&] {
                return StoredReport{select.text(0), select.integer(1), select.optional_integer(2), {},
                                    select.text(3), optional_text(4), optional_text(5)};
            },
            optional_text(6));
    });
    if (!read) return propagate(read);
    return reports;
}

Result<Resolution> resolve_report(Engine& engine, std::string_view id, std::int64_t now, std::string_view actor) {
    // Assigned on each run of the work; what is returned is the value from the run whose
    // transaction committed.
    Resolution outcome = Resolution::NotFound;
    auto written = engine.writer.run([&]() -> Result<void> {
        auto resolve = engine.write.resolve_report.use();
        // An error rolls back the whole transaction, and `outcome` is then never returned.
        if (auto done = resolve.bind(1, id).bind(2, now).run(); !done) return done;
        if (resolve.changes() == 1) {
            outcome = Resolution::Resolved;
            // The audit row is written in the same transaction as the resolution, so either both
            // are stored or neither is.
            return write_audit(engine.write.insert_audit, {now, std::string(audit_resolve), std::string(id), std::string(actor)});
        }
        auto exists = engine.write.report_exists.use().bind(1, id).step();
        if (!exists) return propagate(exists);
        // No row changed: an existing report was already resolved, otherwise there is none.
        outcome = *exists ? Resolution::AlreadyResolved : Resolution::NotFound;
        return {};
    });
    if (!written) return propagate(written);
    return outcome;
}

Result<Takedown> take_down_note(Engine& engine, std::string_view id, std::int64_t now, std::string_view actor) {
    Takedown outcome = Takedown::NotFound;
    auto written = engine.writer.run([&]() -> Result<void> {
        auto taken = take_down(engine, id, now);
        if (!taken) return propagate(taken);
        outcome = *taken;
        // Only an actual takedown is audited; NotFound and AlreadyRemoved write nothing.
        if (outcome != Takedown::TakenDown) return {};
        return write_audit(engine.write.insert_audit, {now, std::string(audit_takedown), std::string(id), std::string(actor)});
    });
    if (!written) return propagate(written);
    return outcome;
}

Result<std::vector<StoredContact>> contact_messages(Engine& engine, std::size_t limit) {
    auto reader = engine.readers.acquire();
    auto select = reader.statements().contact_messages.use();
    select.bind(1, row_limit(limit));
    std::vector<StoredContact> messages;
    // Columns are mapped by position, in the order of the prepared statement's select list.
    auto read = for_each_row(select, [&] {
        messages.push_back(StoredContact{select.integer(0), select.integer(1), select.text(2), select.text(3),
                                         select.text(4), select.text(5)});
    });
    if (!read) return propagate(read);
    return messages;
}

Result<void> append_audit(Engine& engine, const AuditEntry& entry) {
    // Returns once the entry is committed, or with the error that kept it from being stored.
    return engine.writer.run([&] { return write_audit(engine.write.insert_audit, entry); });
}

Result<std::vector<AuditEntry>> audit_entries(Engine& engine, std::size_t limit) {
    auto reader = engine.readers.acquire();
    auto select = reader.statements().audit_entries.use();
    select.bind(1, row_limit(limit));
    std::vector<AuditEntry> entries;
    // Rows are read into entries in the order the statement returns them, at most `limit` of them
    // as converted by row_limit.
    auto read = for_each_row(
        select, [&] { entries.push_back(AuditEntry{select.integer(0), select.text(1), select.text(2), select.text(3)}); });
    if (!read) return propagate(read);
    return entries;
}

}  // namespace quillbox::server::sqlite
