// Fuzz target: the text routines, and the quoting of the notification script's command line:
// the shell must hand back exactly the three arguments that went in.
//
// Input: up to three texts separated by NUL bytes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "subroutines.h"

static void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

static void words(const std::string &text, const char *separators)
{
    for (uint8_t number = 0; number < 5; ++number) {
        std::vector<char> buffer(text.size() + 1);
        const char *word = extract_word(number, text.c_str(), separators, buffer.data());
        if (word == nullptr)
            continue;
        check(word >= buffer.data() && word < buffer.data() + buffer.size(), "word inside the buffer");
        check(*word != '\0' && std::strpbrk(word, separators) == nullptr, "a word is not empty and holds no separator");
    }
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    xchg2temp10(copy.data());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 3)
            parts.emplace_back();
        else if (data[i] != 0)
            parts.back() += static_cast<char>(data[i]);
    }
    parts.resize(3);
    for (const std::string &part : parts) {
        words(part, "|");
        words(part, " ");
        words(part, parts[0].empty() ? "|" : parts[0].substr(0, 3).c_str());
    }

    // As thermel calls the script: each argument quoted, joined by blanks.
    std::string command = "printf '%s\\000'";
    for (const std::string &part : parts)
        command += ' ' + shell_quote(part);
    FILE *shell = popen(command.c_str(), "r");
    check(shell != nullptr, "the shell runs");
    // Read to the end whatever interrupts the read: libFuzzer's timer signal does, and a shell
    // left with output it cannot write dies of SIGPIPE.
    std::string output;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fileno(shell), chunk, sizeof chunk);
        if (got > 0)
            output.append(chunk, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    int status;
    while ((status = pclose(shell)) == -1 && errno == EINTR) {
    }
    check(status == 0, "the shell succeeds");
    check(output == parts[0] + '\0' + parts[1] + '\0' + parts[2] + '\0', "the shell hands back the arguments");
    return 0;
}
