// What the Bot API says of the bot's token and chats: getMe and getChat, through the bot's API
// module.
//
// getMe answers {"ok":true,"result":{...the bot...}} for a token it takes and HTTP 401
// Unauthorized (404 for a malformed one) otherwise; getChat with chat_id answers the chat, or
// HTTP 400 "Bad Request: chat not found" for a chat the bot cannot reach.
#include "online-check.h"

#include <string>

#include <iniparser/iniparser.h>

#include "bot-api.h"
#include "sensor-loop.h"

// Seconds each call may take.
constexpr long call_timeout = 15;

// Why an answer is no "ok": the API's own words, or why no answer came. Names no token.
static std::string refusal(const Answer &answer)
{
    if (!answer.reached)
        return "cannot reach the Bot API at " + api_base() + ": " + answer.problem;
    std::string why = "HTTP " + std::to_string(answer.http);
    if (!answer.description.empty())
        why += ": " + shown(answer.description);
    else if (!answer.problem.empty())
        why += ": " + answer.problem;
    return why;
}

std::vector<Finding> check_online(const IniLines &lines)
{
    std::vector<Finding> findings;
    const char *token = iniparser_getstring(pINI, "bot:token", nullptr);
    if (token == nullptr || !token_form(token))
        return findings;
    const int token_line = line_of(lines, "bot:token");
    const Answer me = api_call(token, "getMe", {}, call_timeout);
    if (!me.ok) {
        findings.push_back({token_line, me.reached ? "the Bot API refuses the token (" + refusal(me) +
                                                         "): no message can be sent; set the token @BotFather gives"
                                                   : "token: " + refusal(me)});
        api_release();
        return findings;
    }
    for (const char *key : {"bot:chat_id", "bot:chat_id2"}) {
        const char *chat = iniparser_getstring(pINI, key, nullptr);
        if (chat == nullptr || *chat == '\0')
            continue;
        const Answer answer = api_call(token, "getChat", {{"chat_id", chat}}, call_timeout);
        const std::string name = std::string(key).substr(4);
        if (!answer.ok)
            findings.push_back({line_of(lines, key),
                                answer.reached ? "the Bot API refuses " + name + " = " + shown(chat) + " (" + refusal(answer) +
                                                     "): the bot cannot write there; the person must have started "
                                                     "the bot, a group must have it as a member"
                                               : name + ": " + refusal(answer)});
    }
    api_release();
    return findings;
}
