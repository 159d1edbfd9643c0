// The bot's answers: the commands of a message, and /status, /limits and /help, from thermel's
// settings and its export.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "export.h"

// The command of a message's text, in lower case: "/status" of "/status", "/Status",
// "/status@ThisBot" and "/status@thisbot now" when username is "ThisBot"; "" when the text is
// no command or one for another bot. A command is "/" and 1 to 32 letters, digits or "_", maybe
// "@" and a bot's name, then the text's end or a blank. Bot names compare without regard to
// case, as Telegram's do.
std::string command_of(const std::string &text, const std::string &username);

// The answer to a command the bot does not know, in a private chat: one line that points at
// /help. (In a group it may be meant for another bot, so it gets none there.)
std::string unknown_command_text();

// The answer to /status at now: every named sensor's last reading, its age and the nearest rise
// and fall thresholds around it, the last poll with a reading, and a warning when that is older
// than three poll cycles or thermel is not polling. export_path is EXPORT:textfile (empty when
// not set); exported is null when that file could not be read. Uses the settings that
// read_sensor_settings read. ini: the thermel.ini that names export_path, named in the answer
// when the file is missing or unreadable. marks: text behind each sensor's reading (the alarms'
// out-of-range mark), none when null.
std::string status_text(const std::string &export_path, const Exported *exported, time_t now, const std::string &host,
                        const std::string &ini = "", const std::array<std::string, sensor_count> *marks = nullptr);

// The answer to /limits: the entries of every named sensor, in the order of the file.
std::string limits_text();

// A command the bot answers: its name without the slash, the arguments it takes as /help shows
// them, and what it answers.
struct BotCommand {
    std::string name;
    std::string arguments;
    std::string what;
};

// The commands in the order /help lists them: the text of /help and the menu that clients show
// (setMyCommands).
extern const std::vector<BotCommand> bot_commands;

// The answer to /help.
std::string help_text();

// A temperature in degrees Celsius with one decimal, as the answers show it: "21.5".
std::string one_decimal(double celsius);
