#pragma once

// The check shared by the record readers' fuzz targets: reading never crashes, a failure carries a
// description and a position inside the body, and whatever reads back is written and read again
// to the same record and the same bytes.

#include <quillbox/app/models.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quillbox::fuzz {

// The record read from the bytes, for the target's own further checks; aborts on a broken property.
template <typename Record>
std::optional<Record> read_round_trip(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto record = models::read<Record>(body);
    if (!record) {
        const models::DecodeError& error = record.error();
        const auto lines = static_cast<std::size_t>(std::ranges::count(body, '\n')) + 1;
        if (error.description.empty() || error.line < 1 || error.line > lines || error.column < 1 ||
            error.column > size + 1) {
            std::abort();
        }
        return std::nullopt;
    }
    const std::string written = models::write(*record);
    const auto again = models::read<Record>(written);
    if (!again || *again != *record || models::write(*again) != written) std::abort();
    return std::move(*record);
}

}  // namespace quillbox::fuzz
