// Key derivation against its floor and against OpenSSL's own PBKDF2.
//
// 100,000 PBKDF2-HMAC-SHA-256 iterations cannot cost less than 200,000 SHA-256 compressions
// run one after another (each needs the previous one's result), so that chain, through the
// same compression function, is the floor. The target is derive_key <= 1.25 x floor.
// Run with --benchmark_repetitions=5 for min/median/max of each figure and of the ratios.

#include "crypto.hpp"
#include "sha256_block.hpp"
#include "side_by_side.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string_view>

namespace {

using namespace quillbox::crypto;
using quillbox::bench::thread_cpu_time;

constexpr std::string_view password = "Zq3-xL_0aB9cD8eF7gH6iJ5k";
constexpr Salt salt = {0x8f, 0x1e, 0x22, 0x6b, 0x90, 0x0d, 0xc4, 0x37, 0x5a, 0xe1, 0x73, 0x0b, 0xbd, 0x42, 0x19, 0x66};
constexpr std::size_t floor_compressions = 2 * static_cast<std::size_t>(key_derivation_iterations);

void derive_once() {
    const Key key = derive_key(password, salt);
    benchmark::DoNotOptimize(key.bytes().data());
}

// The chaining words carry each compression's result into the next one.
void floor_once() {
    sha256::Context context;
    sha256::init(context);
    std::array<std::uint8_t, sha256::block_size> block{};
    for (std::size_t index = 0; index < floor_compressions; ++index) sha256::compress(context, block);
    benchmark::DoNotOptimize(context.h);
}

void openssl_once() {
    std::array<std::uint8_t, key_size> key{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                      static_cast<int>(key_derivation_iterations), EVP_sha256(), static_cast<int>(key.size()),
                      key.data());
    benchmark::DoNotOptimize(key.data());
}

void in_milliseconds_with_spread(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", quillbox::bench::minimum)
        ->ComputeStatistics("max", quillbox::bench::maximum);
}

void BM_DeriveKey(benchmark::State& state) {
    for (auto _ : state) derive_once();
}
void BM_Sha256Floor(benchmark::State& state) {
    for (auto _ : state) floor_once();
}
void BM_OpenSslPbkdf2(benchmark::State& state) {
    for (auto _ : state) openssl_once();
}

// The three measured side by side in each iteration, so that the ratios see the same machine
// state: derive_key / floor and PKCS5_PBKDF2_HMAC / floor, in thread CPU time.
void BM_RatiosToFloor(benchmark::State& state) {
    std::chrono::nanoseconds derive{}, floor{}, openssl{};
    for (auto _ : state) {
        const auto start = thread_cpu_time();
        derive_once();
        const auto derived = thread_cpu_time();
        floor_once();
        const auto floored = thread_cpu_time();
        openssl_once();
        const auto done = thread_cpu_time();
        derive += derived - start;
        floor += floored - derived;
        openssl += done - floored;
    }
    const auto ratio = [&](std::chrono::nanoseconds measured) {
        return static_cast<double>(measured.count()) / static_cast<double>(floor.count());
    };
    state.counters["derive_key/floor"] = ratio(derive);
    state.counters["openssl/floor"] = ratio(openssl);
    state.counters["floor_ms"] =
        static_cast<double>(floor.count()) / 1e6 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_DeriveKey)->Apply(in_milliseconds_with_spread);
BENCHMARK(BM_Sha256Floor)->Apply(in_milliseconds_with_spread);
BENCHMARK(BM_OpenSslPbkdf2)->Apply(in_milliseconds_with_spread);
BENCHMARK(BM_RatiosToFloor)->Apply(in_milliseconds_with_spread);
