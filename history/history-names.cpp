// The periods and sensor names that the chart and the bot's /chart understand.
#include "history-names.h"

#include <cctype>

#include "sensor-loop.h"

const std::vector<std::pair<std::string, long>> history_periods = {
    {"6h", 6 * 3600}, {"24h", 24 * 3600}, {"7d", 7 * 86400}, {"30d", 30 * 86400}, {"1y", 365 * 86400}};

// Names match exactly, case included, so "24H" gives 0, which no listed period has as its length.
long period_seconds(const std::string &name)
{
    for (const auto &[known, seconds] : history_periods)
        if (known == name)
            return seconds;
    return 0;
}

std::string known_periods()
{
    std::string list;
    for (const auto &period : history_periods)
        list += (list.empty() ? "" : ", ") + period.first;
    return list;
}

static std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, which bytes beyond ASCII become
    // where char is signed.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int sensor_named(const std::string &word)
{
    // The digit of an unnamed sensor is not refused here but tried as a name below.
    if (word.size() == 1 && word[0] >= '0' && word[0] < '0' + sensor_count && sensors[word[0] - '0'].name != nullptr)
        return word[0] - '0';
    // Whole names go first: with "Room" and "Room 2", "room" finds the former instead of being
    // ambiguous.
    for (int i = 0; i < sensor_count; ++i)
        if (sensors[i].name != nullptr && lower(sensors[i].name) == lower(word))
            return i;
    int found = -1;
    for (int i = 0; i < sensor_count; ++i) {
        // An empty word starts every name, so it finds a sensor only when just one is named.
        if (sensors[i].name == nullptr || !lower(sensors[i].name).starts_with(lower(word)))
            continue;
        if (found >= 0)
            return -1;
        found = i;
    }
    return found;
}

std::string known_sensors()
{
    std::string list;
    // Unnamed sensors leave gaps in the numbers, which stay those that sensor_named accepts.
    for (int i = 0; i < sensor_count; ++i)
        if (sensors[i].name != nullptr)
            list += (list.empty() ? "" : ", ") + std::to_string(i) + " " + sensors[i].name;
    return list;
}
