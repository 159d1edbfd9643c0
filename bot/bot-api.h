// The Bot API for the bot: calls over HTTPS with libcurl, answers and updates read with
// nlohmann's JSON parser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The API's base address: $CHATPUSH_API, as for chatpush-send.sh, or https://api.telegram.org.
std::string api_base();

// The answer to one call.
struct Answer {
    bool reached = false;    // an HTTP answer came
    std::string problem;     // why not, or why it is no usable answer; names no token or URL path
    long http = 0;
    bool ok = false;         // "ok": true
    std::string result;      // "result" as JSON text
    std::string description; // the API's own words when not ok
    long retry_after = -1;   // seconds, for a 429
};

// Calls method with the form fields (name, value) and waits at most timeout seconds. The token
// goes into the address in-process: it stands on no command line and in no message. The calls
// share one connection, kept open between them, and one load of the trusted authorities for
// the whole run, also when the server closes the connection. A CA bundle named by
// $CURL_CA_BUNDLE, as for the curl command line, replaces the system's.
Answer api_call(const std::string &token, const std::string &method,
                const std::vector<std::pair<std::string, std::string>> &fields, long timeout);

// A file to upload: the form field's name, the file's path, the name it is sent under and its
// content type.
struct Upload {
    std::string field, path, name, type;
};

// Calls method as a multipart/form-data POST of the fields and the file, over the same
// connection as api_call.
Answer api_upload(const std::string &token, const std::string &method,
                  const std::vector<std::pair<std::string, std::string>> &fields, const Upload &file, long timeout);

// Ends the connection and the handle that the calls share (before curl_global_cleanup); the
// next call makes new ones.
void api_release();

// The long poll of getUpdates, on a handle of its own beside the calls' one and in the same
// multi handle (so on the same connections, with the same authorities): it runs while the bot
// waits for other things, and api_call may run beside it. False, with the reason in problem,
// when libcurl cannot start it.
bool poll_start(const std::string &token, const std::vector<std::pair<std::string, std::string>> &fields,
                long timeout, std::string &problem);

// True while a poll_start's call has not been taken by poll_wait.
bool polling();

// Waits at most wait_ms milliseconds for the long poll's end or for the descriptor fd (-1:
// none) to become readable, without waking in between. True when the poll ended: its answer
// is in answer, and a new one may start.
bool poll_wait(int fd, int wait_ms, Answer &answer);

// The back-off between tries of a call that fails: 1, 2, 4 ... longest_pause seconds, the
// pause after `pause` (0 for the first).
constexpr unsigned longest_pause = 60;
unsigned next_pause(unsigned pause);

// How long to wait after answer before the next try: the API's retry_after for a 429, else
// the back-off's pause.
unsigned pause_after(const Answer &answer, unsigned pause);

// Sleeps seconds, whatever signals come in between.
void pause_for(unsigned seconds);

// The bound of the tries of one message to a chat (an answer, a photo, a report): so many
// tries at the most, and so many seconds of pauses between them.
constexpr int send_tries = 5;
constexpr unsigned send_waits = 60;

// True when a try that got answer may succeed later: no API reached, a rate limit (429) or a
// server error (5xx).
bool passing(const Answer &answer);

// Makes one try with attempt, and tries again while its answer is passing, after the
// back-off's pauses or a 429's retry_after, within send_tries and send_waits: the last answer,
// and the tries made in tries.
Answer with_resends(const std::function<Answer()> &attempt, int &tries);

// Sends text to chat (an id or @channel) in Markdown, or as it stands when the API cannot parse
// it (a name with "_"), with_resends.
Answer send_message(const std::string &token, const std::string &chat, const std::string &text, int &tries);

// " (N tries)" after the reason a message was given up for, when it was tried more than once.
std::string tries_said(int tries);

// What went wrong with an answer to method, for the journal (names no token); empty when it is
// a usable one.
std::string trouble(const Answer &answer, const std::string &method);

// The JSON list of BotCommand objects for setMyCommands: [{"command":..,"description":..}].
std::string commands_json(const std::vector<std::pair<std::string, std::string>> &commands);

// Reads an answer's body: sets ok, result, description and retry_after, or problem.
void read_answer(const std::string &body, Answer &answer);

// The bot's username from getMe's result, or "".
std::string bot_username(const std::string &result);

// One update of getUpdates, as far as the bot cares.
struct Update {
    int64_t update_id = 0;
    bool message = false;  // a message (not an edit, a channel post, a member change, ...)
    int64_t chat_id = 0;
    std::string chat_title;  // the group's title, or the person's name
    bool private_chat = false;  // the chat's type is "private": one person and the bot
    int64_t date = 0;        // seconds since the epoch
    std::string text;        // "" when the message has no text
    // A press of a button under a message of the bot (callback_query): the press's id for
    // answerCallbackQuery, the button's data, who pressed it (first name, else username), and
    // the message (chat_id and message_id; none for a message sent inline).
    bool press = false;
    std::string press_id;
    std::string data;
    std::string presser;
    bool press_message = false;
    int64_t message_id = 0;
};

// The updates of a getUpdates result (a JSON array). False when it is no such array; updates
// without an update_id are left out, those of other kinds come with message and press false.
bool parse_updates(const std::string &result, std::vector<Update> &updates);
