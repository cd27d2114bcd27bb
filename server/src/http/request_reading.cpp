#include "request_reading.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace quillbox::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

std::vector<std::string_view> field_values(const http::request<http::string_body>& request, http::field name) {
    std::vector<std::string_view> values;
    for (auto [entry, end] = request.equal_range(name); entry != end; ++entry) {
        values.emplace_back(entry->value().data(), entry->value().size());
    }
    return values;
}

ReadFault fault_of(const ErrorCode& error) {
    if (error == http::error::need_more) return ReadFault::incomplete;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) return ReadFault::head_too_large;
    if (error == http::error::body_limit) return ReadFault::body_too_large;
    return ReadFault::malformed;
}

// Feeds `bytes` from `offset` to the parser until `done` holds; yields the error that stopped it, if any.
template <class Done>
ErrorCode feed(http::request_parser<http::string_body>& parser, std::string_view bytes, std::size_t& offset, Done done) {
    ErrorCode error;
    while (!done()) {
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data() + offset, bytes.size() - offset), error);
        offset += used;
        if (error) return error;
        if (used == 0) return http::error::need_more;
    }
    return error;
}

}  // namespace

std::uint32_t parser_head_limit(const HttpLimits& limits) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, std::numeric_limits<std::uint32_t>::max()));
}

bool announces_too_large_body(const Framing& framing, const HttpLimits& limits) {
    const auto* fixed = std::get_if<FixedLength>(&framing);
    return fixed != nullptr && fixed->bytes > limits.max_body_bytes;
}

ChunkAccount::Verdict ChunkAccount::add(std::uint64_t size, std::string_view extensions) {
    // Outside quotes the parser admits only tokens, ";", "=" and blanks; inside, the grammar's quoted
    // text and escapes are the visible characters, blanks and bytes above 0x7F: no control but the tab.
    const auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
    if (std::ranges::any_of(extensions, is_control)) return Verdict::malformed;
    extension_bytes_ += extensions.size();
    if (extension_bytes_ > limits_.max_head_bytes) return Verdict::head_too_large;
    if (size > limits_.max_body_bytes - std::min<std::uint64_t>(announced_, limits_.max_body_bytes)) return Verdict::body_too_large;
    announced_ += size;
    return Verdict::accept;
}

RequestReading read_request(std::string_view bytes, const HttpLimits& limits) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(parser_head_limit(limits));
    // The framing rules judge the announced length before the body is read.
    parser.body_limit(boost::none);
    std::size_t offset = 0;
    if (const ErrorCode error = feed(parser, bytes, offset, [&] { return parser.is_header_done(); })) return fault_of(error);

    const auto& request = parser.get();
    ReadRequest read;
    read.method.assign(request.method_string().data(), request.method_string().size());
    read.target.assign(request.target().data(), request.target().size());
    if (auto refusal = host_refusal(request.version(), field_values(request, http::field::host).size())) return std::move(*refusal);
    auto framing = request_framing(read.method, field_values(request, http::field::content_length),
                                   field_values(request, http::field::transfer_encoding));
    if (auto* refusal = std::get_if<Reply>(&framing)) return std::move(*refusal);
    read.framing = std::get<Framing>(framing);
    if (announces_too_large_body(read.framing, limits)) return ReadFault::body_too_large;

    parser.body_limit(limits.max_body_bytes);
    ChunkAccount chunks(limits);
    std::optional<ReadFault> chunk_fault;
    auto on_chunk = [&](std::uint64_t size, beast::string_view extensions, ErrorCode& chunk_error) {
        switch (chunks.add(size, std::string_view(extensions.data(), extensions.size()))) {
            case ChunkAccount::Verdict::accept: return;
            case ChunkAccount::Verdict::malformed: chunk_fault = ReadFault::malformed; break;
            case ChunkAccount::Verdict::head_too_large: chunk_fault = ReadFault::head_too_large; break;
            case ChunkAccount::Verdict::body_too_large: chunk_fault = ReadFault::body_too_large; break;
        }
        chunk_error = http::error::bad_chunk_extension;
    };
    parser.on_chunk_header(on_chunk);
    parser.eager(true);
    if (const ErrorCode error = feed(parser, bytes, offset, [&] { return parser.is_done(); })) return chunk_fault.value_or(fault_of(error));
    read.body = std::move(parser.get().body());
    read.consumed = offset;
    return read;
}

}  // namespace quillbox::server
