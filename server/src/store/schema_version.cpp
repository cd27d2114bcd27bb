/*
 * Decides whether a database recording schema version `recorded` may be used by a build that knows
 * version `known`.
 */
#include "schema_version.hpp"

#include <fmt/format.h>

namespace quillbox::server {

Result<void> check_schema_version(int recorded, int known, SchemaChanges changes) {
    // A newer schema is refused whatever `changes` says.
    if (recorded > known) {
        return fail(fmt::format("The database has schema version {}, newer than the {} this quillbox-server knows; "
                                "it was written by a newer release",
                                recorded, known));
    }
    // For example, recorded 2 and known 3 fails with Refused but passes with Made.
    if (recorded < known && changes == SchemaChanges::Refused) {
        // Version 0 is reported as a database with no schema at all.
        const std::string found = recorded == 0 ? std::string("has no quillbox-server schema yet")
                                                : fmt::format("has schema version {}, older than the {} of this quillbox-server", recorded, known);
        return fail(fmt::format("The database {}, and admin commands never change a schema: instances of an older "
                                "release may still be running on it. Upgrade it by starting the upgraded service on "
                                "it, or with quillbox-server admin migrate once every instance is stopped",
                                found));
    }
    // Reached when the versions are equal, or when an older schema may be changed.
    return {};
}

}  // namespace quillbox::server
