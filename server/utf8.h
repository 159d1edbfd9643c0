// Text as the peers that parse it want it: valid UTF-8, whatever bytes thermel.ini holds.
#pragma once

#include <string>
#include <string_view>

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, one for each maximal
// part of a sequence that could have begun a character (as Unicode recommends), so "K\xfc" +
// "che" is "K\xef\xbf\xbd" + "che". Valid text comes back unchanged. Surrogates and code points
// past U+10FFFF are not UTF-8; overlong forms are not either.
std::string valid_utf8(std::string_view text);
