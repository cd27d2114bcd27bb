#pragma once

#include "crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::crypto::testing_support {

// libsodium is initialised once for the whole test binary, as the entry does at start-up.
class SodiumEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(initialise().has_value()); }
};
inline ::testing::Environment* const sodium_environment =
    ::testing::AddGlobalTestEnvironment(new SodiumEnvironment);

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Hex digits, with blanks between bytes allowed for readability.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 0; index < hex.size();) {
        if (hex[index] == ' ') {
            ++index;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(index, 2)), nullptr, 16)));
        index += 2;
    }
    return bytes;
}

}  // namespace quillbox::crypto::testing_support
