// Standard base64 both ways (encode_base64, decode_base64) against libsodium's bare
// sodium_bin2base64 and sodium_base642bin. The size is that of the binary side.
//
// Baselines as for sealing: libsodium's call into a buffer allocated once ("sodium") and into one
// allocated for each call ("sodium_fresh"); and OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock
// into a buffer allocated once ("openssl"), the coder under ours. Decoding does more than the
// bare calls on purpose: it checks alphabet, padding and trailing bits first, which OpenSSL does
// not do at all and libsodium not strictly.

#include "base64.hpp"
#include "crypto.hpp"
#include "side_by_side.hpp"

#include <openssl/evp.h>
#include <sodium/randombytes.h>
#include <sodium/utils.h>

#include <memory>

namespace {

using namespace quillbox;
using namespace quillbox::bench;

constexpr int variant = sodium_base64_VARIANT_ORIGINAL;

struct Material {
    std::vector<std::uint8_t> bytes;
    std::string text;

    explicit Material(std::size_t size) : bytes(size) {
        (void)crypto::initialise();
        randombytes_buf(bytes.data(), bytes.size());
        text = crypto::encode_base64(bytes);
    }

    // With libsodium's terminating NUL.
    std::size_t encoded_size() const { return sodium_base64_ENCODED_LEN(bytes.size(), variant); }
};

void sodium_encode(char* out, const Material& material) {
    benchmark::DoNotOptimize(sodium_bin2base64(out, material.encoded_size(), material.bytes.data(),
                                               material.bytes.size(), variant));
}

void sodium_decode(std::uint8_t* out, const Material& material) {
    std::size_t length = 0;
    const int status = sodium_base642bin(out, material.bytes.size(), material.text.data(), material.text.size(),
                                         nullptr, &length, nullptr, variant);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out);
}

void openssl_encode(char* out, const Material& material) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), material.bytes.data(),
                                             static_cast<int>(material.bytes.size())));
}

void openssl_decode(std::uint8_t* out, const Material& material) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(material.text.data()),
                                             static_cast<int>(material.text.size())));
}

void BM_Base64Encode(benchmark::State& state) {
    const Material material(static_cast<std::size_t>(state.range(0)));
    // Zeroed, so that its pages are in place before the first timed call.
    const auto preallocated = std::make_unique<char[]>(material.encoded_size());
    run_side_by_side(state, material.bytes.size(),
                     {
                         {"encode_base64",
                          [&] {
                              std::string text = crypto::encode_base64(material.bytes);
                              benchmark::DoNotOptimize(text.data());
                          }},
                         {"sodium", [&] { sodium_encode(preallocated.get(), material); }},
                         {"sodium_fresh",
                          [&] { sodium_encode(std::make_unique_for_overwrite<char[]>(material.encoded_size()).get(), material); }},
                         {"openssl", [&] { openssl_encode(preallocated.get(), material); }},
                     });
}

void BM_Base64Decode(benchmark::State& state) {
    const Material material(static_cast<std::size_t>(state.range(0)));
    const std::size_t size = material.bytes.size();
    // Zeroed, so that its pages are in place before the first timed call.
    // Room for OpenSSL's output, which keeps the zero bytes that padding decodes to.
    const auto preallocated = std::make_unique<std::uint8_t[]>(material.text.size() / 4 * 3);
    run_side_by_side(state, size,
                     {
                         {"decode_base64",
                          [&] {
                              auto bytes = crypto::decode_base64(material.text);
                              benchmark::DoNotOptimize(bytes->data());
                          }},
                         {"sodium", [&] { sodium_decode(preallocated.get(), material); }},
                         {"sodium_fresh",
                          [&] { sodium_decode(std::make_unique_for_overwrite<std::uint8_t[]>(size).get(), material); }},
                         {"openssl", [&] { openssl_decode(preallocated.get(), material); }},
                     });
}

}  // namespace

BENCHMARK(BM_Base64Encode)->Apply(at_note_sizes);
BENCHMARK(BM_Base64Decode)->Apply(at_note_sizes);
