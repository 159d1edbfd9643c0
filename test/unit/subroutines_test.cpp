// Unit tests of the text routines: words out of entry values and command lines, temp10 readings.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "subroutines.h"

namespace {

// One row of the word table: word() passes number, text and separators to extract_word, and the
// test compares the answer with the expected word. An empty optional stands for a null pointer, as
// text going in and as result coming out.
struct WordCase {
    int number;
    std::optional<std::string> text;
    const char *separators;
    std::optional<std::string> word;
};

std::optional<std::string> word(const WordCase &c)
{
    // Room for the whole text and its terminator, one byte for null. The 'X' filling keeps a
    // missing terminator from being hidden by zeros already there.
    std::vector<char> buffer(c.text ? c.text->size() + 1 : 1, 'X');
    const char *found = extract_word(static_cast<uint8_t>(c.number), c.text ? c.text->c_str() : nullptr, c.separators, buffer.data());
    if (found == nullptr)
        return std::nullopt;
    // The result must point into the buffer, not into the text; the string returned below copies
    // it before the buffer goes.
    EXPECT_GE(found, buffer.data());
    EXPECT_LT(found, buffer.data() + buffer.size());
    return std::string(found);
}

TEST(ExtractWord, PicksNumberedWords)
{
    // Words count from 1, so 0 finds none. Runs of separators and those at the ends make no empty
    // words: "||25||x|" has 25 and x, no third. Each character of separators splits by itself, and
    // others stay in the word, as the blank in " Warm".
    const WordCase cases[] = {
        {1, "25.5|Warm", "|", "25.5"},
        {2, "25.5|Warm", "|", "Warm"},
        {2, "25.5", "|", std::nullopt},
        {2, "||25||x|", "|", "x"},
        {1, "||25||x|", "|", "25"},
        {3, "||25||x|", "|", std::nullopt},
        {1, "|", "|", std::nullopt},
        {1, "", "|", std::nullopt},
        {1, std::nullopt, "|", std::nullopt},
        {3, "fan set 5", " ", "5"},
        {2, "fan set 5", " ", "set"},
        {1, "fan\ton", " ", "fan\ton"},
        {2, "25.5 | Warm", "|", " Warm"},
        {1, "25.5 | Warm", "|", "25.5 "},
        {1, "   ", " ", std::nullopt},
        {2, "a,b;c", ",;", "b"},
        {0, "a b", " ", std::nullopt},
    };
    for (const WordCase &c : cases)
        EXPECT_EQ(word(c), c.word) << "word " << c.number << " of " << c.text.value_or("(null)");
}

TEST(ExtractWord, EndsTheCopyBehindTheWord)
{
    const char text[] = "fan set 5";
    // sizeof counts the terminator too: 10 bytes for 9 characters.
    std::vector<char> buffer(sizeof text);
    const char *found = extract_word(1, text, " ", buffer.data());
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(buffer.data(), "fan");
    EXPECT_STREQ(text, "fan set 5");  // the text itself is left alone
}

TEST(ExtractWord, LeavesTheBufferAloneForNull)
{
    char buffer[4] = "abc";
    EXPECT_EQ(extract_word(1, nullptr, "|", buffer), nullptr);
    EXPECT_STREQ(buffer, "abc");
}

TEST(ExtractWord, CarriesLongTextsWhole)
{
    const std::string remark(1000, 'r');
    const std::string value = "25.0|" + remark;
    std::vector<char> buffer(value.size() + 1);
    EXPECT_EQ(std::string(extract_word(2, value.c_str(), "|", buffer.data())), remark);
}

TEST(Xchg2temp10, ReadsTenthsOfADegree)
{
    // Further decimals are cut, not rounded: 25.56 gives 255. The sign holds even when the whole
    // part is zero, so -0.5 gives -5. Huge values stop at 214748364 degrees either way, whose
    // tenfold still fits an int.
    const std::pair<const char *, int> cases[] = {
        {"25", 250}, {"25.5", 255}, {"25.56", 255}, {"-3.5", -35}, {"0.5", 5}, {".5", 5}, {"0", 0},
        {"25.", 250}, {"25.0", 250}, {"-0.5", -5}, {"12abc", 120}, {"abc", 0}, {"", 0}, {"0x10", 0},
        {"0.05", 0}, {" 25.5 ", 255}, {"-275", -2750}, {"99999999999", 2147483640}, {"-99999999999", -2147483640},
        // The first point counts; the text behind its one decimal is dropped, points and all.
        {"25.5.1", 255}, {"1.2.3", 12}, {"-3.5.9", -35},
    };
    for (const auto &[text, temp10] : cases) {
        // The routine gets a writable copy of the literal, with + 1 bringing the terminator along.
        std::vector<char> buffer(text, text + std::strlen(text) + 1);
        EXPECT_EQ(xchg2temp10(buffer.data()), temp10) << text;
    }
}

TEST(ShellQuote, QuotesEveryCharacter)
{
    // Nothing can be escaped inside single quotes, so a quote in the text closes them, follows as
    // \' and opens them again: it's becomes 'it'\''s'. Empty text still gives '', which the shell
    // keeps as an argument.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"$(touch x) `id`; rm -rf /", "'$(touch x) `id`; rm -rf /'"},
        {"''", "''\\'''\\'''"},
    };
    for (const auto &[text, quoted] : cases)
        EXPECT_EQ(shell_quote(text), quoted) << text;
}

}  // namespace
