// thermel-check: reads thermel.ini as thermel does and says, one line each, what will not do
// what it looks like.
//
//   thermel-check [--online] [FILE]
//
// FILE is by default the thermel.ini that thermel beside this program reads (found beside the
// program, or beside the file that a link to it names: /usr/bin/thermel-check leads to
// /usr/lib/thermel, whose thermel.ini leads to /etc/thermel/thermel.ini). Action programs and
// the notification script are looked up in that same program directory. Each finding is one
// line on standard output, "FILE:LINE: text"; a file that thermel cannot load gets the
// library's messages on standard error and one line. --online also asks the Bot API whether
// it takes the token and the chats. Exit status 0: nothing found; 1: findings; 2: usage.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <iniparser/iniparser.h>

#include "command-line.h"
#include "config-check.h"
#include "ini-lines.h"
#include "online-check.h"
#include "sensor-loop.h"

static const char *me = "thermel-check";

static const CommandLine command_line = {
    .program = me,
    .synopsis = "[--online] [FILE]",
    .about = "Reads thermel.ini as thermel reads it and says, one line each (FILE:LINE: ...),\n"
             "what will not do what it looks like: thresholds, entries and remarks, unknown\n"
             "or repeated sections and keys, number settings, sensor names, safe ranges and\n"
             "[ALARM], the bot's token and chats, the notification script. FILE is by\n"
             "default the thermel.ini that thermel beside this program reads; programs are\n"
             "looked up in that program directory. Exit status: 0 nothing found, 1 findings\n"
             "(or a file thermel cannot load), 2 usage.\n",
    .options_help = "  --online           also ask the Bot API whether it takes the token (getMe)\n"
                    "                     and each chat (getChat); $CHATPUSH_API names another\n"
                    "                     API address\n",
    .page = "thermel-check(1)",
    .options = {{"online", no_argument, nullptr, 'n'}},
    .short_options = "",
    .most_operands = 1,
};

// thermel's program directory: beside this program, or beside the file a link to it names.
static std::string program_directory(const char *argv0)
{
    const std::string dir = std::filesystem::path(program_path(argv0, F_OK)).parent_path().string();
    return dir.empty() ? "." : dir;
}

int main(int argc, char **argv)
{
    bool online = false;
    std::vector<std::string> operands;
    if (const int status = read_command_line(argc, argv, command_line, [&](int, const char *) { online = true; }, operands);
        status >= 0)
        return status;
    const bool have_file = !operands.empty();
    std::string file = have_file ? operands.front() : "";

    program_dir = program_directory(argv[0]);
    std::string where = file;
    if (!have_file) {
        file = program_dir + "/thermel.ini";
        // Named as the file that is edited: /etc/thermel/thermel.ini for the package's link.
        std::error_code error;
        const auto real = std::filesystem::canonical(file, error);
        where = error ? file : real.string();
    }

    pINI = load_configuration(file.c_str());
    if (pINI == nullptr) {
        std::printf("%s: thermel cannot load this file and ends at start with status 1\n", shown(where).c_str());
        return 1;
    }
    read_sensor_settings();
    const IniLines lines = read_ini_lines(file);
    std::vector<Finding> findings = check_configuration(lines, program_dir);
    if (online) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const std::vector<Finding> answers = check_online(lines);
        findings.insert(findings.end(), answers.begin(), answers.end());
        curl_global_cleanup();
    }
    std::stable_sort(findings.begin(), findings.end(), [](const Finding &a, const Finding &b) { return a.line < b.line; });
    for (const Finding &finding : findings)
        std::printf("%s:%d: %s\n", shown(where).c_str(), finding.line, finding.text.c_str());
    iniparser_freedict(pINI);
    return findings.empty() ? 0 : 1;
}
