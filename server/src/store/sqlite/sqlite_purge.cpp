#include "sqlite_purge.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quillbox::server::sqlite {
namespace {

// Expired notes, old retired IDs, reports and contact messages are removed this many per transaction,
// so that a purge of a million notes is many short write locks with other requests served in between,
// not one long one.
constexpr std::int64_t kPurgeBatch = 500;

// Runs `batch` (each its own transaction, removing up to kPurgeBatch rows) until one removes fewer;
// yields the rows removed in all.
template <typename Batch>
Result<std::int64_t> in_batches(Batch&& batch) {
    std::int64_t removed = 0;
    while (true) {
        auto one = batch();
        if (!one) return one;
        removed += *one;
        if (*one < kPurgeBatch) return removed;
    }
}

Result<std::int64_t> retire_expired_batch(Engine& engine, std::int64_t now) {
    std::int64_t retired = 0;
    auto written = engine.writer.run([&]() -> Result<void> {
        std::vector<std::string> ids;
        {
            auto remove = engine.write.delete_expired.use();
            remove.bind(1, now).bind(2, kPurgeBatch);
            if (auto removed = for_each_row(remove, [&] { ids.push_back(remove.text(0)); }); !removed) return removed;
        }
        for (const auto& id : ids) {
            if (auto done = engine.write.retire_note.use().bind(1, id).bind(2, now).run(); !done) return done;
        }
        retired = static_cast<std::int64_t>(ids.size());
        return {};
    });
    if (!written) return propagate(written);
    return retired;
}

// Runs one batch of a statement that deletes up to ?2 rows older than ?1; yields the rows deleted.
Result<std::int64_t> forget_batch(Engine& engine, Statement& statement, std::int64_t before) {
    std::int64_t forgotten = 0;
    auto written = engine.writer.run([&]() -> Result<void> {
        auto forget = statement.use();
        auto done = forget.bind(1, before).bind(2, kPurgeBatch).run();
        if (done) forgotten = forget.changes();
        return done;
    });
    if (!written) return propagate(written);
    return forgotten;
}

}  // namespace

Result<std::int64_t> purge_expired(Engine& engine, std::int64_t now) {
    auto retired = in_batches([&] { return retire_expired_batch(engine, now); });
    if (!retired) return retired;
    auto forgotten = in_batches([&] { return forget_batch(engine, engine.write.forget_retired, now - retired_id_retention_seconds); });
    if (!forgotten) return propagate(forgotten);
    return retired;
}

Result<std::int64_t> purge_old_messages(Engine& engine, std::int64_t received_before) {
    std::int64_t forgotten = 0;
    for (auto* statement : {&engine.write.forget_reports, &engine.write.forget_contacts}) {
        auto batches = in_batches([&] { return forget_batch(engine, *statement, received_before); });
        if (!batches) return batches;
        forgotten += *batches;
    }
    return forgotten;
}

}  // namespace quillbox::server::sqlite
