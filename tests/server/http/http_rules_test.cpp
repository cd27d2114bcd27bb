/*
 * Unit tests for the HTTP layer's guards, each driven directly without a running server. They
 * cover how a body's framing is chosen from its length and coding fields, which media types count
 * as JSON, and IP address and block parsing. They also cover the client address taken through
 * trusted proxies, per-address token buckets, the request reader under small limits, the shared
 * body-byte budget, the transfer pace floor and connection caps. Most are parameterized tables
 * whose rows are named for their case. The request reader is checked twice: once on the whole
 * input, and once fed in pieces with body room granted step by step, which must give the same
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "body_budget.hpp"
#include "client_address.hpp"
#include "connection_limits.hpp"
#include "http_limits.hpp"
#include "rate_limiter.hpp"
#include "request_framing.hpp"
#include "request_reading.hpp"

namespace quillbox::server::test {
namespace {

// One row of the framing table: the method, the Content-Length and Transfer-Encoding field values
// as received, and the expected outcome.
struct FramingCase {
    const char* name;
    const char* method;
    std::vector<std::string_view> content_lengths;
    std::vector<std::string_view> transfer_encodings;
    // 0 when the request is accepted.
    int refused_with;
    // Expected fixed length; 0 together with chunked false means a body-less framing is expected.
    std::uint64_t length = 0;
    bool chunked = false;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, AcceptsOnlyUnambiguousFraming) {
    const FramingCase& framing_case = GetParam();
    // The verdict is either a Reply refusing the request or the Framing chosen for its body.
    const auto verdict = request_framing(framing_case.method, framing_case.content_lengths, framing_case.transfer_encodings);
    if (framing_case.refused_with != 0) {
        ASSERT_TRUE(std::holds_alternative<Reply>(verdict));
        EXPECT_EQ(std::get<Reply>(verdict).status, framing_case.refused_with);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Framing>(verdict)) << std::get<Reply>(verdict).body;
    const Framing& framing = std::get<Framing>(verdict);
    EXPECT_EQ(std::holds_alternative<Chunked>(framing), framing_case.chunked);
    // For "length", 42 must come back as a FixedLength of 42. "zero_length" has length 0 and is
    // not chunked, so it expects NoBody rather than a zero-byte fixed length.
    if (framing_case.length != 0) {
        ASSERT_TRUE(std::holds_alternative<FixedLength>(framing));
        EXPECT_EQ(std::get<FixedLength>(framing).bytes, framing_case.length);
    } else if (!framing_case.chunked) {
        EXPECT_TRUE(std::holds_alternative<NoBody>(framing));
    }
}

// Only a single chunked coding (in any case, with surrounding spaces) or a single unsigned decimal
// length is taken. Repeats, lists, a sign, length plus chunked, gzip before chunked, or identity
// alone get 400. A POST with neither field gets 411, and an unknown or empty coding gets 501.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    ::testing::Values(FramingCase{"get_without_body", "GET", {}, {}, 0},
                      FramingCase{"length", "POST", {"42"}, {}, 0, 42},
                      FramingCase{"zero_length", "POST", {"0"}, {}, 0},
                      FramingCase{"chunked", "POST", {}, {"chunked"}, 0, 0, true},
                      FramingCase{"chunked_any_case", "POST", {}, {" Chunked "}, 0, 0, true},
                      FramingCase{"post_without_length", "POST", {}, {}, 411},
                      FramingCase{"two_lengths", "POST", {"5", "5"}, {}, 400},
                      FramingCase{"length_list", "POST", {"5, 5"}, {}, 400},
                      FramingCase{"signed_length", "POST", {"+5"}, {}, 400},
                      FramingCase{"length_and_chunked", "POST", {"5"}, {"chunked"}, 400},
                      FramingCase{"chunked_twice", "POST", {}, {"chunked, chunked"}, 400},
                      FramingCase{"chunked_in_two_fields", "POST", {}, {"chunked", "chunked"}, 400},
                      FramingCase{"gzip_then_chunked", "POST", {}, {"gzip, chunked"}, 400},
                      FramingCase{"identity", "POST", {}, {"identity"}, 400},
                      FramingCase{"unknown_coding", "POST", {}, {"identity, notchunked"}, 501},
                      FramingCase{"empty_coding", "POST", {}, {""}, 501}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(MediaTypeTest, TakesJsonWithParametersAndNothingElse) {
    // Case and surrounding spaces do not matter, and parameters after a semicolon are allowed. A
    // longer type name such as application/jsonx is not JSON.
    for (const char* json : {"application/json", "Application/JSON", "application/json; charset=utf-8", " application/json "}) {
        EXPECT_TRUE(is_json_media_type(json)) << json;
    }
    for (const char* other : {"", "text/plain", "application/jsonx", "application/x-www-form-urlencoded", "multipart/form-data"}) {
        EXPECT_FALSE(is_json_media_type(other)) << other;
    }
    // The Expect value matches regardless of case, but only as the whole token.
    EXPECT_TRUE(expects_continue("100-Continue"));
    EXPECT_FALSE(expects_continue("100-continued"));
}

// Parses a test address, throwing on a typo so the test stops there.
IpAddress address(const char* text) {
    auto parsed = parse_ip_address(text);
    if (!parsed) throw std::runtime_error(std::string("not an address: ") + text);
    return *parsed;
}

TEST(ClientAddressTest, ParsesAddressesAndBlocks) {
    EXPECT_TRUE(address("127.0.0.1").is_ipv4());
    EXPECT_FALSE(address("::1").is_ipv4());
    // An IPv4-mapped IPv6 address compares equal to the plain IPv4 one.
    EXPECT_EQ(address("::ffff:10.0.0.1"), address("10.0.0.1"));
    // Ports, brackets, zone suffixes, host names and trailing spaces are not addresses here.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "localhost", "[::1]", "fe80::1%eth0", "1.2.3.4 "}) {
        EXPECT_FALSE(parse_ip_address(bad).has_value()) << bad;
    }
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "nonsense/8"}) {
        EXPECT_FALSE(parse_address_block(bad).has_value()) << bad;
    }
    const auto block = parse_address_block("10.1.0.0/17");
    ASSERT_TRUE(block.has_value());
    EXPECT_TRUE(block->contains(address("10.1.127.255")));
    EXPECT_FALSE(block->contains(address("10.1.128.0")));
    EXPECT_FALSE(block->contains(address("::a01:1")));
    EXPECT_TRUE(parse_address_block("0.0.0.0/0")->contains(address("203.0.113.9")));
    // Even a /0 block matches only its own address family.
    EXPECT_FALSE(parse_address_block("0.0.0.0/0")->contains(address("2001:db8::1")));
}

TEST(ClientAddressTest, GroupsIpv6BySlash64) {
    // IPv6 addresses that share their first 64 bits share one limit key, while IPv4 keys stay per
    // address.
    EXPECT_EQ(address("2001:db8:1:2:aaaa::1").limit_key(), address("2001:db8:1:2:bbbb::9").limit_key());
    EXPECT_NE(address("2001:db8:1:2::1").limit_key(), address("2001:db8:1:3::1").limit_key());
    EXPECT_NE(address("10.0.0.1").limit_key(), address("10.0.0.2").limit_key());
}

// A peer address, the forwarded-for field values in arrival order, and the client address the
// service should take.
struct ForwardedCase {
    const char* name;
    const char* peer;
    std::vector<std::string_view> forwarded_for;
    const char* client;
};

class ForwardedForTest : public ::testing::TestWithParam<ForwardedCase> {};

TEST_P(ForwardedForTest, BelievesOnlyTrustedHops) {
    const TrustedProxies proxies({*parse_address_block("10.0.0.0/8"), *parse_address_block("::1")});
    const ForwardedCase& forwarded = GetParam();
    EXPECT_EQ(proxies.client_of(address(forwarded.peer), forwarded.forwarded_for), address(forwarded.client));
}

// Entries are read from the right: trusted hops are skipped and the first untrusted address is the
// client, so an entry the client wrote further left is never reached. An unreadable entry stops
// the walk at the last hop read, and an all-trusted list yields its leftmost entry. If the
// rightmost entry is already unreadable (bad port, broken bracket), the peer is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardedForTest,
    ::testing::Values(ForwardedCase{"untrusted_peer_is_the_client", "203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
                      ForwardedCase{"trusted_peer_without_header", "10.0.0.1", {}, "10.0.0.1"},
                      ForwardedCase{"one_hop", "10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
                      ForwardedCase{"spoofed_left_entry_ignored", "10.0.0.1", {"1.1.1.1, 198.51.100.1"}, "198.51.100.1"},
                      ForwardedCase{"trusted_hops_skipped", "10.0.0.1", {"198.51.100.1, 10.2.2.2 , 10.3.3.3"}, "198.51.100.1"},
                      ForwardedCase{"several_fields_in_order", "::1", {"198.51.100.1", "10.2.2.2"}, "198.51.100.1"},
                      ForwardedCase{"garbage_stops_at_last_known_hop", "10.0.0.1", {"198.51.100.1, junk, 10.2.2.2"}, "10.2.2.2"},
                      ForwardedCase{"all_trusted_leaves_leftmost", "10.0.0.1", {"10.9.9.9, 10.2.2.2"}, "10.9.9.9"},
                      // Some proxies write the client's port too.
                      ForwardedCase{"ipv4_with_port", "10.0.0.1", {"198.51.100.1:5678"}, "198.51.100.1"},
                      ForwardedCase{"ipv6_with_port", "10.0.0.1", {"[2001:db8::1]:80"}, "2001:db8::1"},
                      ForwardedCase{"bracketed_ipv6", "10.0.0.1", {"[2001:db8::1]"}, "2001:db8::1"},
                      ForwardedCase{"trusted_hop_with_port_skipped", "10.0.0.1", {"198.51.100.1, 10.2.2.2:443"}, "198.51.100.1"},
                      ForwardedCase{"port_out_of_range", "10.0.0.1", {"198.51.100.1, 203.0.113.1:65536"}, "10.0.0.1"},
                      ForwardedCase{"empty_port", "10.0.0.1", {"203.0.113.1:"}, "10.0.0.1"},
                      ForwardedCase{"unclosed_bracket", "10.0.0.1", {"[2001:db8::1:80"}, "10.0.0.1"},
                      ForwardedCase{"junk_after_bracket", "10.0.0.1", {"[2001:db8::1]x80"}, "10.0.0.1"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(RateLimiterTest, SpendsTheBurstThenRefillsEvenly) {
    HttpLimits limits;
    limits.contact_rate.per_minute = 3;
    RateLimiter limiter(limits);
    const auto start = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    const IpAddress client = address("192.0.2.1");
    // A rate of 3 per minute gives a burst of three and one new token every 20 seconds.
    for (int sent = 0; sent < 3; ++sent) EXPECT_FALSE(limiter.take(client, RateKind::Contact, start).has_value());
    // A refusal carries the wait until the next token: 60 s / 3 = 20 s.
    const auto wait = limiter.take(client, RateKind::Contact, start);
    ASSERT_TRUE(wait.has_value());
    EXPECT_NEAR(wait->count(), 20.0, 0.01);
    // Other kinds and other addresses have their own buckets.
    EXPECT_FALSE(limiter.take(client, RateKind::Create, start).has_value());
    EXPECT_FALSE(limiter.take(address("192.0.2.2"), RateKind::Contact, start).has_value());
    // At 19 s the token is not yet back; by 40 s it is.
    EXPECT_TRUE(limiter.take(client, RateKind::Contact, start + std::chrono::seconds(19)).has_value());
    EXPECT_FALSE(limiter.take(client, RateKind::Contact, start + std::chrono::seconds(40)).has_value());
}

TEST(RateLimiterTest, GivesBackTokensUpToTheBurst) {
    HttpLimits limits;
    limits.miss_rate.per_minute = 2;
    RateLimiter limiter(limits);
    const auto now = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    const IpAddress client = address("192.0.2.1");
    // Lookups that found their note give their tokens back: any number of them never spends the limit.
    for (int found = 0; found < 5; ++found) {
        ASSERT_FALSE(limiter.take(client, RateKind::Miss, now).has_value());
        limiter.give_back(client, RateKind::Miss, now);
    }
    // Given back beyond the burst, a token is not kept: two misses, then none.
    limiter.give_back(client, RateKind::Miss, now);
    // With a burst of 2 the bucket holds at most 2, so exactly two takes pass.
    EXPECT_FALSE(limiter.take(client, RateKind::Miss, now).has_value());
    EXPECT_FALSE(limiter.take(client, RateKind::Miss, now).has_value());
    EXPECT_TRUE(limiter.take(client, RateKind::Miss, now).has_value());
}

TEST(RateLimiterTest, ForgetsTheLeastRecentlySeenBeyondItsSize) {
    HttpLimits limits;
    limits.create_rate.per_minute = 1;
    // Room for two addresses, each allowed one create per minute.
    limits.rate_table_size = 2;
    RateLimiter limiter(limits);
    const auto now = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    const IpAddress first = address("192.0.2.1");
    const IpAddress second = address("192.0.2.2");
    EXPECT_FALSE(limiter.take(first, RateKind::Create, now).has_value());
    EXPECT_FALSE(limiter.take(second, RateKind::Create, now).has_value());
    // Seeing `first` again makes `second` the least recent, which the third address pushes out.
    EXPECT_TRUE(limiter.take(first, RateKind::Create, now).has_value());
    // The third address evicts second, keeping the table at two entries.
    EXPECT_FALSE(limiter.take(address("192.0.2.3"), RateKind::Create, now).has_value());
    EXPECT_EQ(limiter.remembered(), 2u);
    EXPECT_TRUE(limiter.take(first, RateKind::Create, now).has_value());
    // second was forgotten, so it starts again with a full bucket.
    EXPECT_FALSE(limiter.take(second, RateKind::Create, now).has_value());
    // An IPv6 host counts by its /64.
    EXPECT_FALSE(limiter.take(address("2001:db8::1"), RateKind::Create, now).has_value());
    EXPECT_TRUE(limiter.take(address("2001:db8::2"), RateKind::Create, now).has_value());
}

// The service's reading of a whole request under small limits, so that each limit is reached.
struct ReadingCase {
    const char* name;
    std::string bytes;
    // The fault, or the status of the refusal, or neither when the request is read.
    std::optional<ReadFault> fault;
    // Status of a Reply refusal; 0 when the request is not refused.
    int refused_with;
    // Expected body when the request is read.
    std::string body;
};

class RequestReadingTest : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(RequestReadingTest, ReadsOrRefusesAsTheConnectionDoes) {
    const ReadingCase& reading = GetParam();
    HttpLimits limits;
    // Small limits, an 80-byte head and a 10-byte body, so each case reaches its limit with little
    // input.
    limits.max_head_bytes = 80;
    limits.max_body_bytes = 10;
    const auto result = read_request(reading.bytes, limits);
    if (reading.fault) {
        ASSERT_TRUE(std::holds_alternative<ReadFault>(result));
        EXPECT_EQ(std::get<ReadFault>(result), *reading.fault);
    } else if (reading.refused_with != 0) {
        ASSERT_TRUE(std::holds_alternative<Reply>(result));
        EXPECT_EQ(std::get<Reply>(result).status, reading.refused_with);
    } else {
        ASSERT_TRUE(std::holds_alternative<ReadRequest>(result));
        const auto& read = std::get<ReadRequest>(result);
        EXPECT_EQ(read.body, reading.body);
        // A pipelined second request starts where the first ended.
        EXPECT_EQ(reading.bytes.substr(read.consumed), "NEXT");
    }
}

// Every accepted case ends with NEXT, the start of a pipelined request that must be left unread. A
// chunk size too large to hold is refused as body_too_large, and a chunk line of 90 zeros and a 1
// (91 bytes) is over the 80-byte head limit. two_lengths gets past the parser and is refused by
// the framing rules with 400.
INSTANTIATE_TEST_SUITE_P(
    Limits, RequestReadingTest,
    ::testing::Values(ReadingCase{"no_body", "GET / HTTP/1.1\r\nHost: x\r\n\r\nNEXT", {}, 0, ""},
                      ReadingCase{"length_at_limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789NEXT", {}, 0, "0123456789"},
                      ReadingCase{"length_over_limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", ReadFault::body_too_large, 0, ""},
                      ReadingCase{"chunks_at_limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\nNEXT", {}, 0, "0123456789"},
                      ReadingCase{"chunks_over_limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n", ReadFault::body_too_large, 0, ""},
                      ReadingCase{"huge_chunk_size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", ReadFault::body_too_large, 0, ""},
                      // Each extension is short; together they exceed the head limit.
                      ReadingCase{"extensions_add_up", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(40, 'a') +
                                      "\r\nx\r\n1;" + std::string(40, 'b') + "\r\ny\r\n0\r\n\r\n",
                                  ReadFault::head_too_large, 0, ""},
                      // Quoted extension values take escapes and bytes above 0x7F, but no control: a
                      // bare line feed there could end the line for another reader of the same bytes.
                      ReadingCase{"quoted_extension", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;q=\"a\\\"\xff\"\r\nx\r\n0\r\n\r\nNEXT", {}, 0, "x"},
                      ReadingCase{"line_feed_in_extension", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;q=\"a\nb\"\r\nx\r\n0\r\n\r\n",
                                  ReadFault::malformed, 0, ""},
                      ReadingCase{"control_in_last_extension", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0;q=\"\x01\"\r\n\r\n",
                                  ReadFault::malformed, 0, ""},
                      ReadingCase{"head_over_limit", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(80, 'v') + "\r\n\r\n", ReadFault::head_too_large, 0, ""},
                      ReadingCase{"cut_short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabc", ReadFault::incomplete, 0, ""},
                      ReadingCase{"bad_syntax", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", ReadFault::malformed, 0, ""},
                      // The parser refuses this one itself, before the framing rules see it.
                      ReadingCase{"length_and_chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", ReadFault::malformed, 0, ""},
                      ReadingCase{"two_lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", {}, 400, ""},
                      ReadingCase{"length_required", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", {}, 411, ""},
                      // One Host in HTTP/1.1, at most one in HTTP/1.0: a proxy and the service must not
                      // each take a different one.
                      ReadingCase{"host_missing", "GET / HTTP/1.1\r\n\r\n", {}, 400, ""},
                      ReadingCase{"host_twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {}, 400, ""},
                      ReadingCase{"host_twice_in_1_0", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", {}, 400, ""},
                      ReadingCase{"no_host_in_1_0", "GET / HTTP/1.0\r\n\r\nNEXT", {}, 0, ""},
                      // The connection's buffer holds no more than the head limit: a chunk line that
                      // fills it would never end there.
                      ReadingCase{"chunk_line_fills_the_buffer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      std::string(90, '0') + "1\r\nx\r\n0\r\n\r\nNEXT",
                                  ReadFault::head_too_large, 0, ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Reads `bytes` as a connection does that receives them `piece` bytes at a time and gives a body
// `room_step` more bytes of room each time it fills.
RequestReading read_in_pieces(std::string_view bytes, const HttpLimits& limits, std::size_t piece, std::size_t room_step) {
    RequestReader reader(limits);
    // Holds bytes that have arrived but are not yet used. consumed counts the used bytes, so the
    // result compares with the whole reading's.
    std::string buffer;
    std::size_t arrived = 0;
    std::size_t consumed = 0;
    // Builds the result that the whole-input reading gives; called only once the reader is
    // complete.
    const auto read = [&] {
        return ReadRequest{std::string(reader.method()), std::string(reader.target()), std::get<Framing>(reader.framing()),
                           reader.take_body(), consumed};
    };
    while (true) {
        const ReadStep step = reader.put(buffer);
        // Used bytes are dropped from the front, so buffer always starts at the reader's next
        // unread byte.
        buffer.erase(0, step.used);
        consumed += step.used;
        switch (step.state) {
            case ReadState::need_bytes: {
                // All input has arrived and the reader still wants more, so the request was cut
                // short.
                if (arrived == bytes.size()) return ReadFault::incomplete;
                // No more than the head limit ever sits in buffer, as on a real connection. For
                // example, a piece of 7 with only 3 bytes left takes 3.
                const std::size_t taken = std::min({piece, bytes.size() - arrived, limits.max_head_bytes - buffer.size()});
                buffer.append(bytes.substr(arrived, taken));
                arrived += taken;
                break;
            }
            case ReadState::head_read: {
                // A refusal decided from the head alone comes back as a Reply before any body is
                // read.
                if (const auto* refusal = std::get_if<Reply>(&reader.framing())) return *refusal;
                // A request without a body may be complete at once, or refused before its body is
                // read.
                const ReadState body = reader.begin_body();
                if (body == ReadState::refused) return reader.fault();
                if (body == ReadState::complete) return read();
                break;
            }
            // With a room step of 1, every body byte needs its own grant, which exercises every
            // pause.
            case ReadState::need_room: reader.grant_room(reader.room() + room_step); break;
            case ReadState::refused: return reader.fault();
            case ReadState::complete: return read();
        }
    }
}

// However the bytes are cut as they arrive, and however small the steps of room a body is given, the
// reading is the one made of them whole.
TEST_P(RequestReadingTest, ReadsAlikeWhateverPiecesTheBytesArriveIn) {
    const ReadingCase& reading = GetParam();
    HttpLimits limits;
    limits.max_head_bytes = 80;
    limits.max_body_bytes = 10;
    const auto whole = read_request(reading.bytes, limits);
    // Three ways of cutting (one byte at a time, 7 at a time, or all at once) times three room
    // steps of 1, 3 or the whole body limit.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, reading.bytes.size()}) {
        for (const std::size_t room_step : {std::size_t{1}, std::size_t{3}, limits.max_body_bytes}) {
            const auto pieces = read_in_pieces(reading.bytes, limits, piece, room_step);
            // The same kind of outcome first, then its contents.
            ASSERT_EQ(pieces.index(), whole.index()) << "pieces of " << piece << ", room in steps of " << room_step;
            if (const auto* fault = std::get_if<ReadFault>(&whole)) {
                EXPECT_EQ(std::get<ReadFault>(pieces), *fault);
            }
            if (const auto* refusal = std::get_if<Reply>(&whole)) {
                EXPECT_EQ(std::get<Reply>(pieces).status, refusal->status);
            }
            if (const auto* request = std::get_if<ReadRequest>(&whole)) {
                const auto& read = std::get<ReadRequest>(pieces);
                EXPECT_EQ(read.body, request->body);
                // consumed must match too, so a pipelined request would start at the same byte.
                EXPECT_EQ(read.consumed, request->consumed);
                EXPECT_EQ(read.method, request->method);
                EXPECT_EQ(read.target, request->target);
            }
        }
    }
}

TEST(BodyBudgetTest, SharesTheCapBetweenAddresses) {
    // A cap of 100 bytes across all addresses and 60 for any one address.
    BodyBudget budget(100, 60);
    const IpAddress greedy = address("192.0.2.1");
    const IpAddress other = address("192.0.2.2");
    EXPECT_TRUE(budget.try_take(greedy, 60));
    // However many connections it opens, one address stops at its share...
    EXPECT_FALSE(budget.try_take(greedy, 1));
    // ...and the others find the rest, up to the cap.
    EXPECT_TRUE(budget.try_take(other, 40));
    EXPECT_FALSE(budget.try_take(other, 1));
    EXPECT_EQ(budget.held(), 100u);
    // greedy drops to 50, freeing 10 that other can take (other reaches 50, still under 60). That
    // fills the cap again, so a third address gets nothing.
    budget.give_back(greedy, 10);
    EXPECT_TRUE(budget.try_take(other, 10));
    EXPECT_FALSE(budget.try_take(address("192.0.2.3"), 1));
    // An IPv6 host counts by its /64.
    budget.give_back(greedy, 50);
    budget.give_back(other, 50);
    // 2001:db8::1 and 2001:db8::2 share a /64 and so a 60-byte share; 2001:db8:0:1::2 is in
    // another /64.
    EXPECT_TRUE(budget.try_take(address("2001:db8::1"), 60));
    EXPECT_FALSE(budget.try_take(address("2001:db8::2"), 1));
    EXPECT_TRUE(budget.try_take(address("2001:db8:0:1::2"), 1));
    // peak keeps the highest total held so far, 100, although 61 is held now.
    EXPECT_EQ(budget.peak(), 100u);
}

TEST(BodyBudgetTest, ASharePassesItsBytesOnAndGivesThemBack) {
    // Cap and per-address share are both 100, so only the cap binds.
    BodyBudget budget(100, 100);
    const IpAddress client = address("192.0.2.1");
    {
        BudgetShare body(budget, client);
        // try_grow adds to the share's bytes, while try_hold sets them to the amount given:
        // growing by 30 then holding 50 leaves 50 held, not 80.
        EXPECT_TRUE(body.try_grow(30));
        EXPECT_TRUE(body.try_hold(50));
        // 101 exceeds the cap, so the call fails and the share keeps its 50.
        EXPECT_FALSE(body.try_hold(101));
        EXPECT_EQ(budget.held(), 50u);
        // Holding less gives the difference back to the budget.
        EXPECT_TRUE(body.try_hold(20));
        EXPECT_EQ(budget.held(), 20u);
        // Moving passes the 20 bytes on; the moved-from share then holds none.
        BudgetShare answer = std::move(body);
        EXPECT_EQ(body.bytes(), 0u);
        EXPECT_EQ(answer.bytes(), 20u);
        // Assigning a fresh share over the moved-from one returns nothing, since it held nothing.
        body = BudgetShare(budget, client);
        EXPECT_EQ(budget.held(), 20u);
    }
    // Leaving the scope destroys answer, which gives its 20 bytes back.
    EXPECT_EQ(budget.held(), 0u);
    // An unbound share holds nothing.
    EXPECT_FALSE(BudgetShare().try_grow(1));
}

struct PaceCase {
    const char* name;
    // Seconds after the start, and the bytes moved then.
    std::vector<std::pair<double, std::uint64_t>> moves;
    // Expected number of seconds after the start at which the transfer is cut.
    double deadline;
};

class TransferPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(TransferPaceTest, CutsATransferThatFallsBehindTheFloorRate) {
    HttpLimits limits;
    // A floor of 1000 bytes per second and a 2-second timeout.
    limits.min_transfer_rate = 1000;
    limits.transfer_timeout = Seconds(2);
    const auto start = TransferPace::Clock::time_point{} + std::chrono::hours(1);
    const auto at = [&](double seconds) { return start + std::chrono::duration_cast<TransferPace::Clock::duration>(Seconds(seconds)); };
    TransferPace pace(limits, start);
    for (const auto& [seconds, bytes] : GetParam().moves) pace.moved(bytes, at(seconds));
    EXPECT_NEAR(Seconds(pace.deadline() - start).count(), GetParam().deadline, 1e-6);
}

// The expected deadlines fit one rule: each move pushes the deadline later by bytes / 1000
// seconds, but never past the move's time plus 2 s. For ahead_then_slower: at 0.5 s, min(2 + 3,
// 0.5 + 2) = 2.5; at 2.5 s, min(2.5 + 0.5, 2.5 + 2) = 3.0.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferPaceTest,
    ::testing::Values(PaceCase{"silent_from_the_start", {}, 2.0},
                      PaceCase{"on_pace", {{1, 1000}, {2, 1000}, {3, 1000}}, 5.0},
                      // However much was announced or sent, a stall is cut after the timeout.
                      PaceCase{"burst_then_silence", {{0.1, 100'000}}, 2.1},
                      // A tenth of the rate earns a tenth of the time it takes.
                      PaceCase{"trickle", {{1, 100}, {2, 100}}, 2.2},
                      PaceCase{"ahead_then_slower", {{0.5, 3000}, {2.5, 500}}, 3.0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ConnectionLimitsTest, CapsPerAddressAndInAllExemptingProxies) {
    // At most 3 connections in all and 2 from any one address.
    ConnectionLimits limits(3, 2);
    const IpAddress client = address("192.0.2.1");
    const IpAddress proxy = address("10.0.0.1");
    EXPECT_EQ(limits.admit(client, false), Admission::Admitted);
    EXPECT_EQ(limits.admit(client, false), Admission::Admitted);
    EXPECT_EQ(limits.admit(client, false), Admission::AddressCapReached);
    // A trusted proxy skips the per-address cap but still counts toward the total, which it fills
    // to 3.
    EXPECT_EQ(limits.admit(proxy, true), Admission::Admitted);
    EXPECT_EQ(limits.admit(address("192.0.2.9"), false), Admission::TotalCapReached);
    limits.release(client, false);
    EXPECT_EQ(limits.admit(client, false), Admission::Admitted);
    // Two client connections plus the proxy's connection.
    EXPECT_EQ(limits.open(), 3u);
}

}  // namespace
}  // namespace quillbox::server::test
