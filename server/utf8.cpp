// Invalid UTF-8 replaced by U+FFFD, for the export's labels and the texts of the bot and bridge.
#include "utf8.h"

namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";

// The bytes that may follow lead byte 0xE0 to 0xF4 as its second byte; later continuation bytes
// are 0x80 to 0xBF alike. These bounds leave out overlong forms, surrogates and U+110000 up.
bool second_byte_fits(unsigned char lead, unsigned char byte)
{
    if (lead == 0xE0)
        return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED)
        return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0)
        return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4)
        return byte >= 0x80 && byte <= 0x8F;
    return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;  // of the whole character that lead begins; 0: lead begins none
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        size_t valid = length == 0 ? 0 : 1;  // bytes of the character seen to fit so far
        while (valid > 0 && valid < length && i + valid < text.size()) {
            const auto byte = static_cast<unsigned char>(text[i + valid]);
            if (valid == 1 ? !second_byte_fits(lead, byte) : byte < 0x80 || byte > 0xBF)
                break;
            ++valid;
        }
        if (valid == length && length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}
