// thermel-bot: answers /status, /limits, /chart, /alarms, /mute, /unmute and /help in the chats
// of thermel.ini, with the state of thermel's export and its history, and keeps the alarms of
// the sensors' safe ranges (bot-alarms.h); with --setup, sets the chat up at a terminal.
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
//
// The loop sleeps in curl_multi_poll until the long poll ends, the export's folder has news
// (inotify: each poll's export, for the alarms) or an alarm's reminder, a mute's end or a
// message's resend is due; nothing else wakes it. The alarms, their outbox included, are kept in
// $STATE_DIRECTORY/bot-alarms.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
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
#include <nlohmann/json.hpp>

#include "bot-alarms.h"
#include "bot-api.h"
#include "bot-chart.h"
#include "bot-replies.h"
#include "bot-setup.h"
#include "command-line.h"
#include "export-watch.h"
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
static std::string answer_to(const std::string &command, const std::string &export_path_at_start, const AlarmState &alarms)
{
    if (command == "/status") {
        const std::string export_path = export_path_now(export_path_at_start);
        Exported exported;
        const bool read = !export_path.empty() && read_export(export_path, exported);
        if (!export_path.empty() && !read && access(export_path.c_str(), R_OK) != 0 && errno != ENOENT)
            std::fprintf(stderr, "%s: cannot read the export %s: %s\n", me, export_path.c_str(), std::strerror(errno));
        std::array<std::string, sensor_count> marks;
        for (int i = 0; i < sensor_count; ++i)
            marks[i] = range_mark(alarms, i);
        return status_text(export_path, read ? &exported : nullptr, std::time(nullptr), host_name(), ini_path, &marks);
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

static double monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

static double wall_clock()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The alarms, their context and where they are kept.
struct Alarms {
    AlarmContext context;
    AlarmState state;
    std::string path;     // $STATE_DIRECTORY/bot-alarms, "" without a state directory
    std::string written;  // the state as last written
    double send_at = 0;   // monotonic seconds before which the outbox waits (a failure's pause)
    unsigned send_pause = 0;
    bool any = false;     // a sensor has a range
    void save() { save_alarms(path, state, written); }
};

// The message id of a sendMessage's result, 0 when there is none.
static int64_t message_id_of(const std::string &result)
{
    const nlohmann::json json = nlohmann::json::parse(result, nullptr, false);
    if (!json.is_object())
        return 0;
    const auto id = json.find("message_id");
    return id != json.end() && id->is_number_integer() ? id->get<int64_t>() : 0;
}

// Hands the outbox to the API in order until it is empty or a call must wait (no API, a 429, a
// server error: tried again after the back-off or the API's retry_after, commands answered
// meanwhile); a call the API refuses is said and dropped. False when the API refuses the token.
static bool flush(Alarms &alarms)
{
    while (!alarms.state.outbox.empty() && monotonic() >= alarms.send_at) {
        const Outgoing out = alarms.state.outbox.front();
        std::vector<std::pair<std::string, std::string>> fields = {{"chat_id", out.chat}};
        bool buttons = false;
        if (out.method == "sendMessage") {
            fields.emplace_back("text", out.text);
            const Alarm &alarm = out.sensor >= 0 && out.sensor < sensor_count ? alarms.state.sensors[out.sensor].alarm : Alarm{};
            buttons = out.alarm != 0 && alarm.id == out.alarm && alarm.acknowledged_by.empty() && alarm.snoozed_until == 0;
            if (buttons)
                fields.emplace_back("reply_markup", keyboard_json(out.sensor, out.alarm, alarms.context.settings));
            if (quiet_now(alarms.context.settings, std::time(nullptr)))
                fields.emplace_back("disable_notification", "true");
        } else {
            fields.emplace_back("message_id", std::to_string(out.message_id));
        }
        // SIGTERM and SIGINT wait until the call and its record are done: a stop between them
        // would send the message again after the restart.
        sigset_t stops, before;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        sigprocmask(SIG_BLOCK, &stops, &before);
        const struct Unblock {
            sigset_t mask;
            ~Unblock() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
        } unblock{before};
        const Answer answer = api_call(token, out.method, fields, 30);
        if (refuses_token(answer, out.method)) {
            std::fprintf(stderr, "%s: %s: the Bot API refuses the token (HTTP %ld): set BOT:token in thermel.ini\n", me,
                         out.method.c_str(), answer.http);
            return false;
        }
        if (!answer.ok && passing(answer)) {
            failure(trouble(answer, out.method) + ": the alarms' messages wait");
            alarms.send_pause = next_pause(alarms.send_pause);
            alarms.send_at = monotonic() + pause_after(answer, alarms.send_pause);
            return true;
        }
        alarms.send_pause = 0;
        alarms.state.outbox.erase(alarms.state.outbox.begin());
        if (answer.ok) {
            success();
            if (buttons)
                sent_with_buttons(alarms.state, out, message_id_of(answer.result));
        } else if (out.method == "sendMessage" || answer.http != 400) {
            // (A message whose buttons are gone already, or that was deleted, is no news.)
            std::fprintf(stderr, "%s: %s to chat %s given up: %s\n", me, out.method.c_str(), out.chat.c_str(),
                         trouble(answer, out.method).c_str());
        }
        alarms.save();
    }
    return true;
}

// The text after a message's command word, "" when there is none.
static std::string arguments_of(const std::string &text)
{
    const size_t blank = text.find_first_of(" \t\r\n");
    return blank == std::string::npos ? "" : text.substr(blank + 1);
}

static bool configured(const std::string &chat)
{
    return (pChat_id != nullptr && chat == pChat_id) || (pChat_id2 != nullptr && chat == pChat_id2);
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
    const std::string state_dir = state != nullptr && *state != '\0' ? state : "";
    const std::string offset_path = state_dir.empty() ? "" : state_dir + "/bot-offset";
    if (offset_path.empty())
        std::fprintf(stderr, "%s: no STATE_DIRECTORY: the offset is kept in memory only\n", me);

    Alarms alarms;
    std::vector<std::string> problems;
    alarms.context.settings = read_alarm_settings(pINI, &problems);
    for (const std::string &problem : problems)
        std::fprintf(stderr, "%s: %s\n", me, problem.c_str());
    for (int i = 0; i < sensor_count; ++i)
        alarms.context.names[i] = sensors[i].name != nullptr ? sensors[i].name : "";
    for (const char *chat : {pChat_id, pChat_id2})
        if (chat != nullptr && *chat != '\0')
            alarms.context.chats.emplace_back(chat);
    for (int i = 0; i < sensor_count; ++i)
        alarms.any = alarms.any || watched(alarms.context, i);
    if (alarms.any) {
        alarms.path = state_dir.empty() ? "" : state_dir + "/bot-alarms";
        if (alarms.path.empty())
            std::fprintf(stderr, "%s: no STATE_DIRECTORY: the alarms are kept in memory only\n", me);
        else
            alarms.state = load_alarms(alarms.path);
        save_alarms("", alarms.state, alarms.written);
    }

    Answer me_answer;
    if (!call_until_answered("getMe", {}, 30, me_answer))
        return token_refused;
    username = bot_username(me_answer.result);
    register_commands();
    if (!check_chats())
        return token_refused;

    ExportWatch watch;
    if (alarms.any && !export_path.empty()) {
        if (open_export_watch(watch, export_path))
            add_export_watch(watch, me);
        else
            std::fprintf(stderr, "%s: cannot watch %s for the export: %s: no alarms\n", me, watch.folder.c_str(),
                         std::strerror(errno));
    }
    // Reads the export anew and takes it into the alarms.
    const auto look = [&]() {
        Exported exported;
        if (read_export(export_path, exported))
            observe(alarms.state, exported, wall_clock(), alarms.context);
    };
    if (watch.fd >= 0)
        look();

    std::map<int64_t, time_t> strangers;  // chat id: when it was last said
    int64_t offset = offset_path.empty() ? 0 : read_offset(offset_path);
    double poll_at = 0;       // monotonic seconds of the next getUpdates while none runs
    unsigned poll_pause = 0;  // the back-off after failed ones
    for (;;) {
        if (alarms.any) {
            tick(alarms.state, wall_clock(), alarms.context);
            alarms.save();
            if (!flush(alarms))
                return token_refused;
        }
        if (!polling() && monotonic() >= poll_at) {
            std::vector<std::pair<std::string, std::string>> fields = {
                {"timeout", std::to_string(poll_timeout)}, {"allowed_updates", "[\"message\",\"callback_query\"]"}};
            if (offset != 0)
                fields.emplace_back("offset", std::to_string(offset));
            std::string problem;
            if (!poll_start(token, fields, poll_timeout + 15, problem)) {
                failure("getUpdates: " + problem);
                poll_at = monotonic() + 1;
            }
        }
        // Asleep until the poll ends, the export is written, or something is due.
        double wait = polling() ? poll_timeout + 15 : poll_at - monotonic();
        if (alarms.any) {
            if (!alarms.state.outbox.empty())
                wait = std::min(wait, alarms.send_at - monotonic());
            if (const auto due = next_due(alarms.state, alarms.context, wall_clock()))
                wait = std::min(wait, *due - wall_clock());
            if (watch.fd >= 0 && watch.wd < 0)
                wait = std::min(wait, watch.look_at - monotonic());
        }
        Answer answer;
        const bool ended = poll_wait(watch.fd, wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000)), answer);
        bool changed = export_changed(watch);
        if (export_look_due(watch))
            changed = add_export_watch(watch, me) || changed;  // a folder that came may hold an export
        if (changed) {
            look();
            alarms.save();
        }
        if (!ended)
            continue;
        if (refuses_token(answer, "getUpdates")) {
            std::fprintf(stderr, "%s: getUpdates: the Bot API refuses the token (HTTP %ld%s): set BOT:token in thermel.ini\n",
                         me, answer.http, answer.description.empty() ? "" : (": " + answer.description).c_str());
            return token_refused;
        }
        if (const std::string why = trouble(answer, "getUpdates"); !why.empty()) {
            failure(why);
            poll_pause = next_pause(poll_pause);
            poll_at = monotonic() + pause_after(answer, poll_pause);
            continue;
        }
        success();
        poll_pause = 0;
        std::vector<Update> updates;
        if (!parse_updates(answer.result, updates)) {
            failure("getUpdates: the result is no list of updates");
            poll_at = monotonic() + 2;
            continue;
        }
        const time_t now = std::time(nullptr);
        for (const Update &update : updates) {
            if (update.update_id >= offset)
                offset = update.update_id + 1;
            if (update.press) {
                const std::string chat = update.press_message ? std::to_string(update.chat_id) : "";
                if (!configured(chat) || chat.empty()) {
                    auto said = strangers.find(update.chat_id);
                    if (said == strangers.end() || now - said->second >= 86400) {
                        std::fprintf(stderr, "%s: a button pressed in chat %s, which thermel.ini does not name: refused\n",
                                     me, chat.empty() ? "(none)" : chat.c_str());
                        strangers[update.chat_id] = now;
                    }
                }
                const std::string line = press(alarms.state, chat, update.message_id, update.data, update.presser,
                                               wall_clock(), alarms.context);
                alarms.save();
                const Answer answered = api_call(token, "answerCallbackQuery",
                                                 {{"callback_query_id", update.press_id}, {"text", line}}, 30);
                if (!answered.ok)
                    std::fprintf(stderr, "%s: %s\n", me, trouble(answered, "answerCallbackQuery").c_str());
                continue;
            }
            const std::string command = update.message ? command_of(update.text, username) : "";
            if (command.empty())
                continue;
            const std::string chat = std::to_string(update.chat_id);
            const bool known = configured(chat);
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
            std::string reply;
            if (command == "/alarms")
                reply = alarms_text(alarms.state, wall_clock(), alarms.context);
            else if (command == "/mute")
                reply = mute(alarms.state, arguments_of(update.text), wall_clock(), alarms.context);
            else if (command == "/unmute")
                reply = unmute(alarms.state, arguments_of(update.text), alarms.context);
            else
                reply = answer_to(command, export_path, alarms.state);
            alarms.save();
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
    .about = "Answers /status, /limits, /chart, /alarms, /mute, /unmute and /help in the\n"
             "chats of the thermel.ini beside it, from thermel's readings export and\n"
             "history, and keeps the alarms of the sensors' safe ranges: the service\n"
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
