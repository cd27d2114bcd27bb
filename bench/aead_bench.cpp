// Sealing and opening (crypto::encrypt and crypto::decrypt) against libsodium's bare
// XChaCha20-Poly1305 calls.
//
// Two baselines: the bare call into a buffer allocated once ("bare"), the least the cipher can
// cost, and the bare call into a buffer allocated for each call ("bare_fresh"). Ours returns a
// new buffer every time, and at 64 MiB a new buffer is a fresh mapping whose first touch takes
// one page fault per 4 KiB, so ours/bare_fresh is what the wrapper itself costs and ours/bare
// what it costs with its allocation.

#include "crypto.hpp"
#include "side_by_side.hpp"

#include <sodium/crypto_aead_xchacha20poly1305.h>
#include <sodium/randombytes.h>

#include <memory>

namespace {

using namespace quillbox;
using namespace quillbox::bench;

struct Material {
    crypto::Key key;
    crypto::Nonce nonce{};
    crypto::Bytes plaintext;
    crypto::Bytes sealed;

    explicit Material(std::size_t size) : plaintext(size) {
        // Picks libsodium's fastest cipher code for this CPU, as the program does at start.
        (void)crypto::initialise();
        randombytes_buf(key.bytes().data(), key.bytes().size());
        randombytes_buf(nonce.data(), nonce.size());
        randombytes_buf(plaintext.data(), plaintext.size());
        sealed = *crypto::encrypt(plaintext, key, nonce);
    }
};

void bare_seal(std::uint8_t* out, const Material& material) {
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &length, material.plaintext.data(), material.plaintext.size(),
                                               nullptr, 0, nullptr, material.nonce.data(),
                                               material.key.bytes().data());
    benchmark::DoNotOptimize(out);
}

void bare_open(std::uint8_t* out, const Material& material) {
    unsigned long long length = 0;
    const int status = crypto_aead_xchacha20poly1305_ietf_decrypt(out, &length, nullptr, material.sealed.data(),
                                                                  material.sealed.size(), nullptr, 0,
                                                                  material.nonce.data(), material.key.bytes().data());
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out);
}

void BM_Seal(benchmark::State& state) {
    const Material material(static_cast<std::size_t>(state.range(0)));
    const std::size_t sealed_size = material.plaintext.size() + crypto::tag_size;
    // Zeroed, so that its pages are in place before the first timed call.
    const auto preallocated = std::make_unique<std::uint8_t[]>(sealed_size);
    run_side_by_side(state, material.plaintext.size(),
                     {
                         {"encrypt",
                          [&] {
                              auto sealed = crypto::encrypt(material.plaintext, material.key, material.nonce);
                              benchmark::DoNotOptimize(sealed->data());
                          }},
                         {"bare", [&] { bare_seal(preallocated.get(), material); }},
                         {"bare_fresh",
                          [&] { bare_seal(std::make_unique_for_overwrite<std::uint8_t[]>(sealed_size).get(), material); }},
                     });
}

void BM_Open(benchmark::State& state) {
    const Material material(static_cast<std::size_t>(state.range(0)));
    const std::size_t size = material.plaintext.size();
    // Zeroed, so that its pages are in place before the first timed call.
    const auto preallocated = std::make_unique<std::uint8_t[]>(size);
    run_side_by_side(state, size,
                     {
                         {"decrypt",
                          [&] {
                              auto opened = crypto::decrypt(material.sealed, material.key, material.nonce);
                              benchmark::DoNotOptimize(opened->data());
                          }},
                         {"bare", [&] { bare_open(preallocated.get(), material); }},
                         {"bare_fresh",
                          [&] { bare_open(std::make_unique_for_overwrite<std::uint8_t[]>(size).get(), material); }},
                     });
}

}  // namespace

BENCHMARK(BM_Seal)->Apply(at_note_sizes);
BENCHMARK(BM_Open)->Apply(at_note_sizes);
