// The bot's answers: /status, /limits and /help, from thermel's settings and its export.
//
// The answers are Markdown for the Bot API, in the style of thermel's own messages: the
// sensor's name between asterisks, the temperature with one decimal and "°C".
#include "bot-replies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sensor-loop.h"
#include "subroutines.h"

static std::string celsius(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0.1f\u00b0C", value);
    return text;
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
    std::vector<char> buffer(std::strlen(entry.value) + 1);
    const char *remark = extract_word(2, entry.value, "|", buffer.data());
    return remark != nullptr ? std::string(" ") + remark : "";
}

static std::string entry_line(const Entry &entry)
{
    return std::string(entry.rise ? "\u2191 " : "\u2193 ") + celsius(entry.threshold / 10.0) + remark_of(entry);
}

std::string status_text(const std::string &export_path, const Exported *exported, time_t now, const std::string &host)
{
    std::string text = "*THERMEL* auf " + host + "\n";
    if (export_path.empty())
        return text + "Kein Export eingerichtet: ohne [EXPORT] textfile in thermel.ini kennt der Bot keine Messwerte.";
    if (exported == nullptr)
        return text + "\u26a0\ufe0f Keine Messwerte: " + export_path + " fehlt. L\u00e4uft thermel?";

    const double cycle = exported->poll_cycle >= 0 ? exported->poll_cycle : 60;
    const double limit = freshness_limit(cycle);
    const double since_poll = static_cast<double>(now) - exported->last_poll;
    const double since_reading = static_cast<double>(now) - exported->last_reading;
    if (exported->last_poll < 0 || since_poll > limit)
        text += "\u26a0\ufe0f thermel l\u00e4uft nicht: letzte Abfrage " +
                (exported->last_poll > 0 ? age(since_poll) : std::string("unbekannt")) + ".\n";
    else if (exported->last_reading <= 0 || since_reading > limit)
        text += "\u26a0\ufe0f Keine frische Messung " +
                (exported->last_reading > 0 ? "seit " + age(since_reading).substr(4) : std::string("seit dem Start")) +
                ": die Station antwortet nicht.\n";

    for (int i = 0; i < sensor_count; ++i) {
        const Sensor &sensor = sensors[i];
        if (sensor.name == nullptr)
            continue;
        text += std::string("*") + sensor.name + "* ";
        if (exported->read_at[i] < 0 || exported->temperature[i] == -1) {
            text += "noch keine Messung\n";
            continue;
        }
        const double reading = exported->temperature[i];
        text += celsius(reading) + ", " + age(static_cast<double>(now) - exported->read_at[i]) +
                (exported->simulated[i] ? " (simuliert)" : "") + "\n";
        // The nearest rise entry above the reading and fall entry below it.
        const Entry *up = nullptr, *down = nullptr;
        for (const Entry &entry : sensor.entries) {
            const double threshold = entry.threshold / 10.0;
            if (entry.rise && threshold > reading && (up == nullptr || entry.threshold < up->threshold))
                up = &entry;
            if (entry.fall && threshold < reading && (down == nullptr || entry.threshold > down->threshold))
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
    if (exported->last_reading > 0)
        text += "Letzte Messung " + clock_time(exported->last_reading) + " (" + age(since_reading) + ").";
    else
        text += "Noch keine Messung seit dem Start.";
    return text;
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
    return text;
}

std::string help_text()
{
    return "/status \u2013 die Temperaturen jetzt und die n\u00e4chsten Schwellen\n"
           "/limits \u2013 alle Schwellen\n"
           "/chart [Sensor] [Zeitraum] \u2013 der Verlauf als Bild (6h, 24h, 7d, 30d, 1y)\n"
           "/help \u2013 diese Hilfe";
}
