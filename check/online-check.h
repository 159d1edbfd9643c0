// What the Bot API says of the bot's token and chats: getMe and getChat.
#pragma once

#include <vector>

#include "config-check.h"
#include "ini-lines.h"

// Asks the Bot API (api_base(): $CHATPUSH_API or Telegram's) whether it takes BOT:token, and
// then each of BOT:chat_id and BOT:chat_id2, from the configuration that pINI holds. Findings
// when it refuses one or cannot be reached; none when there is no token of the right form to
// ask with (check_configuration says so).
std::vector<Finding> check_online(const IniLines &lines);
