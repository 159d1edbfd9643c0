// The bot's alarms: a sensor out of its safe range told at once, reminded until acknowledged or
// while not snoozed, and told when back; the buttons under the messages, /alarms, /mute and
// /unmute, and the state kept across restarts. Pure decisions on (state, reading, now); the
// messages they make wait in the state's outbox until the Bot API took them.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alarm-range.h"
#include "export.h"

// One open alarm of a sensor. Times are wall-clock seconds since the epoch.
struct Alarm {
    int64_t id = 0;                 // 0: none open; else unique in the state's life
    double since = 0;               // when the reading that began it was taken (shown)
    Range bound = Range::unknown;   // above or below
    int limit = 0;                  // the bound crossed, temp10
    int extreme = 0;                // the highest (above) or lowest (below) reading so far, temp10
    int latest = 0;                 // the last fresh reading, temp10
    double latest_at = 0;           // when it was taken
    bool simulated = false;         // the latest reading is thermel's simulation
    bool told = false;              // its first message went to the outbox
    std::string acknowledged_by;    // who pressed acknowledge; "" while nobody did
    double snoozed_until = 0;       // no reminder before; 0: not snoozed
    long snoozed_for = 0;           // the snooze's seconds, which bound it when the clock steps back
    double last_reminder = 0;       // the last reminder, or the begin
    std::map<std::string, int64_t> buttons;  // chat: the message there that carries its buttons
};

// A sensor with a safe range.
struct SensorAlarm {
    Range before = Range::unknown;  // the last judgement, which holds an alarm in the hysteresis
    Alarm alarm;
    double muted_until = 0;         // nothing is sent for the sensor before; 0: not muted
    long muted_for = 0;
};

// A call waiting for the Bot API.
struct Outgoing {
    std::string method;       // "sendMessage", or "editMessageReplyMarkup" (the buttons taken off)
    std::string chat;
    std::string text;         // sendMessage's
    int sensor = -1;          // sendMessage with the buttons of this sensor's alarm ...
    int64_t alarm = 0;        // ... of this id; 0: no buttons
    int64_t message_id = 0;   // editMessageReplyMarkup's message
};

struct AlarmState {
    std::array<SensorAlarm, sensor_count> sensors;
    int64_t next_id = 1;
    double fresh_for = 195;   // seconds a reading counts as fresh: freshness_limit of the last export
    std::vector<Outgoing> outbox;
};

// What the decisions need besides the state.
struct AlarmContext {
    AlarmSettings settings;
    std::array<std::string, sensor_count> names;  // the sensors' names ("" unnamed)
    std::vector<std::string> chats;               // the configured chats, as thermel.ini names them
};

// True when a sensor has a range the bot watches.
bool watched(const AlarmContext &context, int sensor);

// Takes an export read at now: an alarm begins for a fresh reading out of range (told to every
// chat unless the sensor is muted), its extreme and latest reading follow the readings, and it
// ends when the reading is back inside (told when its begin was). A reading that is not fresh
// changes nothing.
void observe(AlarmState &state, const Exported &exported, double now, const AlarmContext &context);

// The reminders and the ends of mutes that are due at now, at most one message per alarm and
// none while one of the alarm's waits in the outbox; the
// next reminder counts from now, so a clock stepped forward sends no burst, and a time stored in
// the future (the clock stepped back) is brought back to now or within its duration.
void tick(AlarmState &state, double now, const AlarmContext &context);

// When tick has something to do next (wall-clock seconds, now at the earliest), none while
// nothing will be due without a new reading: a reminder waits for a fresh reading.
std::optional<double> next_due(const AlarmState &state, const AlarmContext &context, double now);

// A press of a button with data from chat on message message_id by who, at now: acknowledges or
// snoozes, the buttons taken off and the other chats told; the short line for
// answerCallbackQuery. A chat that is not configured, data of another form or a snooze that is
// no configured choice changes nothing.
std::string press(AlarmState &state, const std::string &chat, int64_t message_id, const std::string &data,
                  const std::string &who, double now, const AlarmContext &context);

// The longest callback data the Bot API takes, in bytes.
constexpr size_t longest_callback_data = 64;

// A message with buttons was sent as message_id: the buttons of the message before it in that
// chat go, and these too when their alarm is over or quiet by now.
void sent_with_buttons(AlarmState &state, const Outgoing &sent, int64_t message_id);

// The inline keyboard for an alarm's message, as the JSON text of reply_markup.
std::string keyboard_json(int sensor, int64_t alarm, const AlarmSettings &settings);

// The answers to /alarms, /mute ARGUMENTS and /unmute ARGUMENTS (the text after the command).
std::string alarms_text(const AlarmState &state, double now, const AlarmContext &context);
std::string mute(AlarmState &state, const std::string &arguments, double now, const AlarmContext &context);
std::string unmute(AlarmState &state, const std::string &arguments, const AlarmContext &context);

// The mark /status gives a sensor's line: " 🚨 über 7.5 °C" while its alarm is open, else "".
std::string range_mark(const AlarmState &state, int sensor);

// A duration as the chat shows it: "45 s", "14 min", "2 h 14 min", "1 d 3 h".
std::string duration_text(long seconds);

// True when a message sent at now falls into the quiet hours (local time).
bool quiet_now(const AlarmSettings &settings, time_t now);

// The state as JSON text, and back; false when text is no such state.
std::string state_text(const AlarmState &state);
bool state_of(const std::string &text, AlarmState &state);

// Reads the state from path: a missing file is no alarms; a damaged one is said on standard
// error and renamed to PATH.damaged-SECONDS, and the bot goes on without alarms.
AlarmState load_alarms(const std::string &path);

// Writes the state to path when it differs from what was written last by more than an open
// alarm's latest reading: a new file beside it (O_EXCL, O_NOFOLLOW, mode 0600), fsync, then a
// rename over it; a failure is said on standard error. written holds what was compared last
// ("" at first).
void save_alarms(const std::string &path, const AlarmState &state, std::string &written);
