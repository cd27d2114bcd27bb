// Feeds arbitrary bytes to the service's reading and checking of a note to store. Besides the
// reader's round trip: a note the service accepts must be one the client can go on to open, so
// its salt and nonce decode to the sizes the opening sequence takes and its content holds a tag.
#include <cstdlib>
#include <string_view>

#include "base64.hpp"
#include "crypto.hpp"
#include "models_round_trip.hpp"
#include "request_checks_fuzz.hpp"

namespace {

bool decodes_to_size(std::string_view text, std::size_t size) {
    const auto bytes = quillbox::crypto::decode_base64(text);
    return bytes && bytes->size() == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace crypto = quillbox::crypto;
    const auto request = quillbox::fuzz::read_round_trip<quillbox::models::CreateNoteRequest>(data, size);
    if (!request) return 0;
    const auto rejection = quillbox::server::check_create_note(*request);
    quillbox::fuzz::check_rejection(rejection);
    if (rejection) return 0;
    const auto sealed = crypto::decode_base64(request->encrypted_content);
    if (!decodes_to_size(request->salt, crypto::salt_size) || !decodes_to_size(request->nonce, crypto::nonce_size) ||
        !sealed || sealed->size() < crypto::tag_size) {
        std::abort();
    }
    return 0;
}
