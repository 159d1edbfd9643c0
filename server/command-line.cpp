// The companion programs' command line: --help and --version for all of them, getopt_long for
// their own options.
#include "command-line.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr int help_key = 0x10000;  // keys outside the programs' own, which are letters
constexpr int version_key = 0x10001;
}

int usage_error(const CommandLine &line)
{
    std::fprintf(stderr, "usage: %s%s%s\n", line.program, *line.synopsis != '\0' ? " " : "", line.synopsis);
    return 2;
}

int read_command_line(int argc, char **argv, const CommandLine &line,
                      const std::function<void(int key, const char *value)> &take, std::vector<std::string> &operands)
{
    std::vector<option> options = line.options;
    options.push_back({"help", no_argument, nullptr, help_key});
    options.push_back({"version", no_argument, nullptr, version_key});
    options.push_back({nullptr, 0, nullptr, 0});
    // getopt says what is wrong with an option, naming the program by argv[0], which is a path
    // when a unit or a link starts it: it reads a copy that begins with the program's name.
    std::vector<char *> words(argv, argv + argc);
    if (words.empty())
        words.push_back(nullptr);
    std::string name = line.program;
    words[0] = name.data();
    words.push_back(nullptr);
    argc = static_cast<int>(words.size()) - 1;
    optind = 0;  // a fresh scan, also of a second command line in one process
    opterr = 1;
    for (;;) {
        const int key = getopt_long(argc, words.data(), line.short_options, options.data(), nullptr);
        if (key == -1)
            break;
        if (key == help_key) {
            std::printf("usage: %s%s%s\n\n%s\nOptions:\n%s"
                        "  --help             show this help and end\n"
                        "  --version          show the version and end\n\n"
                        "The manual page: %s\n",
                        line.program, *line.synopsis != '\0' ? " " : "", line.synopsis, line.about, line.options_help,
                        line.page);
            return 0;
        }
        if (key == version_key) {
            std::printf("%s (thermel) %s\n", line.program, THERMEL_VERSION);
            return 0;
        }
        if (key == '?')
            return usage_error(line);
        if (take)
            take(key, optarg);
    }
    operands.assign(words.begin() + optind, words.begin() + argc);
    if (line.most_operands >= 0 && operands.size() > static_cast<size_t>(line.most_operands)) {
        std::fprintf(stderr, "%s: %s: '%s'\n", line.program, line.most_operands == 0 ? "takes no operand" : "too many operands",
                     operands[static_cast<size_t>(line.most_operands)].c_str());
        return usage_error(line);
    }
    return -1;
}
