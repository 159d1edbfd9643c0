// The bot's alarms: the decisions on each export and at each due time, the buttons' presses,
// the alarm commands, and the state file.
//
// Callback data (at most 64 bytes, the Bot API's limit), the only forms a press may carry:
//   a:SENSOR:ALARM            acknowledge      (SENSOR 0-7, ALARM the alarm's id, 1-18 digits)
//   s:SENSOR:ALARM:SECONDS    snooze           (SECONDS one of ALARM:snooze's choices)
// The messages are plain text (no parse mode): a sensor's name may hold Markdown's signs.
#include "bot-alarms.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bot-replies.h"
#include "utf8.h"

// Temperatures are carried as whole tenths of a degree, so comparisons stay in integers and only
// the display divides: 75 becomes 7.5.
static std::string celsius10(int temp10)
{
    return one_decimal(temp10 / 10.0) + " \u00b0C";
}

// Shows at most two units and cuts the rest off: 8040 s is 134 minutes or 2 hours, and 134 % 60
// leaves 14, so "2 h 14 min"; 97200 s gives "1 d 3 h". A second unit of zero is dropped, so 3600 s
// is just "1 h".
std::string duration_text(long seconds)
{
    // A start that lies after now, as when the clock stepped back, shows as "0 s" instead of a
    // negative time.
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    // Each of these is the whole duration in its unit, not a remainder; the % in the lines below
    // takes the remainders.
    const long minutes = seconds / 60, hours = seconds / 3600, days = seconds / 86400;
    if (seconds < 3600)
        return std::to_string(minutes) + " min";
    if (seconds < 86400)
        return std::to_string(hours) + " h" + (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
    return std::to_string(days) + " d" + (hours % 24 ? " " + std::to_string(hours % 24) + " h" : "");
}

// A moment as the chat shows it: "04:15", or "24.12. 04:15" when it is a day or more from now.
static std::string moment(double when, double now)
{
    const time_t t = static_cast<time_t>(when);
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    // The distance counts in both directions, since the moment may be an alarm's past begin or a
    // snooze's future end. It is 24 hours, not a change of calendar day: 23 hours ago shows only
    // the time.
    std::strftime(text, sizeof text, std::fabs(now - when) >= 86400 ? "%d.%m. %H:%M" : "%H:%M", &local);
    return text;
}

// The gate of observe, tick, next_due, press and the commands: an alarm in the state file is
// passed over once its sensor has lost its name or range. The index is not checked here, so
// callers must bring one within sensor_count.
bool watched(const AlarmContext &context, int sensor)
{
    return !context.names[sensor].empty() && context.settings.ranges[sensor].set();
}

// Whatever is not above reads "unter", so only above or below may come in. An open alarm's bound
// is one of the two: observe sets it so, and state_of refuses a file that says otherwise.
static std::string side(Range bound)
{
    return bound == Range::above ? "\u00fcber" : "unter";
}

static std::string name_of(const AlarmContext &context, int sensor)
{
    return context.names[sensor];
}

// Only queues, one entry per chat. With the defaults for sensor and alarm the message carries no
// buttons. The chat in but is left out, because press answers it directly. The text goes through
// valid_utf8 since the outbox is dumped as JSON, and nlohmann's dump throws on invalid UTF-8.
static void to_every_chat(AlarmState &state, const AlarmContext &context, const std::string &text, int sensor = -1,
                          int64_t alarm = 0, const std::string &but = "")
{
    for (const std::string &chat : context.chats)
        if (chat != but)
            state.outbox.push_back(Outgoing{"sendMessage", chat, valid_utf8(text), sensor, alarm, 0});
}

// The buttons of an alarm taken off every message that carries them.
static void buttons_off(AlarmState &state, Alarm &alarm)
{
    // Sensor -1 keeps these edits from matching in pending, so they never hold back a reminder.
    for (const auto &[chat, message] : alarm.buttons)
        state.outbox.push_back(Outgoing{"editMessageReplyMarkup", chat, "", -1, 0, message});
    // Emptied so that a later call does not queue the same edits again.
    alarm.buttons.clear();
}

// The end itself is no longer muted, which agrees with tick, where a mute with muted_until <= now
// is cleared.
static bool muted(const SensorAlarm &sensor, double now)
{
    return sensor.muted_until > now;
}

// Follows the latest reading, not the one that began the alarm, so the mark can come and go while
// the alarm stays open.
static std::string simulated_said(const Alarm &alarm)
{
    return alarm.simulated ? " (simuliert)" : "";
}

// Called by observe for a new alarm, and by observe or tick for one that began under a mute that
// is now over; "seit" may then lie well before now.
static void tell_begin(AlarmState &state, int sensor, double now, const AlarmContext &context)
{
    Alarm &alarm = state.sensors[sensor].alarm;
    // Set on queueing, not on delivery: from here the outbox holds the message, and a second call
    // would tell the same begin twice.
    alarm.told = true;
    // The begin counts as a reminder, so the first real one comes a full interval later.
    alarm.last_reminder = now;
    to_every_chat(state, context,
                  "\U0001f6a8 " + name_of(context, sensor) + ": " + celsius10(alarm.latest) + simulated_said(alarm) + ", " +
                      side(alarm.bound) + " " + celsius10(alarm.limit) + " (seit " + moment(alarm.since, now) + ")",
                  sensor, alarm.id);
}

// Besides the latest reading it gives the worst so far, as "höchstens" for a sensor too warm and
// "mindestens" for one too cold. Setting last_reminder restarts the regular interval, also after a
// snooze.
static void tell_reminder(AlarmState &state, int sensor, double now, const AlarmContext &context)
{
    Alarm &alarm = state.sensors[sensor].alarm;
    alarm.last_reminder = now;
    to_every_chat(state, context,
                  "\u23f0 " + name_of(context, sensor) + ": " + celsius10(alarm.latest) + simulated_said(alarm) + ", seit " +
                      duration_text(static_cast<long>(now - alarm.since)) + " " + side(alarm.bound) + " " +
                      celsius10(alarm.limit) + ", " + (alarm.bound == Range::above ? "h\u00f6chstens " : "mindestens ") +
                      celsius10(alarm.extreme),
                  sensor, alarm.id);
}

// For each sensor the order is: judge, close an alarm the judgement no longer fits, open one if
// needed, then update and tell it. Closing comes first so that one reading can end an alarm at one
// bound and begin another at the other.
void observe(AlarmState &state, const Exported &exported, double now, const AlarmContext &context)
{
    // A missing or negative poll cycle counts as 60 s. The limit is kept in the state because tick
    // and next_due see no export and must judge age by the same measure.
    state.fresh_for = freshness_limit(exported.poll_cycle && *exported.poll_cycle >= 0 ? *exported.poll_cycle : 60);
    for (int i = 0; i < sensor_count; ++i) {
        if (!watched(context, i))
            continue;
        SensorAlarm &sensor = state.sensors[i];
        Alarm &alarm = sensor.alarm;
        // Needs a time, a temperature and an age within the limit; a reading exactly fresh_for
        // seconds old still counts.
        const bool fresh = exported.read_at[i] && exported.temperature[i] && now - *exported.read_at[i] <= state.fresh_for;
        // Rounded to the nearest tenth, not cut: 7.46 gives 74.6 and so 75.
        const std::optional<int> reading =
            exported.temperature[i] ? std::optional<int>(static_cast<int>(std::lround(*exported.temperature[i] * 10)))
                                    : std::nullopt;
        const Range judged = out_of_range(context.settings.ranges[i], reading, fresh, sensor.before);
        if (judged == Range::unknown)
            continue;  // not fresh: an open alarm stays open, nothing begins
        // Stored only for a real judgement, so a gap without fresh readings does not forget which
        // side the sensor was on, and the hysteresis goes on from there.
        sensor.before = judged;
        // Reading and time can be dereferenced from here on: without either the reading is not
        // fresh, and the loop has moved on.
        const double read_at = *exported.read_at[i];
        // An alarm that was never told, or whose sensor is muted now, closes without a message.
        // The duration runs to the time of the reading, not to now: a reading taken 600 s after
        // since says "10 min".
        if (alarm.id != 0 && judged != alarm.bound) {
            // Back inside (or, with a range narrower than the hysteresis, past the other bound).
            if (alarm.told && !muted(sensor, now))
                to_every_chat(state, context,
                              "\u2705 " + name_of(context, i) + " wieder " + celsius10(*reading) +
                                  (exported.simulated[i] ? " (simuliert)" : "") + ": " +
                                  duration_text(static_cast<long>(read_at - alarm.since)) + " " + side(alarm.bound) + " " +
                                  celsius10(alarm.limit) + ", " +
                                  (alarm.bound == Range::above ? "h\u00f6chstens " : "mindestens ") + celsius10(alarm.extreme));
            // Must come before the reset, which discards the map of message ids: afterwards
            // nothing would know which messages still carry a keyboard.
            buttons_off(state, alarm);
            // The id returns to 0, so a reading past the other bound opens a new alarm further
            // down in the same pass.
            alarm = Alarm{};
        }
        if (judged == Range::inside)
            continue;
        if (alarm.id == 0) {
            // An id is not given out twice, which is how press tells a button of an earlier alarm
            // from one of the open alarm.
            alarm.id = state.next_id++;
            alarm.since = read_at;
            alarm.bound = judged;
            // Copied into the alarm, so its messages go on naming the bound that was crossed even
            // if the settings differ after a restart.
            alarm.limit = judged == Range::above ? *context.settings.ranges[i].high : *context.settings.ranges[i].low;
            // Must start at the reading, not at 0: for a sensor too cold at 50, min(0, 50) would
            // stay 0 and the messages would claim 0.0 as the lowest.
            alarm.extreme = *reading;
        }
        // An alarm open at this point has the bound just judged, new or old, so judged picks the
        // right direction for the extreme.
        alarm.extreme = judged == Range::above ? std::max(alarm.extreme, *reading) : std::min(alarm.extreme, *reading);
        alarm.latest = *reading;
        alarm.latest_at = read_at;
        alarm.simulated = exported.simulated[i];
        // The test is on told, not on a new alarm, so one that began under a mute is told with the
        // first fresh reading after it, unless tick does so earlier.
        if (!alarm.told && !muted(sensor, now))
            tell_begin(state, i, now, context);
    }
}

// Times stored ahead of now by more than they may be, after the clock stepped back.
static void bound_to(double &until, long seconds, double now)
{
    // Example: muted for 7200 s at 10000, until is 17200. If the clock then steps back to 4000,
    // the latest allowed is 11200, so the mute lasts 7200 s more instead of 13200. An until of 0,
    // meaning not set, stays 0.
    if (until > now + static_cast<double>(seconds))
        until = now + static_cast<double>(seconds);
}

// True while a message of sensor's alarm waits in the outbox: a reminder is not piled on it.
static bool pending(const AlarmState &state, int sensor)
{
    // Sensor and id must both match, so a message left over from the sensor's earlier alarm does
    // not hold back the present one.
    for (const Outgoing &out : state.outbox)
        if (out.sensor == sensor && out.alarm == state.sensors[sensor].alarm.id)
            return true;
    return false;
}

// The same age rule as in observe, applied to the reading stored in the alarm.
static bool fresh_at(const AlarmState &state, const Alarm &alarm, double now)
{
    return now - alarm.latest_at <= state.fresh_for;
}

// The checks go from strongest to weakest: mute, stale reading, untold begin, acknowledgement or
// waiting message, snooze, regular interval. The continue after each message keeps it to one per
// alarm and call.
void tick(AlarmState &state, double now, const AlarmContext &context)
{
    for (int i = 0; i < sensor_count; ++i) {
        if (!watched(context, i))
            continue;
        SensorAlarm &sensor = state.sensors[i];
        Alarm &alarm = sensor.alarm;
        // Pulled back before the expiry test, so that the test sees a time that fits the present
        // clock.
        bound_to(sensor.muted_until, sensor.muted_for, now);
        if (sensor.muted_until != 0 && sensor.muted_until <= now)
            sensor.muted_until = 0;
        if (alarm.id == 0 || muted(sensor, now))
            continue;
        // Left in the future, it would delay the next reminder by as much as the clock stepped
        // back.
        if (alarm.last_reminder > now)
            alarm.last_reminder = now;
        bound_to(alarm.snoozed_until, alarm.snoozed_for, now);
        // Leaves before an expired snooze is cleared, so its reminder is not lost but follows once
        // a fresh reading is there.
        if (!fresh_at(state, alarm, now))
            continue;  // thermel not polling: the stop notice and /status tell that
        if (!alarm.told) {  // begun while muted
            tell_begin(state, i, now, context);
            continue;
        }
        // Also leaves an expired snooze in place while a message waits; a later call picks it up.
        if (!alarm.acknowledged_by.empty() || pending(state, i))
            continue;
        // A snooze replaces the regular interval. When it ends one reminder goes out at once, even
        // with reminder set to 0, and the regular interval counts from that one.
        if (alarm.snoozed_until != 0) {
            if (alarm.snoozed_until > now)
                continue;
            alarm.snoozed_until = 0;
            tell_reminder(state, i, now, context);
            continue;
        }
        // Zero or less turns the regular reminders off. With 1800 and a last reminder at 1000, the
        // next is due at 2800.
        const long every = context.settings.reminder;
        if (every > 0 && now >= alarm.last_reminder + static_cast<double>(every))
            tell_reminder(state, i, now, context);
    }
}

// Mirrors the conditions of tick and must change together with it: a case missing here lets the
// caller sleep past it, and a case only here wakes it for nothing.
std::optional<double> next_due(const AlarmState &state, const AlarmContext &context, double now)
{
    std::optional<double> next;
    const auto at = [&next](double when) {
        if (!next || when < *next)
            next = when;
    };
    for (int i = 0; i < sensor_count; ++i) {
        if (!watched(context, i))
            continue;
        const SensorAlarm &sensor = state.sensors[i];
        const Alarm &alarm = sensor.alarm;
        // Under a mute only its end matters, as tick skips everything else of the sensor until
        // then.
        if (sensor.muted_until != 0) {
            at(sensor.muted_until);
            continue;
        }
        if (alarm.id == 0 || pending(state, i))
            continue;  // a message waiting in the outbox: the outbox's retry wakes the loop
        // The order of the cases is that of tick: untold begin, acknowledgement, snooze, interval.
        // An acknowledged alarm, or one without reminders, has nothing due.
        double due;
        if (!alarm.told)
            due = alarm.latest_at;
        else if (!alarm.acknowledged_by.empty())
            continue;
        else if (alarm.snoozed_until != 0)
            due = alarm.snoozed_until;
        else if (context.settings.reminder > 0)
            due = alarm.last_reminder + static_cast<double>(context.settings.reminder);
        else
            continue;
        due = std::max(due, now);  // overdue: at once
        // With the latest reading at 1000 and a limit of 195 s, a reminder due at 1300 lies past
        // 1195: tick would refuse it as stale, so it is not offered. A newer reading moves the
        // limit on.
        if (due <= alarm.latest_at + state.fresh_for)  // else it waits for a fresh reading
            at(due);
    }
    return next;
}

// "ALARM" or "SECONDS": 1 to 18 digits without a leading zero.
static std::optional<int64_t> number_of(const std::string &text)
{
    // Eighteen digits fit into int64_t, so stoll cannot overflow. Refusing a leading zero also
    // refuses "0", the id that means no open alarm.
    if (text.empty() || text.size() > 18 || text[0] == '0')
        return std::nullopt;
    // Checked one by one because stoll itself accepts a sign or leading blanks and stops quietly
    // at the first other character.
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    return std::stoll(text);
}

// Nothing changes before chat, form, sensor, number and snooze choice have passed. The returned
// line is for the presser alone; the other chats learn of it through the outbox.
std::string press(AlarmState &state, const std::string &chat, int64_t message_id, const std::string &data,
                  const std::string &who, double now, const AlarmContext &context)
{
    bool known = false;
    for (const std::string &configured : context.chats)
        known = known || configured == chat;
    if (!known)
        return "Nicht erlaubt";
    // The fields between the colons.
    std::vector<std::string> fields;
    // Data that is too long leaves fields empty and ends at the same answer as any other malformed
    // data.
    if (data.size() <= longest_callback_data) {
        std::string field;
        std::istringstream parts(data);
        while (std::getline(parts, field, ':'))
            fields.push_back(field);
        // getline gives no field after a final colon: "a:1:5:" would split into three fields and
        // pass as an acknowledgement. The added empty field makes it four, which fits neither
        // form.
        if (!data.empty() && data.back() == ':')
            fields.push_back("");
    }
    const bool acknowledge = fields.size() == 3 && fields[0] == "a";
    const bool snooze = fields.size() == 4 && fields[0] == "s";
    // The && order matters: fields[1] is read only once the count of fields is known to reach that
    // far.
    const bool sensor_ok = (acknowledge || snooze) && fields[1].size() == 1 && fields[1][0] >= '0' && fields[1][0] < '0' + sensor_count;
    const std::optional<int64_t> id = sensor_ok ? number_of(fields[2]) : std::nullopt;
    // number_of never yields 0, so 0 stands for seconds that are absent or malformed.
    const int64_t seconds = snooze && id ? number_of(fields[3]).value_or(0) : 0;
    bool choice = false;
    for (long offered : context.settings.snooze)
        choice = choice || offered == seconds;
    // The test of id comes first, as an id proves that fields[1] exists and holds a digit in
    // range; only then may it be used as an index.
    if (!id || (snooze && !choice) || !watched(context, fields[1][0] - '0'))
        return "Ung\u00fcltige Taste";
    const int i = fields[1][0] - '0';
    Alarm &alarm = state.sensors[i].alarm;
    // A button from an alarm that has ended. Its message is no longer recorded in the state, so
    // the keyboard is taken off by the id of the pressed message.
    if (alarm.id != *id || alarm.id == 0) {
        state.outbox.push_back(Outgoing{"editMessageReplyMarkup", chat, "", -1, 0, message_id});
        return "Dieser Alarm ist vorbei";
    }
    // The first acknowledgement stands: a later press can neither change the name nor turn it into
    // a snooze.
    if (!alarm.acknowledged_by.empty())
        return "Schon quittiert von " + alarm.acknowledged_by;
    // Cleaned here because the name is stored in the state as well as sent, and the state is
    // dumped as JSON.
    const std::string presser = valid_utf8(who.empty() ? "jemand" : who);
    // buttons_off reaches only the one message recorded per chat; a press on another message of
    // the same alarm needs its own edit.
    if (alarm.buttons.count(chat) == 0 || alarm.buttons[chat] != message_id)
        state.outbox.push_back(Outgoing{"editMessageReplyMarkup", chat, "", -1, 0, message_id});
    buttons_off(state, alarm);
    if (acknowledge) {
        alarm.acknowledged_by = presser;
        // An acknowledgement overrides a running snooze, whose end would otherwise remain in the
        // state.
        alarm.snoozed_until = 0;
        to_every_chat(state, context, "\U0001f44d " + name_of(context, i) + ": quittiert von " + presser, -1, 0, chat);
        return "Quittiert";
    }
    const long snoozed = static_cast<long>(seconds);
    // Kept beside the end time so that tick can limit the snooze if the clock steps back. The
    // buttons are gone until then; the reminder at the snooze's end brings new ones.
    alarm.snoozed_for = snoozed;
    alarm.snoozed_until = now + static_cast<double>(snoozed);
    const std::string until = moment(alarm.snoozed_until, now);
    to_every_chat(state, context, "\U0001f4a4 " + name_of(context, i) + ": keine Erinnerung bis " + until + " (" + presser + ")",
                  -1, 0, chat);
    return "Keine Erinnerung bis " + until;
}

// To be called once the Bot API has accepted a message from the outbox, as only then is its id
// known. Entries without buttons have sensor -1 and are ignored.
void sent_with_buttons(AlarmState &state, const Outgoing &sent, int64_t message_id)
{
    if (sent.sensor < 0 || sent.sensor >= sensor_count || message_id <= 0)
        return;
    Alarm &alarm = state.sensors[sent.sensor].alarm;
    // The message may have waited in the outbox while the alarm ended, or was acknowledged or
    // snoozed from another chat. Its buttons are then outdated on arrival and go at once.
    if (alarm.id != sent.alarm || !alarm.acknowledged_by.empty() || alarm.snoozed_until != 0) {
        state.outbox.push_back(Outgoing{"editMessageReplyMarkup", sent.chat, "", -1, 0, message_id});
        return;
    }
    // Keeps one live keyboard per chat, on the newest message. The same id reported again leaves
    // its buttons alone.
    if (const auto before = alarm.buttons.find(sent.chat); before != alarm.buttons.end() && before->second != message_id)
        state.outbox.push_back(Outgoing{"editMessageReplyMarkup", sent.chat, "", -1, 0, before->second});
    alarm.buttons[sent.chat] = message_id;
}

// Writes the forms that press parses, so both must change together. Sensor 2, alarm 15 and 7200 s
// give "s:2:15:7200", labelled "2 h schlummern". The acknowledge button has the first row, the
// snooze choices share the second.
std::string keyboard_json(int sensor, int64_t alarm, const AlarmSettings &settings)
{
    const std::string tail = std::to_string(sensor) + ":" + std::to_string(alarm);
    nlohmann::json snoozes = nlohmann::json::array();
    for (long seconds : settings.snooze)
        snoozes.push_back({{"text", duration_text(seconds) + " schlummern"},
                           {"callback_data", "s:" + tail + ":" + std::to_string(seconds)}});
    const nlohmann::json keyboard = {
        {"inline_keyboard", {{{{"text", "Erledigt"}, {"callback_data", "a:" + tail}}}, snoozes}}};
    return keyboard.dump();
}

// Depends only on the alarm being open: muted, snoozed and acknowledged ones are marked too. The
// leading blank lets the caller append it to a line.
std::string range_mark(const AlarmState &state, int sensor)
{
    const Alarm &alarm = state.sensors[sensor].alarm;
    if (alarm.id == 0)
        return "";
    return " \U0001f6a8 " + side(alarm.bound) + " " + celsius10(alarm.limit);
}

// Builds one line per sensor that has an open alarm, a mute or both, and tells two empty cases
// apart: no sensor with a range, and ranges but nothing to report.
std::string alarms_text(const AlarmState &state, double now, const AlarmContext &context)
{
    std::string text;
    bool any_range = false;
    for (int i = 0; i < sensor_count; ++i) {
        if (!watched(context, i))
            continue;
        any_range = true;
        const SensorAlarm &sensor = state.sensors[i];
        const Alarm &alarm = sensor.alarm;
        std::string line;
        if (alarm.id != 0) {
            line = "\U0001f6a8 " + name_of(context, i) + ": " + celsius10(alarm.latest) + simulated_said(alarm) + ", " +
                   side(alarm.bound) + " " + celsius10(alarm.limit) + " seit " + moment(alarm.since, now) + " (" +
                   duration_text(static_cast<long>(now - alarm.since)) + ")";
            // Acknowledged wins over snoozed. The snooze is compared with now, not with 0, because
            // tick leaves an expired one in place while readings are stale or a message waits.
            if (!alarm.acknowledged_by.empty())
                line += ", quittiert von " + alarm.acknowledged_by;
            else if (alarm.snoozed_until > now)
                line += ", keine Erinnerung bis " + moment(alarm.snoozed_until, now);
        }
        // Continues the alarm's line if there is one, else starts a line of its own with the
        // sensor's name.
        if (muted(sensor, now))
            line += (line.empty() ? "\U0001f515 " + name_of(context, i) + ": " : ", ") + std::string("stumm bis ") +
                    moment(sensor.muted_until, now);
        if (!line.empty())
            text += line + "\n";
    }
    if (!any_range)
        return "Kein Sensor hat einen Alarmbereich (alarm_high, alarm_low in thermel.ini).";
    if (text.empty())
        return "Keine Alarme.";
    // Drops the last line break; the return above ensures that there is a character to drop.
    text.pop_back();
    return valid_utf8(text);
}

static std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    // Once a first character is found a last one exists too, so the second search cannot fail. "
    // 2h " has them at 1 and 2, giving a length of 2.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Only A to Z change. The bytes of a UTF-8 umlaut lie outside that range and stay intact, so
// "KELLER" finds "Keller" but "KÜCHE" does not find "Küche".
static std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The sensor that text names: its number 0-7 or its name, without regard to (ASCII) case; -1.
static int sensor_named(const std::string &text, const AlarmContext &context)
{
    // A single digit in range is taken as the number and never tried as a name.
    if (text.size() == 1 && text[0] >= '0' && text[0] < '0' + sensor_count)
        return context.names[text[0] - '0'].empty() ? -1 : text[0] - '0';
    // Of two sensors with the same name the lower number wins.
    for (int i = 0; i < sensor_count; ++i)
        if (!context.names[i].empty() && lower(context.names[i]) == lower(text))
            return i;
    return -1;
}

// A sensor that /mute or /unmute may name, or the answer why not in problem.
static int alarm_sensor(const std::string &text, const AlarmContext &context, std::string &problem)
{
    // problem must arrive empty, as the result below is decided by whether it still is.
    const int i = sensor_named(text, context);
    if (i < 0)
        problem = "Keinen Sensor \u201e" + text + "\u201c gefunden.";
    else if (!watched(context, i))
        problem = name_of(context, i) + " hat keinen Alarmbereich.";
    return problem.empty() ? i : -1;
}

// Splits at the last blank, so a name may hold blanks itself: "Keller links 2h" gives "Keller
// links" and "2h". The text is trimmed first, so the duration is never empty and its last
// character can be read.
std::string mute(AlarmState &state, const std::string &arguments, double now, const AlarmContext &context)
{
    const std::string usage = "So geht es: /mute SENSOR DAUER, etwa /mute " +
                              (context.names[0].empty() ? std::string("Keller") : context.names[0]) + " 2h";
    const std::string text = trimmed(arguments);
    const auto blank = text.find_last_of(" \t");
    if (blank == std::string::npos)
        return valid_utf8(usage);
    const std::string duration = text.substr(blank + 1);
    const auto seconds = duration_of(duration);
    // A bare number could be a sensor's: the chat names the unit.
    if (!seconds || (duration.back() >= '0' && duration.back() <= '9'))
        return valid_utf8("\u201e" + duration + "\u201c ist keine Dauer (etwa 30min, 2h, 1d). " + usage);
    std::string problem;
    const int i = alarm_sensor(trimmed(text.substr(0, blank)), context, problem);
    if (i < 0)
        return valid_utf8(problem);
    // Replaces an earlier mute instead of adding to it. An open alarm stays open and goes on
    // following its readings; only the messages stop.
    state.sensors[i].muted_for = *seconds;
    state.sensors[i].muted_until = now + static_cast<double>(*seconds);
    return valid_utf8("\U0001f515 " + name_of(context, i) + " stumm bis " +
                      moment(state.sensors[i].muted_until, now) + " (" + duration_text(*seconds) + ").");
}

std::string unmute(AlarmState &state, const std::string &arguments, const AlarmContext &context)
{
    const std::string text = trimmed(arguments);
    if (text.empty())
        return "So geht es: /unmute SENSOR";
    std::string problem;
    const int i = alarm_sensor(text, context, problem);
    if (i < 0)
        return valid_utf8(problem);
    // Compares with 0, not with the clock: clearing a mute that has run out is left to tick.
    if (state.sensors[i].muted_until == 0)
        return valid_utf8(name_of(context, i) + " ist nicht stumm.");
    // An alarm that began under the mute has not been told yet; the next tick or observe with a
    // fresh reading does so.
    state.sensors[i].muted_until = 0;
    return valid_utf8("\U0001f514 " + name_of(context, i) + " ist nicht mehr stumm.");
}

bool quiet_now(const AlarmSettings &settings, time_t now)
{
    if (!settings.quiet)
        return false;
    tm local{};
    localtime_r(&now, &local);
    // The time of day goes in as minutes since local midnight: 22:30 is 1350.
    return in_quiet_hours(*settings.quiet, local.tm_hour * 60 + local.tm_min);
}

// These words are the state file's format, and range_named must stay their inverse. With a changed
// word, a saved open alarm would read as unknown and state_of would refuse the whole file.
static const char *range_name(Range range)
{
    switch (range) {
    case Range::inside:
        return "inside";
    case Range::above:
        return "over";
    case Range::below:
        return "under";
    default:
        return "unknown";
    }
}

static Range range_named(const std::string &name)
{
    return name == "inside" ? Range::inside : name == "over" ? Range::above : name == "under" ? Range::below : Range::unknown;
}

// Equal states give equal text, as nlohmann's default objects keep their keys sorted; save_alarms
// relies on this when it compares.
std::string state_text(const AlarmState &state)
{
    nlohmann::json sensors = nlohmann::json::object();
    for (int i = 0; i < sensor_count; ++i) {
        const SensorAlarm &sensor = state.sensors[i];
        const Alarm &alarm = sensor.alarm;
        // A sensor with nothing to remember is left out, and state_of gives it the defaults again.
        if (sensor.before == Range::unknown && alarm.id == 0 && sensor.muted_until == 0)
            continue;
        nlohmann::json entry = {{"before", range_name(sensor.before)},
                                {"muted_until", sensor.muted_until},
                                {"muted_for", sensor.muted_for}};
        // The entry has an "alarm" only while one is open; its absence is how state_of knows there
        // is none.
        if (alarm.id != 0)
            entry["alarm"] = {{"id", alarm.id},
                              {"since", alarm.since},
                              {"bound", range_name(alarm.bound)},
                              {"limit", alarm.limit},
                              {"extreme", alarm.extreme},
                              {"latest", alarm.latest},
                              {"latest_at", alarm.latest_at},
                              {"simulated", alarm.simulated},
                              {"told", alarm.told},
                              {"acknowledged_by", alarm.acknowledged_by},
                              {"snoozed_until", alarm.snoozed_until},
                              {"snoozed_for", alarm.snoozed_for},
                              {"last_reminder", alarm.last_reminder},
                              {"buttons", alarm.buttons}};
        sensors[std::to_string(i)] = entry;
    }
    nlohmann::json outbox = nlohmann::json::array();
    // Messages not yet taken by the Bot API are stored too, so a restart does not lose them.
    for (const Outgoing &out : state.outbox)
        outbox.push_back({{"method", out.method},
                          {"chat", out.chat},
                          {"text", out.text},
                          {"sensor", out.sensor},
                          {"alarm", out.alarm},
                          {"message_id", out.message_id}});
    const nlohmann::json json = {
        {"next_id", state.next_id}, {"fresh_for", state.fresh_for}, {"sensors", sensors}, {"outbox", outbox}};
    return json.dump(1) + "\n";
}

// Fills a local state and assigns it only at the end, so a file that fails halfway leaves the
// caller's state as it was.
bool state_of(const std::string &text, AlarmState &state)
{
    // The false turns parse exceptions off; broken text gives a discarded value, which is no
    // object.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return false;
    AlarmState read;
    // at throws for a missing key and get for a wrong type, so one catch covers every field.
    try {
        read.next_id = json.at("next_id").get<int64_t>();
        read.fresh_for = json.at("fresh_for").get<double>();
        for (const auto &[key, entry] : json.at("sensors").items()) {
            if (key.size() != 1 || key[0] < '0' || key[0] >= '0' + sensor_count)
                return false;
            SensorAlarm &sensor = read.sensors[key[0] - '0'];
            sensor.before = range_named(entry.at("before").get<std::string>());
            sensor.muted_until = entry.at("muted_until").get<double>();
            sensor.muted_for = entry.at("muted_for").get<long>();
            if (const auto found = entry.find("alarm"); found != entry.end()) {
                const nlohmann::json &a = *found;
                Alarm &alarm = sensor.alarm;
                alarm.id = a.at("id").get<int64_t>();
                alarm.since = a.at("since").get<double>();
                alarm.bound = range_named(a.at("bound").get<std::string>());
                alarm.limit = a.at("limit").get<int>();
                alarm.extreme = a.at("extreme").get<int>();
                alarm.latest = a.at("latest").get<int>();
                alarm.latest_at = a.at("latest_at").get<double>();
                alarm.simulated = a.at("simulated").get<bool>();
                alarm.told = a.at("told").get<bool>();
                alarm.acknowledged_by = a.at("acknowledged_by").get<std::string>();
                alarm.snoozed_until = a.at("snoozed_until").get<double>();
                alarm.snoozed_for = a.at("snoozed_for").get<long>();
                alarm.last_reminder = a.at("last_reminder").get<double>();
                alarm.buttons = a.at("buttons").get<std::map<std::string, int64_t>>();
                // The id must lie below next_id: with both at 5, the next alarm would get 5 again,
                // and old buttons would act on it.
                if (alarm.id <= 0 || alarm.id >= read.next_id || (alarm.bound != Range::above && alarm.bound != Range::below))
                    return false;
            }
        }
        for (const nlohmann::json &out : json.at("outbox")) {
            Outgoing item{out.at("method").get<std::string>(), out.at("chat").get<std::string>(),
                          out.at("text").get<std::string>(), out.at("sensor").get<int>(),
                          out.at("alarm").get<int64_t>(), out.at("message_id").get<int64_t>()};
            // Only the two methods that this code queues are taken back from the file.
            if (item.method != "sendMessage" && item.method != "editMessageReplyMarkup")
                return false;
            read.outbox.push_back(item);
        }
    } catch (const nlohmann::json::exception &) {
        return false;
    }
    state = read;
    return true;
}

AlarmState load_alarms(const std::string &path)
{
    AlarmState state;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // A missing file is the normal first start and stays silent.
        if (errno != ENOENT)
            std::fprintf(stderr, "thermel-bot: cannot read %s: %s: starting without alarms\n", path.c_str(),
                         std::strerror(errno));
        return state;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file ends up here as empty text, which does not parse, and so counts as damaged.
    if (state_of(text.str(), state))
        return state;
    // Moving it away matters because the next save renames over path and would destroy it. The
    // seconds keep apart files set aside at different times.
    const std::string aside = path + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    if (std::rename(path.c_str(), aside.c_str()) == 0)
        std::fprintf(stderr, "thermel-bot: %s is damaged: kept as %s, starting without alarms\n", path.c_str(),
                     aside.c_str());
    else
        std::fprintf(stderr, "thermel-bot: %s is damaged, and cannot be set aside: %s: starting without alarms\n",
                     path.c_str(), std::strerror(errno));
    return AlarmState{};
}

// write may take only part of the text, so it goes on from what is done, and an interrupted call
// is repeated. A result of 0 counts as failure, which avoids looping without progress.
static bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// The failure of the last write of the state, said once when it begins or changes: the loop
// tries again at every change, which may come with every poll while the storage is full.
static std::string write_failure;

static void write_failed(const std::string &path, int error)
{
    const std::string what = path + ": " + std::strerror(error);
    if (what != write_failure)
        std::fprintf(stderr, "thermel-bot: cannot write %s\n", what.c_str());
    write_failure = what;
}

// Three outcomes: unchanged returns at once, success updates written, and failure leaves written
// alone, so that the next call tries again.
void save_alarms(const std::string &path, const AlarmState &state, std::string &written)
{
    // The latest reading of an open alarm changes at every poll, and the export holds it anew
    // at a restart: a change of it alone is not written (storage on a Pi is an SD card).
    AlarmState kept = state;
    // Blanked only in the copy used for comparison; the file gets the state with its real
    // readings.
    for (SensorAlarm &sensor : kept.sensors)
        sensor.alarm.latest = 0, sensor.alarm.latest_at = 0, sensor.alarm.simulated = false;
    const std::string compared = state_text(kept);
    if (compared == written)
        return;
    if (path.empty()) {  // no state directory, or only taking what was read as written
        // Lets a caller record a state just loaded as already written, so that the first save does
        // not rewrite it.
        written = compared;
        return;
    }
    const std::string text = state_text(state);
    // What stands at the temporary name is left from an interrupted run, or a link: only the
    // name goes.
    const std::string temporary = path + ".tmp";
    unlink(temporary.c_str());
    // Stands beside path because a rename cannot cross file systems.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        write_failed(temporary, errno);
        return;
    }
    // The data must reach the storage before the rename, or a power cut could leave the final name
    // on an incomplete file.
    const bool done = write_all(fd, text) && fsync(fd) == 0;
    // Taken at once, since the close that follows may overwrite errno.
    const int error = errno;
    // close is the first operand, so the descriptor is released on every way out. If only close
    // failed, its own errno is the one reported.
    if (close(fd) != 0 || !done) {
        write_failed(temporary, done ? errno : error);
        unlink(temporary.c_str());
        return;
    }
    // Replaces the old file in one step: a reader finds either the whole old state or the whole
    // new one.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        write_failed(path, errno);
        unlink(temporary.c_str());
        return;
    }
    if (!write_failure.empty())
        std::fprintf(stderr, "thermel-bot: %s is written again\n", path.c_str());
    write_failure.clear();
    // Only now, after the rename, does the state count as written.
    written = compared;
}
