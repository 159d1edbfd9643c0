// Fuzz target: the bot's readers of what comes from outside: an answer of the Bot API, the
// updates of getUpdates, getMe's username, and thermel's export file.
//
// Input: any text, read as each of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bot-api.h"
#include "bot-replies.h"

static void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    Answer answer;
    read_answer(text, answer);
    check(answer.problem.empty() || !answer.ok, "an answer with a problem is not ok");
    for (const std::string &result : {text, answer.result}) {
        std::vector<Update> updates;
        if (parse_updates(result, updates)) {
            for (const Update &update : updates)
                check(update.message || update.chat_id == 0, "a chat only for a message");
        } else {
            check(updates.empty(), "no updates from what is no list");
        }
        bot_username(result);
    }
    parse_export(text);
    return 0;
}
