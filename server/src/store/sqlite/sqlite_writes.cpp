#include "sqlite_writes.hpp"

#include <memory>
#include <span>
#include <utility>

#include "sqlite_rows.hpp"

namespace quillbox::server::sqlite {
namespace {

// Inside the writer's transaction, through which every write passes one after another: the total
// counts every write committed before and those ahead of this one in the same transaction.
Result<bool> has_room(Engine& engine, const std::optional<StorageQuota>& quota) {
    if (!quota) return true;
    auto use = engine.write.stored_bytes.use();
    auto row = use.step();
    if (!row) return propagate(row);
    return use.integer(0) + quota->incoming <= quota->max_bytes;
}

// A content from content_written_in_place_bytes on is inserted as zeros of its length and then
// written into the row where it stands: bound as a parameter, it would make SQLite build the whole
// row in a buffer of its own, a second copy of a note that may be tens of megabytes. It is then
// stored as a blob holding the same bytes, which the lookup reads the same way. Smaller contents
// are bound, in one statement instead of two and an incremental write.
Result<void> store_content(Engine& engine, std::string_view id, std::string_view content) {
    if (content.size() < content_written_in_place_bytes) {
        return engine.write.insert_content.use().bind(1, id).bind(2, content).run();
    }
    const auto size = static_cast<std::int64_t>(content.size());
    if (auto zeroed = engine.write.insert_zeroed_content.use().bind(1, id).bind(2, size).run(); !zeroed) return zeroed;
    return engine.database.write_in_place("note_contents", "encrypted_content", engine.database.last_insert_rowid(), content);
}

// Runs on the writer, inside its transaction, and perhaps more than once (see GroupCommitWriter::Work).
Result<void> write_note(Engine& engine, const NewNote& note, Insertion& outcome) {
    const auto& content = note.content;
    const auto stored_bytes =
        static_cast<std::int64_t>(content.encrypted_content.size() + content.salt.size() + content.nonce.size());
    auto room = has_room(engine, note.quota);
    if (!room) return propagate(room);
    outcome = *room ? Insertion::IdTaken : Insertion::NoRoom;
    if (!*room) return {};
    {
        auto use = engine.write.insert_note.use();
        use.bind(1, note.id)
            .bind(2, content.salt)
            .bind(3, content.nonce)
            .bind(4, models::to_wire(content.content_type))
            .bind(5, note.created_at)
            .bind(6, note.expires_at)
            .bind(7, content.max_views ? std::optional<std::int64_t>(*content.max_views) : std::nullopt)
            .bind(9, stored_bytes);
        if (note.deletion_token_hash) {
            use.bind(8, std::span<const std::uint8_t>(*note.deletion_token_hash));
        } else {
            use.bind_null(8);
        }
        if (auto done = use.run(); !done) {
            if (is_unique_violation(engine.database.last_error_code())) return {};
            return done;
        }
        if (use.changes() == 0) return {};  // a retired note's ID
    }
    auto stored = store_content(engine, note.id, content.encrypted_content);
    if (stored) outcome = Insertion::Stored;
    return stored;
}

}  // namespace

void insert_note(Engine& engine, const NewNote& note, InsertDone done) {
    auto outcome = std::make_shared<Insertion>(Insertion::IdTaken);
    engine.writer.submit([&engine, note, outcome] { return write_note(engine, note, *outcome); },
                         [outcome, done = std::move(done)](Result<void> written) mutable {
                             if (!written) return done(std::unexpected(std::move(written.error())));
                             done(*outcome);
                         });
}

Result<Deletion> delete_note(Engine& engine, std::string_view id, const TokenHash& offered) {
    // Checked on a reading connection first, so that guesses cost no write lock; then again in
    // the transaction that deletes.
    {
        auto reader = engine.readers.acquire();
        auto matches = token_matches(reader.statements().select_token_hash, id, offered);
        if (!matches) return propagate(matches);
        if (!*matches) return Deletion::NotFound;
        if (!**matches) return Deletion::WrongToken;
    }
    Deletion outcome = Deletion::NotFound;
    auto written = engine.writer.run([&]() -> Result<void> {
        auto matches = token_matches(engine.write.select_token_hash, id, offered);
        if (!matches) return propagate(matches);
        if (!*matches) {
            outcome = Deletion::NotFound;
            return {};
        }
        if (!**matches) {
            outcome = Deletion::WrongToken;
            return {};
        }
        outcome = Deletion::Deleted;
        return engine.write.delete_note.use().bind(1, id).run();
    });
    if (!written) return propagate(written);
    return outcome;
}

Result<Insertion> insert_report(Engine& engine, std::string_view id, const models::AbuseReportRequest& report,
                                std::int64_t now, std::optional<StorageQuota> quota) {
    Insertion outcome = Insertion::IdTaken;
    auto written = engine.writer.run([&]() -> Result<void> {
        auto room = has_room(engine, quota);
        if (!room) return propagate(room);
        outcome = *room ? Insertion::IdTaken : Insertion::NoRoom;
        if (!*room) return {};
        {
            auto use = engine.write.insert_report.use();
            use.bind(1, id).bind(2, report.reason).bind(5, now);
            report.description ? use.bind(3, *report.description) : use.bind_null(3);
            report.reporter_email ? use.bind(4, *report.reporter_email) : use.bind_null(4);
            if (auto done = use.run(); !done) {
                if (is_unique_violation(engine.database.last_error_code())) return {};
                return done;
            }
        }
        std::int64_t position = 0;
        for (const auto& note_id : report.note_ids) {
            auto done = engine.write.insert_report_note.use().bind(1, id).bind(2, position++).bind(3, note_id).run();
            if (!done) return done;
        }
        outcome = Insertion::Stored;
        return {};
    });
    if (!written) return propagate(written);
    return outcome;
}

Result<Insertion> insert_contact(Engine& engine, const models::ContactRequest& message, std::int64_t now,
                                 std::optional<StorageQuota> quota) {
    Insertion outcome = Insertion::NoRoom;
    auto written = engine.writer.run([&]() -> Result<void> {
        auto room = has_room(engine, quota);
        if (!room) return propagate(room);
        outcome = *room ? Insertion::Stored : Insertion::NoRoom;
        if (!*room) return {};
        return engine.write.insert_contact.use()
            .bind(1, message.name)
            .bind(2, message.email)
            .bind(3, message.subject)
            .bind(4, message.message)
            .bind(5, now)
            .run();
    });
    if (!written) return propagate(written);
    return outcome;
}

}  // namespace quillbox::server::sqlite
