// What a loaded thermel.ini holds that will not do what it looks like: its findings, each tied
// to the line it concerns.
#pragma once

#include <string>
#include <vector>

#include "ini-lines.h"

struct Finding {
    int line;          // the line of the file it concerns, counted from 1
    std::string text;  // English, one line
};

// The findings of the configuration that pINI holds, after read_sensor_settings(), whose lines
// are lines; programs and the notification script are looked up in dir, thermel's program
// directory. Secrets (the token) are never part of a text.
std::vector<Finding> check_configuration(const IniLines &lines, const std::string &dir);

// Whether text has the form of a bot token as @BotFather gives it: digits, ":" and the key's
// letters, digits, "_" and "-". Only such a token goes into an address.
bool token_form(const std::string &text);

// A text from the file as it can be shown on one line: valid UTF-8, control characters as "?".
std::string shown(const std::string &text);
