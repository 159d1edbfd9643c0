// Fuzz target: the bot's readers of what comes from outside: an answer of the Bot API, the
// updates of getUpdates, getMe's username, a message's command, a button's callback data and the
// alarms' state file, and thermel's export file with the /status made of it.
//
// Input: any text, read as each of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bot-alarms.h"
#include "bot-api.h"
#include "bot-replies.h"
#include "utf8.h"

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
                check(update.message || update.press_message || update.chat_id == 0,
                      "a chat only for a message or a button's message");
        } else {
            check(updates.empty(), "no updates from what is no list");
        }
        bot_username(result);
    }
    const std::string command = command_of(text, "ThermelBot");
    check(command.empty() || (command[0] == '/' && command.size() >= 2 && command.size() <= 33 &&
                              command.find_first_not_of("/abcdefghijklmnopqrstuvwxyz0123456789_", 1) == std::string::npos),
          "a command is \"/\" and up to 32 lower-case letters, digits or \"_\"");
    // A press with data that is no acknowledge or offered snooze of the open alarm's id changes
    // nothing but the pressed message's buttons.
    AlarmContext context;
    context.names[0] = "Fridge";
    context.settings.ranges[0].high = 75;
    context.chats = {"111"};
    AlarmState alarms;
    Exported warm;
    warm.temperature[0] = 13.1;
    warm.read_at[0] = 1700000000;
    observe(alarms, warm, 1700000000, context);
    alarms.outbox.clear();
    press(alarms, "111", 1, text, "Anna", 1700000000, context);
    const Alarm &alarm = alarms.sensors[0].alarm;
    const bool ours = text == "a:0:1" || text == "s:0:1:3600" || text == "s:0:1:28800";
    check(ours || (alarm.acknowledged_by.empty() && alarm.snoozed_until == 0), "only our data acknowledges or snoozes");
    check(ours || alarms.outbox.size() <= 1, "other data tells no chat");
    AlarmState read;
    if (state_of(text, read))
        check(state_of(state_text(read), read), "a state read is written readably");
    const Exported exported = parse_export(text);
    const std::string status = status_text("/x.prom", &exported, 1700000000, text);
    check(valid_utf8(status) == status, "/status is UTF-8 whatever the host name");
    return 0;
}
