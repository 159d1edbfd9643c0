// Where each section and key of an INI file stands: the file read line by line as iniparser
// reads it, since iniparser keeps no line numbers.
//
// iniparser's rules, as far as names go: a line loses its blanks at both ends (isspace); empty
// lines and those beginning with ";" or "#" are skipped; a line ending in "\" is joined to the
// next. "[...]" opens the section named by the text up to the first "]" (an empty "[]" leaves
// the section as it was); any other line names a key by the text before its first "=". Names
// are lower-cased (A to Z). Lines iniparser cannot parse are its to report.
#include "ini-lines.h"

#include <cctype>
#include <fstream>

static std::string stripped(const std::string &text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

static std::string lowered(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One joined line, beginning on line number.
static void read_line(const std::string &text, int number, std::string &section, IniLines &lines)
{
    const std::string line = stripped(text);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return;
    if (line[0] == '[' && line.back() == ']') {
        const size_t close = line.find(']');
        if (close > 1)
            section = lowered(stripped(line.substr(1, close - 1)));
        lines.sections.push_back({section, line, number});
        return;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
        return;  // a syntax error, which fails the load
    const std::string key = stripped(line.substr(0, equals));
    lines.keys.push_back({section + ":" + lowered(key), key, number});
    lines.last[lines.keys.back().name] = number;
}

IniLines read_ini_lines(const std::string &path)
{
    IniLines lines;
    std::ifstream in(path, std::ios::binary);
    std::string physical, joined, section;
    int number = 0, first = 0;
    bool joining = false;
    while (std::getline(in, physical)) {
        ++number;
        if (!joining)
            first = number;
        while (!physical.empty() && std::isspace(static_cast<unsigned char>(physical.back())))
            physical.pop_back();
        if (!physical.empty() && physical.back() == '\\') {
            physical.pop_back();
            joined += physical;
            joining = true;
            continue;
        }
        read_line(joined + physical, first, section, lines);
        joined.clear();
        joining = false;
    }
    if (joining)
        read_line(joined, first, section, lines);
    return lines;
}

int line_of(const IniLines &lines, const std::string &key)
{
    const auto found = lines.last.find(key);
    return found != lines.last.end() ? found->second : 0;
}
