// The bot's answers: the commands of a message, and /status, /limits and /help, from thermel's
// settings and its export.
//
// The answers are Markdown for the Bot API, in the style of thermel's own messages: the
// sensor's name between asterisks, the temperature with one decimal and "°C".
#include "bot-replies.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "sensor-loop.h"
#include "subroutines.h"
#include "utf8.h"

static bool name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ASCII only: commands and bot names are ASCII, and other bytes must stay as they are.
static std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string command_of(const std::string &text, const std::string &username)
{
    constexpr size_t longest = 32;  // Telegram's limit for a command's name
    if (text.size() < 2 || text[0] != '/')
        return "";
    size_t end = 1;
    while (end < text.size() && name_character(text[end]))
        ++end;
    if (end == 1 || end - 1 > longest)
        return "";
    const std::string command = lower(text.substr(0, end));
    if (end < text.size() && text[end] == '@') {
        size_t name_end = end + 1;
        while (name_end < text.size() && name_character(text[name_end]))
            ++name_end;
        if (name_end == end + 1 || lower(text.substr(end + 1, name_end - end - 1)) != lower(username))
            return "";
        end = name_end;
    }
    if (end < text.size() && std::strchr(" \t\r\n", text[end]) == nullptr)
        return "";
    return command;
}

std::string unknown_command_text()
{
    return "Unbekannter Befehl \u2013 /help zeigt alle Befehle.";
}

std::string one_decimal(double celsius)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", celsius);
    return text;
}

static std::string celsius(double value)
{
    return one_decimal(value) + "\u00b0C";
}

// "vor 45 s", "vor 3 min", "vor 2 h", "vor 3 Tagen".
static std::string age(double seconds)
{
    const long s = seconds < 0 ? 0 : static_cast<long>(seconds);
    if (s < 60)
        return "vor " + std::to_string(s) + " s";
    if (s < 3600)
        return "vor " + std::to_string(s / 60) + " min";
    if (s < 86400)
        return "vor " + std::to_string(s / 3600) + " h";
    return "vor " + std::to_string(s / 86400) + (s / 86400 == 1 ? " Tag" : " Tagen");
}

static std::string clock_time(double when)
{
    const time_t t = static_cast<time_t>(when);
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

// An entry's remark, with a blank in front, or "".
static std::string remark_of(const Entry &entry)
{
    std::string remark;
    return shown_remark(entry, remark) ? " " + remark : "";
}

static std::string entry_line(const Entry &entry)
{
    return std::string(entry.rise ? "\u2191 " : "\u2193 ") + celsius(entry.threshold / 10.0) + remark_of(entry);
}

std::string status_text(const std::string &export_path, const Exported *exported, time_t now, const std::string &host,
                        const std::string &ini, const std::array<std::string, sensor_count> *marks)
{
    std::string text = "*THERMEL* auf " + host + "\n";
    if (export_path.empty())
        return valid_utf8(text + "Kein Export eingerichtet: ohne [EXPORT] textfile in thermel.ini kennt der Bot keine Messwerte.");
    if (exported == nullptr) {
        // Missing: thermel has not written it (not running, or writing another path); there
        // but unreadable: the permissions or the sandbox.
        const bool missing = access(export_path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
        text += "\u26a0\ufe0f Keine Messwerte: " + export_path +
                (missing ? " fehlt. L\u00e4uft thermel?" : " l\u00e4sst sich nicht lesen.");
        if (!ini.empty())
            text += " Den Pfad nennt [EXPORT] textfile in " + ini + ".";
        return valid_utf8(text);
    }

    const double cycle = exported->poll_cycle && *exported->poll_cycle >= 0 ? *exported->poll_cycle : 60;
    const double limit = freshness_limit(cycle);
    // A time of 0 or less is none: thermel writes 0 before its first reading.
    const std::optional<double> last_poll =
        exported->last_poll && *exported->last_poll > 0 ? exported->last_poll : std::nullopt;
    const std::optional<double> last_reading =
        exported->last_reading && *exported->last_reading > 0 ? exported->last_reading : std::nullopt;
    const double since_poll = last_poll ? static_cast<double>(now) - *last_poll : 0;
    const double since_reading = last_reading ? static_cast<double>(now) - *last_reading : 0;
    if (!last_poll || since_poll > limit)
        text += "\u26a0\ufe0f thermel l\u00e4uft nicht: letzte Abfrage " +
                (last_poll ? age(since_poll) : std::string("unbekannt")) + ".\n";
    else if (!last_reading || since_reading > limit)
        text += "\u26a0\ufe0f Keine frische Messung " +
                (last_reading ? "seit " + age(since_reading).substr(4) : std::string("seit dem Start")) +
                ": die Station antwortet nicht.\n";

    for (size_t i = 0; i < sensor_count; ++i) {
        const Sensor &sensor = sensors[i];
        if (sensor.name == nullptr)
            continue;
        text += std::string("*") + sensor.name + "* ";
        if (!exported->read_at[i] || !exported->temperature[i]) {
            text += "noch keine Messung\n";
            continue;
        }
        const double reading = *exported->temperature[i];
        text += celsius(reading) + ", " + age(static_cast<double>(now) - *exported->read_at[i]) +
                (exported->simulated[i] ? " (simuliert)" : "") + (marks != nullptr ? (*marks)[i] : "") + "\n";
        // The nearest rise entry above the reading and fall entry below it, in temp10 as the
        // evaluation compares: one at the reading itself has fired on the way there.
        const long reading10 = std::lround(reading * 10);
        const Entry *up = nullptr, *down = nullptr;
        for (const Entry &entry : sensor.entries) {
            if (entry.rise && entry.threshold > reading10 && (up == nullptr || entry.threshold < up->threshold))
                up = &entry;
            if (entry.fall && entry.threshold < reading10 && (down == nullptr || entry.threshold > down->threshold))
                down = &entry;
        }
        if (up != nullptr || down != nullptr) {
            text += "   ";
            if (up != nullptr)
                text += entry_line(*up);
            if (up != nullptr && down != nullptr)
                text += " \u00b7 ";
            if (down != nullptr)
                text += entry_line(*down);
            text += "\n";
        }
    }
    if (last_reading)
        text += "Letzte Messung " + clock_time(*last_reading) + " (" + age(since_reading) + ").";
    else
        text += "Noch keine Messung seit dem Start.";
    // Names and remarks are thermel.ini's bytes; the Bot API takes only UTF-8.
    return valid_utf8(text);
}

std::string limits_text()
{
    std::string text;
    for (int i = 0; i < sensor_count; ++i) {
        const Sensor &sensor = sensors[i];
        if (sensor.name == nullptr)
            continue;
        text += std::string(text.empty() ? "" : "\n") + "*" + sensor.name + "*\n";
        if (sensor.entries.empty())
            text += "keine Schwellen\n";
        for (const Entry &entry : sensor.entries)
            text += entry_line(entry) + "\n";
    }
    if (text.empty())
        return "Kein Sensor hat einen Namen in thermel.ini.";
    text.pop_back();
    return valid_utf8(text);
}

const std::vector<BotCommand> bot_commands = {
    {"status", "", "die Temperaturen jetzt und die n\u00e4chsten Schwellen"},
    {"limits", "", "alle Schwellen"},
    {"chart", "[Sensor] [Zeitraum]", "der Verlauf als Bild (6h, 24h, 7d, 30d, 1y)"},
    {"alarms", "", "die Alarme jetzt: seit wann, quittiert, pausiert, stumm"},
    {"mute", "SENSOR DAUER", "die Alarme eines Sensors stumm schalten (30min, 2h, 1d)"},
    {"unmute", "SENSOR", "die Alarme eines Sensors wieder senden"},
    {"help", "", "diese Hilfe"},
};

std::string help_text()
{
    std::string text;
    for (const BotCommand &command : bot_commands) {
        text += text.empty() ? "/" : "\n/";
        text += command.name;
        if (!command.arguments.empty())
            text += " " + command.arguments;
        text += " \u2013 " + command.what;
    }
    return text;
}
