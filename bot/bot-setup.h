// The chat set up at a terminal (thermel-bot --setup), and the edit of thermel.ini it makes.
#pragma once

#include <string>

// Asks for the bot's token (or takes it from thermel.ini) and checks it with getMe, waits for a
// message to the bot and asks whether its chat is the one to use, writes token and chat id into
// thermel.ini, and sends a test message through thermel's notification script. 0 when a chat
// was set up, 1 otherwise.
int run_setup();

// text, an INI file, with "key = value" in [section]: the first line that sets key there is
// replaced, else the line goes behind the section's last setting, else a new section ends the
// file. Names compare without regard to case; every other line stays byte for byte.
std::string set_ini_value(const std::string &text, const std::string &section, const std::string &key,
                          const std::string &value);
