// Text routines: words out of a delimited text, decimal temperatures as tenths, shell quoting.
#include "subroutines.h"

#include <climits>
#include <cstdlib>
#include <cstring>

char *extract_word(uint8_t number, const char *text, const char *separators, char *buffer)
{
    if (text == nullptr)
        return nullptr;
    std::strcpy(buffer, text);

    auto is_separator = [separators](char c) { return c != '\0' && std::strchr(separators, c) != nullptr; };
    unsigned count = 0;
    char *word = nullptr;
    for (char *p = buffer; *p != '\0';) {
        if (is_separator(*p)) {
            if (count == number) {
                *p = '\0';
                return word;
            }
            ++p;
            continue;
        }
        if (++count == number)
            word = p;
        while (*p != '\0' && !is_separator(*p))
            ++p;
    }
    return word;
}

// atoi without its undefined behaviour on overflow: the value is clamped so that it can still
// be multiplied by ten.
static int clamped_atoi(const char *text)
{
    long long value = std::strtoll(text, nullptr, 10);
    const long long limit = INT_MAX / 10;
    if (value > limit)
        return static_cast<int>(limit);
    if (value < -limit)
        return static_cast<int>(-limit);
    return static_cast<int>(value);
}

int xchg2temp10(char *text)
{
    char *point = std::strchr(text, '.');
    if (point == nullptr || point[1] == '\0')
        return clamped_atoi(text) * 10;
    point[0] = point[1];
    point[1] = '\0';
    return clamped_atoi(text);
}

std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}
