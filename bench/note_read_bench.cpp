// Reading a 64 MiB NoteResponse body (models::read) against Boost.JSON's parser with a handler
// that does nothing.
//
// The empty handler is the floor of the parse. The reader must also keep the sealed content,
// one fresh string of nearly the body's size, and here a fresh 64 MiB string costs far more in
// page faults (one per 4 KiB on first touch) than the whole parse. The second baseline, the
// empty handler followed by one fresh copy of the content, is the floor of a reader that keeps
// it: read/empty_handler_copy measures the reader, read/empty_handler what reading costs.

#include "side_by_side.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <quillbox/app/models.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quillbox;
using namespace quillbox::bench;
namespace json = boost::json;

struct EmptyHandler {
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t, json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

// A body as the service sends it, `size` bytes long, almost all of it the sealed content.
std::string note_response_body(std::size_t size) {
    models::NoteResponse note{
        .id = "Xk3v9QpL2m",
        .encrypted_content = {},
        .salt = "AAECAwQFBgcICQoLDA0ODw==",
        .nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
        .content_type = models::ContentType::Markdown,
        .created_at = 1'767'225'600,
        .expires_at = 1'767'830'400,
        .view_count = 1,
        .max_views = 5,
        .image_token = "tok_2f1c",
        .image_token_expires = 1'767'229'200,
        .deletable = false,
    };
    const std::size_t rest = models::write(note).size();
    // Base64 text: a multiple of four characters from the standard alphabet.
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    note.encrypted_content.resize((size - rest) / 4 * 4);
    for (std::size_t index = 0; index < note.encrypted_content.size(); ++index) {
        note.encrypted_content[index] = alphabet[(index * 2654435761U >> 7) % alphabet.size()];
    }
    return models::write(note);
}

void parse_with_empty_handler(std::string_view body) {
    json::basic_parser<EmptyHandler> parser(json::parse_options{});
    json::error_code ec;
    const std::size_t parsed = parser.write_some(false, body.data(), body.size(), ec);
    if (ec || parsed != body.size()) std::abort();
}

void BM_ReadNoteResponse(benchmark::State& state) {
    const std::string body = note_response_body(static_cast<std::size_t>(state.range(0)));
    const auto read_once = models::read<models::NoteResponse>(body);
    if (!read_once) {
        state.SkipWithError(read_once.error().to_string().c_str());
        return;
    }
    constexpr std::string_view member = R"("encrypted_content":")";
    const std::string_view content =
        std::string_view(body).substr(body.find(member) + member.size(), read_once->encrypted_content.size());
    run_side_by_side(state, body.size(),
                     {
                         {"read",
                          [&] {
                              auto note = models::read<models::NoteResponse>(body);
                              benchmark::DoNotOptimize(note->encrypted_content.data());
                          }},
                         {"empty_handler", [&] { parse_with_empty_handler(body); }},
                         {"empty_handler_copy",
                          [&] {
                              parse_with_empty_handler(body);
                              std::string copy(content);
                              benchmark::DoNotOptimize(copy.data());
                          }},
                     });
}

}  // namespace

BENCHMARK(BM_ReadNoteResponse)
    ->Arg(static_cast<std::int64_t>(64 * mebibyte))
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);
