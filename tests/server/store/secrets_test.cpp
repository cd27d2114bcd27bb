#include "secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillbox::server {
namespace {

// Hands out the given first bytes of successive draws, the rest of each draw zero.
struct ScriptedSource {
    std::vector<std::uint8_t> first_bytes;
    std::size_t draws = 0;

    std::expected<void, std::error_code> operator()(std::span<std::uint8_t> out) {
        std::ranges::fill(out, 0);
        if (!out.empty()) out[0] = first_bytes.at(draws);
        ++draws;
        return {};
    }
};

TEST(RandomUrlSafeText, NeverBeginsWithAHyphen) {
    // 0xF8 puts 62, the alphabet's "-", into the first character; 0xFC gives "_", which may stay.
    ScriptedSource source{{0xF8, 0xF9, 0xFC}};
    const auto text = random_url_safe_text(note_id_bytes, std::ref(source));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(source.draws, 3U);
    EXPECT_EQ(*text, "_AAAAAAAAAAAAAAAAAAAAA");
}

TEST(RandomUrlSafeText, EncodesEveryDrawnBit) {
    ScriptedSource source{{0x00}};
    const auto text = random_url_safe_text(deletion_token_bytes, std::ref(source));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 43U);  // 256 bits in 6-bit characters, no padding
    EXPECT_EQ(source.draws, 1U);
}

}  // namespace
}  // namespace quillbox::server
