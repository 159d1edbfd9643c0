// thermel-bot: answers /status, /limits, /chart and /help in the chats of thermel.ini, with the
// state of thermel's export and its history; with --setup, sets the chat up at a terminal.
//
//   thermel-bot            the service (thermel-bot.service): long polls of getUpdates
//   thermel-bot --setup    see bot-setup.cpp
//
// It reads the thermel.ini beside it with thermel's loader: BOT:token, BOT:chat_id and
// BOT:chat_id2 (the only chats it answers, each asked for with getChat at the start, so that a
// wrong one is said then) and the sensors at its start, EXPORT:textfile anew for each command
// (thermel reads it at its own start, which may come later). It never talks to the station.
// The next update's offset is kept in $STATE_DIRECTORY/bot-offset, so that a
// restart neither answers a command twice nor floods the chat; a command older than
// stale_command is not answered. A token that the API refuses ends the service with status 3,
// which thermel-bot.service does not restart for.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bot-api.h"
#include "bot-chart.h"
#include "bot-replies.h"
#include "bot-setup.h"
#include "command-line.h"
#include "sensor-loop.h"

static const char *me = "thermel-bot";
constexpr long poll_timeout = 50;        // seconds a getUpdates may wait for an update
constexpr time_t stale_command = 300;    // seconds after which a command goes unanswered
constexpr int token_refused = 3;         // the exit status when the API refuses the token

static std::string token;
static std::string username;  // the bot's, from getMe: "/status@username" is for it
// thermel.ini's real path (the package's program directory holds a link to
// /etc/thermel/thermel.ini, the file one edits), named in the answers.
static std::string ini_path;

// The failure being waited out, said once when it starts and once when it ends.
static std::string failing;

static void failure(const std::string &what)
{
    if (what != failing)
        std::fprintf(stderr, "%s: %s\n", me, what.c_str());
    failing = what;
}

static void success()
{
    if (!failing.empty())
        std::fprintf(stderr, "%s: the Bot API answers again\n", me);
    failing.clear();
}

// True when answer says that the token is wrong or revoked: 401 to any call, or 404 to getMe
// (the API's answer to a token of the wrong form). Waiting does not mend that.
static bool refuses_token(const Answer &answer, const std::string &method)
{
    return answer.reached && (answer.http == 401 || (answer.http == 404 && method == "getMe"));
}

// Calls method until it gives a usable answer, pausing after each failure: the API's
// retry_after for a 429, else 1, 2, 4 ... 60 seconds. False, said, when the API refuses the
// token.
static bool call_until_answered(const std::string &method, const std::vector<std::pair<std::string, std::string>> &fields,
                                long timeout, Answer &answer)
{
    for (unsigned pause = next_pause(0);; pause = next_pause(pause)) {
        answer = api_call(token, method, fields, timeout);
        if (refuses_token(answer, method)) {
            std::fprintf(stderr, "%s: %s: the Bot API refuses the token (HTTP %ld%s): set BOT:token in thermel.ini\n", me,
                         method.c_str(), answer.http, answer.description.empty() ? "" : (": " + answer.description).c_str());
            return false;
        }
        const std::string why = trouble(answer, method);
        if (why.empty()) {
            success();
            return true;
        }
        failure(why);
        pause_for(pause_after(answer, pause));
    }
}

// Registers the command menu; a failure is said and passed over (the commands work without it).
static void register_commands()
{
    std::vector<std::pair<std::string, std::string>> menu;
    for (const BotCommand &command : bot_commands)
        menu.emplace_back(command.name, command.what);
    const Answer answer = api_call(token, "setMyCommands", {{"commands", commands_json(menu)}}, 30);
    const std::string why = trouble(answer, "setMyCommands");
    if (!why.empty())
        std::fprintf(stderr, "%s: %s: clients show no menu of the commands\n", me, why.c_str());
}

// Sends text to chat, tried again as with_resends does, so that the bot is never long deaf to
// the next command; a message still not sent then, or refused otherwise, is said and given up:
// the asker can ask again.
static void send(int64_t chat, const std::string &text)
{
    int tries = 0;
    const Answer answer = send_message(token, std::to_string(chat), text, tries);
    if (answer.ok)
        return;
    const std::string why = trouble(answer, "sendMessage");
    std::fprintf(stderr, "%s: no answer to chat %lld: %s%s\n", me, static_cast<long long>(chat),
                 why.empty() ? "refused" : why.c_str(), tries_said(tries).c_str());
}

static std::string host_name()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        return "?";
    return host;
}

// EXPORT:textfile as thermel.ini holds it now, so that the bot follows a new path once thermel
// runs with it (the README's steps restart thermel, not the bot); at_start when the file
// cannot be read now.
static std::string export_path_now(const std::string &at_start)
{
    const std::unique_ptr<dictionary, decltype(&iniparser_freedict)> ini{load_configuration(ini_path.c_str()),
                                                                          iniparser_freedict};
    return ini != nullptr ? iniparser_getstring(ini.get(), "EXPORT:textfile", "") : at_start;
}

// The answer to a command; the export's path as thermel.ini names it at start, which /status
// looks up anew.
static std::string answer_to(const std::string &command, const std::string &export_path_at_start)
{
    if (command == "/status") {
        const std::string export_path = export_path_now(export_path_at_start);
        Exported exported;
        const bool read = !export_path.empty() && read_export(export_path, exported);
        if (!export_path.empty() && !read && access(export_path.c_str(), R_OK) != 0 && errno != ENOENT)
            std::fprintf(stderr, "%s: cannot read the export %s: %s\n", me, export_path.c_str(), std::strerror(errno));
        return status_text(export_path, read ? &exported : nullptr, std::time(nullptr), host_name(), ini_path);
    }
    if (command == "/limits")
        return limits_text();
    if (command == "/help" || command == "/start")
        return help_text();
    return "";
}

static int64_t read_offset(const std::string &path)
{
    std::ifstream file(path);
    long long offset = 0;
    return file >> offset ? offset : 0;
}

// Writes the offset beside its file, then renames it over it.
static void write_offset(const std::string &path, int64_t offset)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << offset << "\n";
        if (!file.flush()) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", me, temporary.c_str(), std::strerror(errno));
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "%s: cannot write %s: %s\n", me, path.c_str(), std::strerror(errno));
}

// Asks the API once for each configured chat, so that a mistyped id, or a chat that the bot
// is not (or no longer) in, is said at the start and not only by commands that never come.
// False, said, when the API refuses the token.
static bool check_chats()
{
    for (const auto &[key, chat] : {std::pair{"BOT:chat_id", pChat_id}, std::pair{"BOT:chat_id2", pChat_id2}}) {
        if (chat == nullptr || *chat == '\0')
            continue;
        const Answer answer = api_call(token, "getChat", {{"chat_id", chat}}, 30);
        if (answer.ok)
            continue;
        if (refuses_token(answer, "getChat")) {
            std::fprintf(stderr, "%s: getChat: the Bot API refuses the token (HTTP %ld%s): set BOT:token in thermel.ini\n", me,
                         answer.http, answer.description.empty() ? "" : (": " + answer.description).c_str());
            return false;
        }
        if (passing(answer) || !answer.problem.empty())
            std::fprintf(stderr, "%s: %s: %s = %s not checked\n", me, trouble(answer, "getChat").c_str(), key, chat);
        else
            std::fprintf(stderr,
                         "%s: %s = %s: the Bot API refuses this chat (HTTP %ld%s): check %s in thermel.ini, and that the "
                         "bot is a member of that chat\n",
                         me, key, chat, answer.http, answer.description.empty() ? "" : (": " + answer.description).c_str(), key);
    }
    return true;
}

static int serve()
{
    if (pToken == nullptr || *pToken == '\0') {
        std::fprintf(stderr, "%s: no bot token: set BOT:token in thermel.ini\n", me);
        return 1;
    }
    if ((pChat_id == nullptr || *pChat_id == '\0') && (pChat_id2 == nullptr || *pChat_id2 == '\0')) {
        std::fprintf(stderr, "%s: no chat to answer: set BOT:chat_id in thermel.ini\n", me);
        return 1;
    }
    token = pToken;
    ini_path = program_dir + "/thermel.ini";
    std::error_code error;
    if (const auto real = std::filesystem::canonical(ini_path, error); !error)
        ini_path = real.string();
    const std::string export_path = iniparser_getstring(pINI, "EXPORT:textfile", "");
    if (export_path.empty())
        std::fprintf(stderr, "%s: no EXPORT:textfile in thermel.ini: /status has no readings to show\n", me);
    const char *state = std::getenv("STATE_DIRECTORY");
    const std::string offset_path = state != nullptr && *state != '\0' ? std::string(state) + "/bot-offset" : "";
    if (offset_path.empty())
        std::fprintf(stderr, "%s: no STATE_DIRECTORY: the offset is kept in memory only\n", me);

    Answer me_answer;
    if (!call_until_answered("getMe", {}, 30, me_answer))
        return token_refused;
    username = bot_username(me_answer.result);
    register_commands();
    if (!check_chats())
        return token_refused;
    std::map<int64_t, time_t> strangers;  // chat id: when it was last said
    int64_t offset = offset_path.empty() ? 0 : read_offset(offset_path);
    for (;;) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"timeout", std::to_string(poll_timeout)}, {"allowed_updates", "[\"message\"]"}};
        if (offset != 0)
            fields.emplace_back("offset", std::to_string(offset));
        Answer answer;
        if (!call_until_answered("getUpdates", fields, poll_timeout + 15, answer))
            return token_refused;
        std::vector<Update> updates;
        if (!parse_updates(answer.result, updates)) {
            failure("getUpdates: the result is no list of updates");
            pause_for(2);
            continue;
        }
        const time_t now = std::time(nullptr);
        for (const Update &update : updates) {
            if (update.update_id >= offset)
                offset = update.update_id + 1;
            const std::string command = update.message ? command_of(update.text, username) : "";
            if (command.empty())
                continue;
            const std::string chat = std::to_string(update.chat_id);
            const bool known = (pChat_id != nullptr && chat == pChat_id) || (pChat_id2 != nullptr && chat == pChat_id2);
            if (!known) {
                auto said = strangers.find(update.chat_id);
                if (said == strangers.end() || now - said->second >= 86400) {
                    std::fprintf(stderr, "%s: %s from chat %s, which thermel.ini does not name: not answered\n", me,
                                 command.c_str(), chat.c_str());
                    strangers[update.chat_id] = now;
                }
                continue;
            }
            if (now - update.date > stale_command)
                continue;
            if (command == "/chart") {
                if (const std::string instead = chart_answer(token, update.chat_id, update.text); !instead.empty())
                    send(update.chat_id, instead);
                continue;
            }
            std::string reply = answer_to(command, export_path);
            if (reply.empty() && update.private_chat)
                reply = unknown_command_text();
            if (!reply.empty())
                send(update.chat_id, reply);
        }
        if (!updates.empty() && !offset_path.empty())
            write_offset(offset_path, offset);
    }
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "[--setup]",
    .about = "Answers /status, /limits, /chart and /help in the chats of the thermel.ini\n"
             "beside it, from thermel's readings export and history: the service\n"
             "thermel-bot.service.\n",
    .options_help = "  --setup            set the bot's token and a chat up at this terminal\n",
    .page = "thermel-bot(8)",
    .options = {{"setup", no_argument, nullptr, 's'}},
    .short_options = "",
    .most_operands = 0,
};

int main(int argc, char **argv)
{
    bool setup = false;
    std::vector<std::string> operands;
    if (const int status = read_command_line(argc, argv, command_line, [&](int, const char *) { setup = true; }, operands);
        status >= 0)
        return status;
    if (load_settings(argv[0]) != 0)
        return 1;
    read_sensor_settings();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 1;
    // Nothing is meant to throw (the JSON is read without exceptions, and what it gives is UTF-8);
    // should memory run out, the end is said, not left to std::terminate.
    try {
        status = setup ? run_setup() : serve();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", me, error.what());
    }
    api_release();
    curl_global_cleanup();
    return status;
}
