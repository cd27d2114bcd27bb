// Feeds arbitrary bytes to the reading of a note reference (a bare ID or a note URL). Besides not
// crashing: the fragment is everything after the first "#"; a bare ID is the text before it; an
// http(s) URL yields a note ID and an origin such that the note's own URL on that origin names the same
// note again; a URL without an ID and a URL that does not parse fail with their own errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "note_reference.hpp"

namespace {

[[noreturn]] void violation(const char* what, std::string_view first, std::string_view second) {
    std::fprintf(stderr, "%s:\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(first.size()), first.data(),
                 static_cast<int>(second.size()), second.data());
    std::abort();
}

void check_fragment(std::string_view input, const quillbox::NoteReference& reference) {
    const std::size_t hash = input.find('#');
    if (hash == std::string_view::npos) {
        if (reference.fragment) violation("fragment without a \"#\"", input, *reference.fragment);
        return;
    }
    if (reference.fragment != input.substr(hash + 1)) violation("fragment is not the text after \"#\"", input, "");
    if (const auto token = quillbox::fragment_token(*reference.fragment)) {
        if (token->find("||") != std::string::npos || reference.fragment->find("||" + *token) == std::string::npos) {
            violation("deletion token is not the text after \"||\"", *reference.fragment, *token);
        }
    }
}

// Whether the URL has a scheme whose path is made of "/" segments, like the service's own URLs; other
// schemes have an opaque path (a blob URL's is a whole URL) or an opaque origin ("null").
bool has_hierarchical_path(std::string_view input) {
    // The URL parser drops leading C0 controls and spaces, and lowercases the scheme.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    const std::string_view scheme = input.substr(0, input.find(':'));
    for (const std::string_view special : {"http", "https", "ws", "wss", "ftp"}) {
        if (std::ranges::equal(scheme, special, [](char a, char b) { return (a | 0x20) == b; })) return true;
    }
    return false;
}

// The URL the service gives a note, built from what was read, must read back to the same note.
void check_note_url(const quillbox::NoteReference& reference) {
    const std::string url = *reference.origin + "/view/" + reference.note_id;
    const auto again = quillbox::parse_note_reference(url);
    if (!again) violation("the note's URL does not read", url, again.error().to_error().message());
    if (again->note_id != reference.note_id) violation("note ID changes through its URL", reference.note_id, again->note_id);
    if (again->origin != reference.origin) violation("origin changes through the note's URL", *reference.origin, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto reference = quillbox::parse_note_reference(input);
    if (!reference) {
        if (reference.error().to_error().message().empty()) violation("refusal without a message", input, "");
        return 0;
    }
    check_fragment(input, *reference);
    if (!reference->origin) {
        if (reference->note_id != input.substr(0, input.find('#'))) violation("bare ID is not the text", input, reference->note_id);
        return 0;
    }
    if (reference->note_id.empty() || reference->note_id.starts_with('/')) {
        violation("URL gives an empty ID or one with a leading \"/\"", input, reference->note_id);
    }
    if (has_hierarchical_path(input)) check_note_url(*reference);
    return 0;
}
