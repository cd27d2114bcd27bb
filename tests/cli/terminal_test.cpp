// How texts from outside are shown on a terminal: every control character and bidirectional
// formatting character made visible, everything else (UTF-8 included) unchanged.

#include <gtest/gtest.h>

#include <string>

#include "terminal.hpp"

namespace quillbox::terminal {
namespace {

struct VisibleCase {
    std::string text;
    std::string shown;
    std::string shown_keeping_line_breaks;
};

std::ostream& operator<<(std::ostream& out, const VisibleCase& c) { return out << c.shown; }

class VisibleTest : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleTest, ShowsControlsAndLeavesTheRest) {
    const VisibleCase& c = GetParam();
    EXPECT_EQ(visible(c.text), c.shown);
    EXPECT_EQ(visible(c.text, LineBreaks::Kept), c.shown_keeping_line_breaks);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VisibleTest,
    ::testing::Values(
        VisibleCase{"plain text, ünïcödé ✓ 😀", "plain text, ünïcödé ✓ 😀", "plain text, ünïcödé ✓ 😀"},
        VisibleCase{"", "", ""},
        // C0 controls in caret notation, NUL and the line break included; DEL as "^?".
        VisibleCase{std::string("a\0b", 3), "a^@b", "a^@b"},
        VisibleCase{"\x1b]0;title\x07\x1b[2J", "^[]0;title^G^[[2J", "^[]0;title^G^[[2J"},
        VisibleCase{"one\ntwo\r\tthree\x7f", "one^Jtwo^M^Ithree^?", "one\ntwo^M^Ithree^?"},
        VisibleCase{"\x1f", "^_", "^_"},
        // C1 controls (U+0080 to U+009F), CSI among them; U+00A0 is no control.
        VisibleCase{"\u0080x\u009b31m\u009f\u00a0", "<U+0080>x<U+009B>31m<U+009F>\u00a0", "<U+0080>x<U+009B>31m<U+009F>\u00a0"},
        // Bidirectional embeddings, overrides and isolates; their neighbours stay.
        VisibleCase{"\u2029\u202a\u202b\u202c\u202d\u202e\u202f", "\u2029<U+202A><U+202B><U+202C><U+202D><U+202E>\u202f",
                    "\u2029<U+202A><U+202B><U+202C><U+202D><U+202E>\u202f"},
        VisibleCase{"\u2065\u2066\u2067\u2068\u2069\u206a", "\u2065<U+2066><U+2067><U+2068><U+2069>\u206a",
                    "\u2065<U+2066><U+2067><U+2068><U+2069>\u206a"},
        // Bytes that are not UTF-8 pass as they are; a cut-off sequence is not read past its end.
        VisibleCase{"\xc2", "\xc2", "\xc2"}, VisibleCase{"\xe2\x80", "\xe2\x80", "\xe2\x80"},
        VisibleCase{"\xff\xfe", "\xff\xfe", "\xff\xfe"}));

}  // namespace
}  // namespace quillbox::terminal
