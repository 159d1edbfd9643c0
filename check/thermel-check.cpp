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

#include <curl/curl.h>
#include <iniparser/iniparser.h>

#include "config-check.h"
#include "ini-lines.h"
#include "online-check.h"
#include "sensor-loop.h"

static const char *me = "thermel-check";

static const char *const usage_line = "usage: thermel-check [--online] [FILE]\n";

static int usage_error(const std::string &why)
{
    std::fprintf(stderr, "%s: %s\n%s", me, why.c_str(), usage_line);
    return 2;
}

static void help()
{
    std::printf("%s", usage_line);
    std::printf("Reads thermel.ini as thermel reads it and says, one line each (FILE:LINE: ...), what will not\n"
                "do what it looks like: thresholds, entries and remarks, unknown or repeated sections and keys,\n"
                "number settings, sensor names, the bot's token and chats, the notification script.\n"
                "\n"
                "  FILE       the file to check; by default the thermel.ini that thermel beside this\n"
                "             program reads. Programs are looked up in that program directory.\n"
                "  --online   also ask the Bot API whether it takes the token (getMe) and each chat\n"
                "             (getChat); $CHATPUSH_API names another API address\n"
                "  --help     this text\n"
                "  --version  the version\n"
                "\n"
                "Exit status: 0 nothing found, 1 findings (or a file thermel cannot load), 2 usage.\n");
}

// thermel's program directory: beside this program, or beside the file a link to it names.
static std::string program_directory(const char *argv0)
{
    std::filesystem::path program = argv0 != nullptr ? argv0 : "";
    if (program.string().find('/') == std::string::npos || access((program.parent_path() / "thermel.ini").c_str(), F_OK) != 0) {
        std::error_code error;
        const auto real = std::filesystem::canonical("/proc/self/exe", error);
        if (!error)
            program = real;
    }
    const std::string dir = program.parent_path().string();
    return dir.empty() ? "." : dir;
}

int main(int argc, char **argv)
{
    bool online = false;
    std::string file;
    bool have_file = false;
    for (int n = 1; n < argc; ++n) {
        const std::string argument = argv[n];
        if (argument == "--help") {
            help();
            return 0;
        }
        if (argument == "--version") {
            std::printf("%s %s\n", me, THERMEL_VERSION);
            return 0;
        }
        if (argument == "--online")
            online = true;
        else if (argument.starts_with("-") && argument != "-")
            return usage_error("unknown option " + argument);
        else if (have_file)
            return usage_error("one file at most");
        else {
            file = argument;
            have_file = true;
        }
    }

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
