#pragma once

// The check shared by the record readers' fuzz targets: reading never crashes, a failure carries a
// description and a position inside the body, reading a body that the reader may take gives the same
// outcome, and whatever reads back is written and read again to the same record and the same bytes.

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
    // Reading a body that the reader may take must give the same record, or the same error.
    const auto taken = models::read_taking_body<Record>(std::string(body));
    if (taken.has_value() != record.has_value()) std::abort();
    if (!record) {
        if (taken.error().to_string() != record.error().to_string()) std::abort();
        const models::DecodeError& error = record.error();
        const auto lines = static_cast<std::size_t>(std::ranges::count(body, '\n')) + 1;
        if (error.description.empty() || error.line < 1 || error.line > lines || error.column < 1 ||
            error.column > size + 1) {
            std::abort();
        }
        return std::nullopt;
    }
    if (*taken != *record) std::abort();
    const std::string written = models::write(*record);
    const auto again = models::read<Record>(written);
    if (!again || *again != *record || models::write(*again) != written) std::abort();
    return std::move(*record);
}

}  // namespace quillbox::fuzz
