#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quillbox {
namespace {

TEST(ValidateUtf8, AcceptsWellFormedText) {
    constexpr std::string_view texts[] = {
        "",
        "plain ASCII\n\ttext",
        std::string_view("NUL \0 inside", 12),
        "\xC2\x80 and \xDF\xBF",                  // the two-byte range
        "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80",  // three bytes, just around the surrogates
        "\xEF\xBF\xBF",                            // U+FFFF
        "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",       // U+10000 and U+10FFFF
        "⚠️ ✓ Grüße, 日本語, 🎉",
    };
    for (const std::string_view text : texts) {
        const auto valid = validate_utf8(text);
        EXPECT_TRUE(valid.has_value()) << text << ": " << valid.error().message();
    }
}

struct Malformed {
    std::string_view name;
    std::string_view text;
    std::string_view error;
};

constexpr Malformed malformed[] = {
    {"stray continuation byte", "ab\x80", "invalid UTF-8 sequence at byte offset 2"},
    {"overlong two-byte form", "\xC0\xAF", "invalid UTF-8 sequence at byte offset 0"},
    {"overlong three-byte form", "x\xE0\x80\xAF", "invalid UTF-8 sequence at byte offset 1"},
    {"overlong four-byte form", "\xF0\x8F\xBF\xBF", "invalid UTF-8 sequence at byte offset 0"},
    {"UTF-16 surrogate", "ok \xED\xA0\x80", "invalid UTF-8 sequence at byte offset 3"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", "invalid UTF-8 sequence at byte offset 0"},
    {"byte never used", "a\xFF" "b", "invalid UTF-8 sequence at byte offset 1"},
    {"lead byte followed by ASCII", "\xE2\x28\xA1", "invalid UTF-8 sequence at byte offset 0"},
    {"bad byte after good text", "Grüße\xFE", "invalid UTF-8 sequence at byte offset 7"},
    {"Latin-1 text", "caf\xE9 au lait", "invalid UTF-8 sequence at byte offset 3"},
    {"lone lead byte at the end", "abc\xC3", "incomplete UTF-8 sequence at byte offset 3"},
    {"three-byte sequence cut short", "\xE2\x82", "incomplete UTF-8 sequence at byte offset 0"},
    {"four-byte sequence cut short", "hi \xF0\x9F\x8E", "incomplete UTF-8 sequence at byte offset 3"},
    {"byte never used at the end", "abc\xC0", "invalid UTF-8 sequence at byte offset 3"},
};

TEST(ValidateUtf8, NamesTheOffsetOfTheFirstBadSequence) {
    for (const Malformed& text : malformed) {
        SCOPED_TRACE(text.name);
        const auto valid = validate_utf8(text.text);
        ASSERT_FALSE(valid.has_value());
        EXPECT_EQ(valid.error().message(), text.error);
    }
}

}  // namespace
}  // namespace quillbox
