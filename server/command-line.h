// The command line of the companion programs: --help, --version, the refusal of an unknown
// option, and each program's own options, read with getopt_long.
#pragma once

#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

// What a program takes and what its --help says.
struct CommandLine {
    const char *program;          // its name, in the usage and the messages: "thermel-bot"
    const char *synopsis;         // what follows the name in the usage line: "[--setup]"
    const char *about;            // what it does, in lines of at most 80 columns, each ending in \n
    const char *options_help;     // a line for each of its own options, its text at column 22, or ""
    const char *page;             // its manual page: "thermel-bot(8)"
    std::vector<option> options;  // its own long options, for getopt_long; val is the key
    const char *short_options;    // its own short options, for getopt_long: "o:" for -o FILE
    int most_operands;            // the operands it takes at the most; -1 for any number
};

// Reads argv's options in order, handing each of the program's own to take with its key and
// value (null for an option without one); options and operands may come in any order, "--"
// ends the options. -1 when the program is to go on, its operands then in operands. Otherwise
// the status to end with: 0 after --help (the usage and the help on standard output) or
// --version (one line); 2 after an unknown or ambiguous option, an option without its value
// or one with a value it takes none, and too many operands: getopt's message or a line of
// its own, and the usage line, on standard error.
int read_command_line(int argc, char **argv, const CommandLine &line,
                      const std::function<void(int key, const char *value)> &take, std::vector<std::string> &operands);

// The usage line on standard error, for a command line the program cannot use: 2, the status.
int usage_error(const CommandLine &line);
