// Where each section and key of an INI file stands: the file read line by line as iniparser
// reads it, since iniparser keeps no line numbers.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

// A section header or a key line: the name as iniparser stores it (lower-cased; a key as its
// full name "section:key") and the file's line number, counted from 1, of the line it begins on.
struct Placed {
    std::string name;
    std::string written;  // the section or key as the file writes it
    int line;
};

struct IniLines {
    std::vector<Placed> sections;  // every section header in file order, repeats included
    std::vector<Placed> keys;      // every key line in file order, repeats included
    std::unordered_map<std::string, int> last;  // full key name: the line of its last setting
};

// Reads path. A file that cannot be read gives no lines; the loader has said why.
IniLines read_ini_lines(const std::string &path);

// The line of the last line that sets the full key name key (the one whose value counts), or 0.
int line_of(const IniLines &lines, const std::string &key);
