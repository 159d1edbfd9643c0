// Text routines: words out of a delimited text, decimal temperatures as tenths, shell quoting.
#pragma once

#include <cstdint>
#include <string>

// Copies text (terminator included) into buffer, which must hold strlen(text) + 1 bytes, and
// returns the word with the given number (counted from 1), terminated inside buffer. Words are
// separated by runs of any character of separators; leading and trailing separators are ignored
// and an empty field is never a word. Null when text is null or has fewer words.
char *extract_word(uint8_t number, const char *text, const char *separators, char *buffer);

// Reads a decimal temperature with at most one counted decimal place as temp10 (tenths of a
// degree Celsius): "25.5" is 255, "25" and "25." are 250, ".5" is 5. Further decimals are dropped
// without rounding; what is no number reads as 0. The text is changed in place.
int xchg2temp10(char *text);

// The text as one word for the system shell: in single quotes, each ' written as '\''.
std::string shell_quote(const std::string &text);
