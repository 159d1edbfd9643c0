// The sensors' safe ranges, the [ALARM] settings and the out-of-range rule.
#include "alarm-range.h"

#include <cctype>
#include <sstream>

#include "sensor-loop.h"

// The limits themselves count as inside. Once above or below, a sensor must come back past the
// limit by alarm_hysteresis before it is inside again, so a reading wavering at the limit does not
// flip the result. With high 80 and a hysteresis of 5, 81 gives above, after which 76 is still
// above and 75 is inside.
Range out_of_range(const SafeRange &range, std::optional<int> reading, bool fresh, Range before)
{
    // Passing this unknown back as before drops the hysteresis: the next fresh reading is judged
    // by the plain limits.
    if (!range.set() || !reading || !fresh)
        return Range::unknown;
    if (range.high) {
        const int bound = before == Range::above ? *range.high - alarm_hysteresis : *range.high;
        if (*reading > bound)
            return Range::above;
    }
    if (range.low) {
        const int bound = before == Range::below ? *range.low + alarm_hysteresis : *range.low;
        if (*reading < bound)
            return Range::below;
    }
    return Range::inside;
}

// text without the blanks and tabs around it.
static std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks alone must leave here, as substr throws when it starts at npos.
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

static bool digits(const std::string &text, std::size_t from, std::size_t to)
{
    // An empty stretch is no number; this is how limit_of refuses "-", ".5" and "5.".
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Accepts an optional minus, one to four digits and, after a point, at least one more digit. For
// "-12.5" start is 1 and whole_end 3, so "12" and "5" are checked apart. A plus sign or a unit is
// refused.
std::optional<int> limit_of(const std::string &text)
{
    const std::string number = trimmed(text);
    const std::size_t start = !number.empty() && number[0] == '-' ? 1 : 0;
    const std::size_t point = number.find('.');
    const std::size_t whole_end = point == std::string::npos ? number.size() : point;
    if (!digits(number, start, whole_end) || whole_end - start > 4)
        return std::nullopt;
    if (point != std::string::npos && !digits(number, point + 1, number.size()))
        return std::nullopt;
    return temp10_of(number);
}

// The unit must follow the number directly and in lower case: "30min" gives 1800, "30 min"
// nothing.
std::optional<long> duration_of(const std::string &text, bool zero_ok)
{
    const std::string duration = trimmed(text);
    std::size_t end = 0;
    while (end < duration.size() && std::isdigit(static_cast<unsigned char>(duration[end])))
        ++end;
    // Six digits at most keep std::stol from throwing on a number out of range.
    if (end == 0 || end > 6)
        return std::nullopt;
    const long count = std::stol(duration.substr(0, end));
    const std::string unit = duration.substr(end);
    long seconds;
    if (unit.empty() || unit == "s")
        seconds = count;
    else if (unit == "m" || unit == "min")
        seconds = count * 60;
    else if (unit == "h")
        seconds = count * 3600;
    else if (unit == "d")
        seconds = count * 86400;
    else
        return std::nullopt;
    if (seconds == 0 && !zero_ok)
        return std::nullopt;
    return seconds;
}

// "HH:MM" in minutes of the day.
static std::optional<int> minute_of(const std::string &text)
{
    // The length is tested first so that the fixed positions exist; "7:00" is refused for want of
    // its leading zero.
    if (text.size() != 5 || text[2] != ':' || !digits(text, 0, 2) || !digits(text, 3, 5))
        return std::nullopt;
    const int hours = std::stoi(text.substr(0, 2));
    const int minutes = std::stoi(text.substr(3, 2));
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    return hours * 60 + minutes;
}

std::optional<QuietHours> quiet_hours_of(const std::string &text)
{
    const std::string quiet = trimmed(text);
    const auto dash = quiet.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const auto from = minute_of(trimmed(quiet.substr(0, dash)));
    const auto to = minute_of(trimmed(quiet.substr(dash + 1)));
    if (!from || !to)
        return std::nullopt;
    return QuietHours{*from, *to};
}

// The start belongs to the span, the end does not, and equal times make an empty span. 22:00-07:00
// is 1320 to 420 and runs over midnight: 1380 and 419 are in it, 420 is not.
bool in_quiet_hours(const QuietHours &quiet, int minute)
{
    if (quiet.from <= quiet.to)
        return minute >= quiet.from && minute < quiet.to;
    return minute >= quiet.from || minute < quiet.to;
}

// The value of key, or null when the file has none.
static const char *value_of(const dictionary *ini, const std::string &key)
{
    return iniparser_getstring(ini, key.c_str(), nullptr);
}

static void say(std::vector<std::string> *problems, const std::string &line)
{
    if (problems != nullptr)
        problems->push_back(line);
}

// A missing key and a malformed one both give no limit, but only the malformed one is reported.
static std::optional<int> read_limit(const dictionary *ini, int sensor, const char *name,
                                     std::vector<std::string> *problems)
{
    const std::string key = std::string(sensor_section(sensor)) + ":" + name;
    const char *text = value_of(ini, key);
    if (text == nullptr)
        return std::nullopt;
    const auto limit = limit_of(text);
    if (!limit)
        say(problems, key + " = " + text + " is no temperature");
    return limit;
}

// A bad value never stops the reading: it is reported if problems is given, and the other settings
// are still read.
AlarmSettings read_alarm_settings(const dictionary *ini, std::vector<std::string> *problems)
{
    AlarmSettings settings;
    if (ini == nullptr)
        return settings;
    for (int i = 0; i < sensor_count; ++i) {
        // A sensor without a name gets no range, and mistakes in its limits go unreported.
        if (value_of(ini, std::string(sensor_section(i)) + ":name") == nullptr)
            continue;
        SafeRange range{read_limit(ini, i, alarm_high_key, problems), read_limit(ini, i, alarm_low_key, problems)};
        // Equal limits are refused too. A single limit is enough for a range.
        if (range.high && range.low && *range.low >= *range.high) {
            say(problems, std::string(sensor_section(i)) + ": " + alarm_low_key + " is not below " + alarm_high_key +
                              ": the sensor has no safe range");
            range = SafeRange{};
        }
        settings.ranges[i] = range;
    }
    if (const char *text = value_of(ini, "ALARM:reminder")) {
        // Zero is allowed here, unlike in the snooze choices; a malformed text keeps the default.
        if (const auto seconds = duration_of(text, true))
            settings.reminder = *seconds;
        else
            say(problems, std::string("ALARM:reminder = ") + text + " is no duration (such as 30min, 1h)");
    }
    // An empty value means no quiet hours and is no mistake.
    if (const char *text = value_of(ini, "ALARM:quiet"); text != nullptr && trimmed(text) != "") {
        settings.quiet = quiet_hours_of(text);
        if (!settings.quiet)
            say(problems, std::string("ALARM:quiet = ") + text + " is no time span (such as 22:00-07:00)");
    }
    if (const char *text = value_of(ini, "ALARM:snooze")) {
        std::vector<long> choices;
        std::istringstream words(text);
        std::string word;
        bool good = true;
        while (words >> word) {
            const auto seconds = duration_of(word);
            // The size is compared before the push, so the first choice beyond most_snooze_choices
            // spoils the list. One bad word does too: the list is taken whole or the default
            // stays.
            good = good && seconds && choices.size() < most_snooze_choices;
            if (seconds)
                choices.push_back(*seconds);
        }
        if (good && !choices.empty())
            settings.snooze = choices;
        else
            say(problems, std::string("ALARM:snooze = ") + text + " is not one to " +
                              std::to_string(most_snooze_choices) + " durations (such as 1h 8h)");
    }
    return settings;
}
