#pragma once

// The rules that decide how a request's body is delimited, stricter than the HTTP parser's own: any
// doubt about where a body ends is a way to smuggle a second request past a proxy, so it ends the
// connection instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "reply.hpp"

namespace quillbox::server {

struct NoBody {};
struct FixedLength {
    std::uint64_t bytes = 0;
};
struct Chunked {};
using Framing = std::variant<NoBody, FixedLength, Chunked>;

// The framing of a request from its Content-Length and Transfer-Encoding field values (each list in
// the order received), or the answer that refuses it: 400 for ambiguous framing, 501 for a transfer
// coding this service does not decode, 411 for a method that needs a body but announced none.
std::variant<Framing, Reply> request_framing(std::string_view method, const std::vector<std::string_view>& content_lengths,
                                             const std::vector<std::string_view>& transfer_encodings);

// The answer that refuses a request for its Host fields, if any: an HTTP/1.1 request names its host
// exactly once, and no request twice, so that the service and a proxy in front cannot each take a
// different one.
std::optional<Reply> host_refusal(unsigned version, std::size_t host_fields);

// Whether a Content-Type value names JSON, parameters (such as a charset) aside.
bool is_json_media_type(std::string_view content_type);

// Whether an Expect value asks for "100 Continue".
bool expects_continue(std::string_view expect);

}  // namespace quillbox::server
