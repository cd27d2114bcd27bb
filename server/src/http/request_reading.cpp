#include "request_reading.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

namespace quillbox::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

// The chunk headers of one body, judged one by one with running totals: extensions count against the
// head limit (they are metadata a client could otherwise send without end), announced sizes against
// the body limit. The parser checks the structure of the extensions but lets any byte through in a
// quoted value, a bare line feed included, which another reader of the same bytes may take for the end
// of the line; so their characters are checked here.
class ChunkAccount {
public:
    explicit ChunkAccount(const HttpLimits& limits) : limits_(limits) {}

    // None when the chunk header is accepted.
    std::optional<ReadFault> add(std::uint64_t size, std::string_view extensions) {
        // Outside quotes the parser admits only tokens, ";", "=" and blanks; inside, the grammar's quoted
        // text and escapes are the visible characters, blanks and bytes above 0x7F: no control but the tab.
        const auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
        if (std::ranges::any_of(extensions, is_control)) return ReadFault::malformed;
        extension_bytes_ += extensions.size();
        if (extension_bytes_ > limits_.max_head_bytes) return ReadFault::head_too_large;
        if (size > limits_.max_body_bytes - std::min<std::uint64_t>(announced_, limits_.max_body_bytes)) return ReadFault::body_too_large;
        announced_ += size;
        return std::nullopt;
    }

private:
    const HttpLimits& limits_;
    std::uint64_t extension_bytes_ = 0;
    std::uint64_t announced_ = 0;
};

ReadFault fault_of(const ErrorCode& error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow) return ReadFault::head_too_large;
    if (error == http::error::body_limit) return ReadFault::body_too_large;
    return ReadFault::malformed;
}

std::string_view view_of(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

struct RequestReader::Parser {
    explicit Parser(const HttpLimits& limits) : chunks(limits) {
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, std::numeric_limits<std::uint32_t>::max())));
        // The framing rules judge the announced length before the body is read (begin_body).
        parser.body_limit(boost::none);
        parser.on_chunk_header(on_chunk);
    }

    http::request_parser<http::buffer_body> parser;
    ChunkAccount chunks;
    // What the accounting found wrong with a chunk header; the parser only learns that one was refused.
    std::optional<ReadFault> chunk_fault;
    // Referred to by the parser, so a member.
    std::function<void(std::uint64_t, beast::string_view, ErrorCode&)> on_chunk =
        [this](std::uint64_t size, beast::string_view extensions, ErrorCode& error) {
            chunk_fault = chunks.add(size, view_of(extensions));
            if (chunk_fault) error = http::error::bad_chunk_extension;
        };
};

RequestReader::RequestReader(const HttpLimits& limits)
    : limits_(limits), parser_(std::make_unique<Parser>(limits)), framing_(NoBody{}) {}

RequestReader::~RequestReader() = default;

ReadStep RequestReader::put(std::string_view bytes) {
    return parser_->parser.is_header_done() ? put_body(bytes) : put_head(bytes);
}

ReadStep RequestReader::refuse(std::size_t used, ReadFault fault) {
    fault_ = fault;
    return {used, ReadState::refused};
}

ReadStep RequestReader::need_bytes(std::size_t used, std::size_t pending) {
    if (pending >= limits_.max_head_bytes) return refuse(used, ReadFault::head_too_large);
    return {used, ReadState::need_bytes};
}

ReadStep RequestReader::put_head(std::string_view bytes) {
    ErrorCode error;
    const std::size_t used = parser_->parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (error == http::error::need_more || (!error && !parser_->parser.is_header_done())) return need_bytes(used, bytes.size() - used);
    if (error) return refuse(used, fault_of(error));
    if (auto refusal = host_refusal(version(), field_values("Host").size())) {
        framing_ = std::move(*refusal);
    } else {
        framing_ = request_framing(method(), field_values("Content-Length"), field_values("Transfer-Encoding"));
    }
    return {used, ReadState::head_read};
}

ReadState RequestReader::begin_body(std::size_t at_most) {
    const Framing& framing = std::get<Framing>(framing_);
    if (std::holds_alternative<NoBody>(framing)) return ReadState::complete;
    const auto* fixed = std::get_if<FixedLength>(&framing);
    if (fixed != nullptr && fixed->bytes > limits_.max_body_bytes) {
        fault_ = ReadFault::body_too_large;
        return ReadState::refused;
    }
    const std::size_t most = fixed != nullptr ? fixed->bytes : limits_.max_body_bytes;
    body_.resize_and_overwrite(std::min(most, at_most), [](char*, std::size_t size) { return size; });
    parser_->parser.body_limit(limits_.max_body_bytes);
    parser_->parser.eager(true);
    return ReadState::need_room;
}

void RequestReader::grant_room(std::size_t room) { room_ = std::min(room, body_.size()); }

ReadStep RequestReader::put_body(std::string_view bytes) {
    auto& parser = parser_->parser;
    std::size_t used = 0;
    while (!parser.is_done()) {
        auto& space = parser.get().body();
        space.data = body_.data() + filled_;
        space.size = room_ - filled_;
        ErrorCode error;
        const std::size_t taken = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
        used += taken;
        filled_ = room_ - space.size;
        if (error == http::error::need_buffer) {
            if (room_ < body_.size()) return {used, ReadState::need_room};
            return refuse(used, ReadFault::body_too_large);
        }
        if (error == http::error::need_more || (!error && taken == 0)) return need_bytes(used, bytes.size() - used);
        if (error) return refuse(used, parser_->chunk_fault.value_or(fault_of(error)));
    }
    return {used, ReadState::complete};
}

std::string RequestReader::take_body() {
    body_.resize(filled_);
    room_ = filled_ = 0;
    return std::move(body_);
}

std::string_view RequestReader::method() const { return view_of(parser_->parser.get().method_string()); }
std::string_view RequestReader::target() const { return view_of(parser_->parser.get().target()); }
unsigned RequestReader::version() const { return parser_->parser.get().version(); }
bool RequestReader::keeps_alive() const { return parser_->parser.get().keep_alive(); }

std::vector<std::string_view> RequestReader::field_values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (auto [entry, end] = parser_->parser.get().equal_range(name); entry != end; ++entry) values.push_back(view_of(entry->value()));
    return values;
}

std::string_view RequestReader::field(std::string_view name) const { return view_of(parser_->parser.get()[name]); }

RequestReading read_request(std::string_view bytes, const HttpLimits& limits) {
    RequestReader reader(limits);
    std::size_t offset = 0;
    while (true) {
        // The connection's buffer holds at most the head limit's bytes that are not yet taken.
        const std::string_view window = bytes.substr(offset, limits.max_head_bytes);
        const ReadStep step = reader.put(window);
        offset += step.used;
        switch (step.state) {
            case ReadState::need_bytes:
                if (offset + (window.size() - step.used) == bytes.size()) return ReadFault::incomplete;
                break;
            case ReadState::head_read: {
                if (auto* refusal = std::get_if<Reply>(&reader.framing())) return std::move(*refusal);
                // No body is longer than the bytes that are left.
                const ReadState body = reader.begin_body(bytes.size() - offset);
                if (body == ReadState::refused) return reader.fault();
                reader.grant_room(reader.capacity());
                if (body == ReadState::complete) {
                    return ReadRequest{std::string(reader.method()), std::string(reader.target()), std::get<Framing>(reader.framing()), {}, offset};
                }
                break;
            }
            // All the room there is was granted, so a body that asks for more was cut short.
            case ReadState::need_room: return ReadFault::incomplete;
            case ReadState::refused: return reader.fault();
            case ReadState::complete:
                return ReadRequest{std::string(reader.method()), std::string(reader.target()), std::get<Framing>(reader.framing()),
                                   reader.take_body(), offset};
        }
    }
}

}  // namespace quillbox::server
