// The shared core's sealing, opening and strict base64 on the command line, so that the pages' unit
// tests check their JavaScript against it byte for byte:
//   seal_tool seal PASSWORD SALT_B64 NONCE_B64   plaintext on stdin; prints the base64 sealed content
//   seal_tool open PASSWORD CONTENT_B64 SALT_B64 NONCE_B64   prints the plaintext, or the error
//   seal_tool decode TEXT                         exit 0 and the bytes in hex when strict base64 accepts
//   seal_tool constants                           the sealing sizes and the note choices, as JSON
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <quillbox/app/note_choices.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "crypto.hpp"

namespace {

using namespace quillbox;

// The outermost message: the one the opening steps fix.
int report(const Error& error) {
    std::cerr << error.message() << '\n';
    return 1;
}

template <typename Fixed>
bool decode_fixed(std::string_view text, Fixed& out) {
    auto bytes = crypto::decode_base64(text);
    if (!bytes || bytes->size() != out.size()) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

int seal(std::string_view password, std::string_view salt_text, std::string_view nonce_text) {
    crypto::Salt salt{};
    crypto::Nonce nonce{};
    if (!decode_fixed(salt_text, salt) || !decode_fixed(nonce_text, nonce)) {
        std::cerr << "bad salt or nonce\n";
        return 2;
    }
    const std::string plaintext{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const crypto::Key key = crypto::derive_key(password, salt);
    auto sealed = crypto::encrypt(crypto::as_bytes(plaintext), key, nonce);
    if (!sealed) return report(sealed.error().to_error());
    std::cout << crypto::encode_base64(*sealed);
    return 0;
}

int decode(std::string_view text) {
    auto bytes = crypto::decode_base64(text);
    if (!bytes) return report(bytes.error());
    for (const std::uint8_t byte : *bytes) std::printf("%02x", byte);
    return 0;
}

// The values the pages must share with both programs, as the compiled code holds them.
int constants() {
    fmt::print(R"({{"password_alphabet":"{}","password_length":{},"salt_size":{},"nonce_size":{},"key_size":{},)"
               R"("tag_size":{},"key_derivation_iterations":{},"allowed_expiry_days":[{}],"allowed_max_views":[{}]}})",
               crypto::password_alphabet, crypto::password_length, crypto::salt_size, crypto::nonce_size,
               crypto::key_size, crypto::tag_size, crypto::key_derivation_iterations,
               fmt::join(models::allowed_expiry_days, ","), fmt::join(models::allowed_max_views, ","));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!crypto::initialise()) return 2;
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (verb == "seal" && argc == 5) return seal(argv[2], argv[3], argv[4]);
    if (verb == "open" && argc == 6) {
        auto text = crypto::open_note(argv[3], argv[4], argv[5], argv[2]);
        if (!text) return report(text.error());
        std::cout << *text;
        return 0;
    }
    if (verb == "decode" && argc == 3) return decode(argv[2]);
    if (verb == "constants" && argc == 2) return constants();
    std::cerr << "usage: seal_tool seal|open|decode|constants ...\n";
    return 2;
}
