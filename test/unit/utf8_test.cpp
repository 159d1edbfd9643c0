// Unit tests of the UTF-8 repair: valid text passes unchanged, each broken part is one U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace {

// A std::string rather than a literal, so that + can join it to the literals in the table.
const std::string R = "\xef\xbf\xbd";  // U+FFFD

// One row of the repair table; what only labels a failure. The texts are std::string because a NUL
// inside would end a plain C string.
struct Case {
    const char *what;
    std::string text;
    std::string expected;
};

TEST(ValidUtf8, ReplacesEachMaximalBrokenPart)
{
    // A cut but valid beginning is one part: e2 82 gives one R. After e0 the byte 80 is not
    // allowed, so e0 80 af gives three. Literals are split after some escapes, as in "\xbc" "che",
    // because a hex escape would take the following c as another digit.
    const Case cases[] = {
        {"ASCII", "Kitchen 25.5", "Kitchen 25.5"},
        {"two, three and four bytes", "K\xc3\xbc" "che \xe2\x82\xac \xf0\x9f\x94\xbc", "K\xc3\xbc" "che \xe2\x82\xac \xf0\x9f\x94\xbc"},
        {"Latin-1 \xfc", "K\xfc" "che", "K" + R + "che"},
        {"Latin-1 at the end", "Gew\xe4" "chshaus\xe4", "Gew" + R + "chshaus" + R},
        {"a lone continuation byte", "a\x80" "b", "a" + R + "b"},
        {"two continuation bytes are two parts", "\x80\xbf", R + R},
        {"a cut three-byte character", "\xe2\x82", R},
        {"a cut character before ASCII", "\xe2\x82" "x", R + "x"},
        {"a cut four-byte character, then a whole one", "\xf0\x9f\x94\xf0\x9f\x94\xbc", R + "\xf0\x9f\x94\xbc"},
        {"overlong slash", "\xc0\xaf", R + R},
        {"overlong three bytes", "\xe0\x80\xaf", R + R + R},
        {"a surrogate", "\xed\xa0\x80", R + R + R},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"never a lead byte", "\xf5\xff", R + R},
        {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(valid_utf8(c.text), c.expected) << c.what;
}

}  // namespace
