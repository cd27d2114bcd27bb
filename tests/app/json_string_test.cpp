#include <quillbox/app/models.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillbox::models {
namespace {

std::string as_json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(AppendJsonString, EscapesExactlyWhatJsonRequires) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\0"sv, R"("\u0000")"},
        {"\x01\x07\x0b\x0e\x1a\x1b\x1f", R"("\u0001\u0007\u000b\u000e\u001a\u001b\u001f")"},
        {"a/b</script>", R"("a/b</script>")"},
        {"\x7f", "\"\x7f\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
        {" ~", R"(" ~")"},
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(as_json_string(text), json);
    }
}

TEST(AppendJsonString, AppendsToWhatIsAlreadyThere) {
    std::string out = "prefix:";
    append_json_string(out, "a\nb");
    EXPECT_EQ(out, "prefix:\"a\\nb\"");
}

// A text made only of escapes grows sixfold, well past the room first set aside for it.
TEST(AppendJsonString, EscapesLongTextsThatGrowWhenEscaped) {
    std::string text;
    std::string expected = "\"";
    for (int round = 0; round < 5000; ++round) {
        text += "\x01\"x\n";
        expected += "\\u0001\\\"x\\n";
    }
    expected += "\"";
    EXPECT_EQ(as_json_string(text), expected);
}

}  // namespace
}  // namespace quillbox::models
