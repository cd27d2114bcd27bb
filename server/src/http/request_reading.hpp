#pragma once

// How the service reads a request: one reader that takes bytes as they come and says what they hold
// so far, with the parser's bounds, the accounting of chunk headers against the head and body limits
// and the framing rules all applied in it. It does no I/O: the connection feeds it what it reads from
// the socket, and read_request feeds it bytes at hand, so both read a request alike. This header keeps
// the HTTP library out of its includers.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http_limits.hpp"
#include "request_framing.hpp"

namespace quillbox::server {

// Why bytes hold no acceptable request: they stop before one ends, break the syntax, or exceed a limit.
enum class ReadFault { incomplete, malformed, head_too_large, body_too_large };

// What the bytes fed so far hold.
enum class ReadState {
    // More bytes are needed to go on.
    need_bytes,
    // The head is read: its fields and its framing (or the answer that refuses it) are known. Reading
    // goes on with begin_body.
    head_read,
    // The body has filled the room it was given: give it more (grant_room) and feed the same bytes again.
    need_room,
    // The request is read whole.
    complete,
    // The bytes break the syntax or a limit (fault()); no request follows on this connection.
    refused,
};

struct ReadStep {
    // How many of the bytes fed were taken: the caller drops them and feeds the rest.
    std::size_t used = 0;
    ReadState state = ReadState::need_bytes;
};

// Reads one request; a connection makes one per request.
class RequestReader {
public:
    explicit RequestReader(const HttpLimits& limits);
    ~RequestReader();

    // Takes what it can of `bytes`, which start where the bytes taken so far ended.
    ReadStep put(std::string_view bytes);

    // After head_read.
    std::string_view method() const;
    std::string_view target() const;
    unsigned version() const;
    // Whether the client lets the connection stay open (HTTP/1.0 or "Connection: close" do not).
    bool keeps_alive() const;
    // The values of every field of that name, in the order received.
    std::vector<std::string_view> field_values(std::string_view name) const;
    // The first value of a field of that name, empty when there is none.
    std::string_view field(std::string_view name) const;
    // How the body is delimited, or the answer that refuses the head for its Host fields or its framing.
    const std::variant<Framing, Reply>& framing() const { return framing_; }

    // Starts reading the body of a head whose framing was accepted: complete when it has none,
    // refused when it announces more than the body limit, need_room otherwise. Its storage is
    // allocated at once, for the announced length (or the body limit), but left unwritten, so that
    // its pages take memory only as bytes fill them and it never moves; `at_most` lowers that for a
    // caller that holds every byte that will come. Throws std::bad_alloc when the system has no
    // address space to give.
    ReadState begin_body(std::size_t at_most = static_cast<std::size_t>(-1));
    // Lets the body fill up to `room` bytes in all, no more than its storage holds.
    void grant_room(std::size_t room);
    std::size_t room() const { return room_; }
    std::size_t capacity() const { return body_.size(); }
    // The body read, once complete.
    std::string take_body();

    // After refused.
    ReadFault fault() const { return fault_; }

private:
    struct Parser;

    ReadStep put_head(std::string_view bytes);
    ReadStep put_body(std::string_view bytes);
    ReadStep refuse(std::size_t used, ReadFault fault);
    // More bytes needed; unless `pending`, what the caller holds unread, fills the head limit, in
    // which the connection's buffer holds a line or head that would never end.
    ReadStep need_bytes(std::size_t used, std::size_t pending);

    const HttpLimits& limits_;
    std::unique_ptr<Parser> parser_;
    std::variant<Framing, Reply> framing_;
    std::string body_;
    std::size_t room_ = 0;
    std::size_t filled_ = 0;
    ReadFault fault_ = ReadFault::malformed;
};

// A request read whole; `consumed` is where it ended in the bytes, so what follows is the next request.
struct ReadRequest {
    std::string method;
    std::string target;
    Framing framing;
    std::string body;
    std::size_t consumed = 0;
};

// A refused framing is the `Reply` the service sends for it.
using RequestReading = std::variant<ReadRequest, ReadFault, Reply>;

// Reads the first request in `bytes` exactly as the service does on a connection that delivered them.
RequestReading read_request(std::string_view bytes, const HttpLimits& limits);

}  // namespace quillbox::server
