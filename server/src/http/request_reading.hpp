#pragma once

// How the service reads a request off the connection: the bounds its HTTP parser is set up with, the
// accounting of chunk headers against the head and body limits, and a reading of a whole request from
// bytes at hand that applies all of it with the framing rules. The connection code reads
// asynchronously with the same pieces; this header keeps the HTTP library out of its includers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http_limits.hpp"
#include "request_framing.hpp"

namespace quillbox::server {

// The parser's bound on the request line and header fields.
std::uint32_t parser_head_limit(const HttpLimits& limits);

// Whether a body of the given framing is refused before it is read, for announcing too many bytes.
bool announces_too_large_body(const Framing& framing, const HttpLimits& limits);

// The chunk headers of one body, judged one by one with running totals: extensions count against the
// head limit (they are metadata a client could otherwise send without end), announced sizes against
// the body limit. The parser checks the structure of the extensions but lets any byte through in a
// quoted value, a bare line feed included, which another reader of the same bytes may take for the end
// of the line; so their characters are checked here.
class ChunkAccount {
public:
    enum class Verdict { accept, malformed, head_too_large, body_too_large };

    explicit ChunkAccount(const HttpLimits& limits) : limits_(limits) {}

    Verdict add(std::uint64_t size, std::string_view extensions);

private:
    const HttpLimits& limits_;
    std::uint64_t extension_bytes_ = 0;
    std::uint64_t announced_ = 0;
};

// A request read whole; `consumed` is where it ended in the bytes, so what follows is the next request.
struct ReadRequest {
    std::string method;
    std::string target;
    Framing framing;
    std::string body;
    std::size_t consumed = 0;
};

// Why bytes hold no acceptable request: they stop before one ends, break the syntax, exceed a limit,
// or carry a framing the rules refuse (`Reply` is the answer the service sends for it).
enum class ReadFault { incomplete, malformed, head_too_large, body_too_large };
using RequestReading = std::variant<ReadRequest, ReadFault, Reply>;

// Reads the first request in `bytes` exactly as the service does on a connection that delivered them.
RequestReading read_request(std::string_view bytes, const HttpLimits& limits);

}  // namespace quillbox::server
