#include "reply.hpp"

#include <fmt/format.h>

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <cstring>

#include "utf8.hpp"

namespace quillbox::server {
namespace {

// Where the first byte at or above 0x80 is, reading eight bytes at a time: the sealed texts that make
// up nearly all of a large answer are base64, so this is all the check costs them.
std::size_t ascii_prefix_length(std::string_view text) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    std::size_t offset = 0;
    for (; offset + sizeof(std::uint64_t) <= text.size(); offset += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + offset, sizeof word);
        if ((word & kHighBits) != 0) break;
    }
    while (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x80) ++offset;
    return offset;
}

}  // namespace

// A text read back from storage that is not valid UTF-8 (a damaged database) would make the JSON
// invalid: that is a fault of the service, not an answer.
Reply json_reply(int status, std::string body) {
    const std::size_t ascii = ascii_prefix_length(body);
    if (ascii < body.size()) {
        if (auto valid = validate_utf8(std::string_view(body).substr(ascii)); !valid) {
            return Reply{500, models::write(models::ApiError{"Internal server error", "INTERNAL_ERROR"}),
                         fmt::format("answer {} is not valid UTF-8: {} (after {} ASCII bytes)", status,
                                     valid.error().message(), ascii)};
        }
    }
    return Reply{status, std::move(body), {}};
}

Reply error_reply(int status, std::string_view code, std::string_view message, Refused refused) {
    Reply reply = json_reply(status, models::write(models::ApiError{std::string(message), std::string(code)}));
    reply.refused = refused;
    return reply;
}

Reply database_unavailable(std::string fault) {
    Reply reply = error_reply(503, "DATABASE_UNAVAILABLE", "The database cannot be reached", Refused::try_later);
    reply.fault = std::move(fault);
    reply.database_fault = DatabaseFault::unavailable;
    return reply;
}

}  // namespace quillbox::server
