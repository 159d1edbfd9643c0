// What a loaded thermel.ini holds that will not do what it looks like: its findings, each tied
// to the line it concerns.
//
// The values are those thermel reads: the dictionary of thermel's loader and the sensors, entries
// and thresholds that read_sensor_settings() makes of it. The lines come from read_ini_lines().
#include "config-check.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <iniparser/iniparser.h>

#include "alarm-range.h"
#include "sensor-entries.h"
#include "sensor-loop.h"
#include "utf8.h"

// The sections and keys that thermel and its companions read, besides the sensors [0] to [7].
static const std::map<std::string, std::set<std::string>> known = {
    {"bot", {"token", "chat_id", "chat_id2"}},
    {"server", {"pollcycle", "emoji"}},
    {"rs500", {"vendor_id", "product_id"}},
    {"export", {"textfile", "heartbeat"}},
    {"mqtt", {"host", "port", "tls", "cafile", "user", "password", "client_id", "prefix", "discovery_prefix"}},
    {"history", {"report"}},
    {"alarm", {"reminder", "quiet", "snooze"}},
    {"debug", {"sensor", "temp_diff", "temp_max", "temp_min"}},
};

std::string shown(const std::string &text)
{
    std::string line = valid_utf8(text);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return line;
}

// The length of the run of characters of text from at on that pass test.
template <typename Test> static size_t run_of(const std::string &text, size_t at, Test test)
{
    size_t end = at;
    while (end < text.size() && test(static_cast<unsigned char>(text[end])))
        ++end;
    return end - at;
}

static bool digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

static bool letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool token_form(const std::string &text)
{
    const size_t id = run_of(text, 0, digit);
    const auto key = [](unsigned char c) { return digit(c) || letter(c) || c == '_' || c == '-'; };
    return id > 0 && id < text.size() && text[id] == ':' && id + 1 < text.size() &&
           run_of(text, id + 1, key) == text.size() - id - 1;
}

// A chat id: a number (negative for a group), not 0, or an @channel's name of 5 to 32 letters,
// digits and "_", beginning with a letter.
static bool chat_form(const std::string &text)
{
    if (!text.empty() && text[0] == '@') {
        const auto name = [](unsigned char c) { return digit(c) || letter(c) || c == '_'; };
        return text.size() >= 6 && text.size() <= 33 && letter(static_cast<unsigned char>(text[1])) &&
               run_of(text, 1, name) == text.size() - 1;
    }
    const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > sign && text[sign] != '0' && run_of(text, sign, digit) == text.size() - sign;
}

// A decimal number as written: blanks, a sign, digits with a point and digits, blanks ("25",
// "25.5", "25.", ".5", "-3.5").
static bool decimal_form(const std::string &text)
{
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    size_t at = run_of(text, 0, blank);
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    const size_t whole = run_of(text, at, digit);
    at += whole;
    size_t part = 0;
    if (at < text.size() && text[at] == '.') {
        part = run_of(text, at + 1, digit);
        at += 1 + part;
    }
    return whole + part > 0 && at + run_of(text, at, blank) == text.size();
}

// The sensor index of a section name, or -1.
static int sensor_of(const std::string &section)
{
    return section.size() == 1 && section[0] >= '0' && section[0] < '0' + sensor_count ? section[0] - '0' : -1;
}

// "0:tu1" is in section "0" with the key "tu1".
static std::string section_of(const std::string &full)
{
    return full.substr(0, full.find(':'));
}

static std::string key_of(const std::string &full)
{
    return full.substr(full.find(':') + 1);
}

static std::string celsius(int temp10)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", temp10 / 10.0);
    return text;
}

static std::string trimmed(const std::string &text)
{
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// What is wrong with a decimal text that thermel reads as temp10 (xchg2temp10), or "".
static std::string decimal_problem(const std::string &text)
{
    const std::string read = celsius(temp10_of(text)) + " \u00b0C";
    if (!decimal_form(text))
        return shown(text) + " is no decimal number: thermel reads it as " + read;
    const size_t point = text.find('.');
    if (point != std::string::npos && point + 2 < text.size() &&
        trimmed(text.substr(point + 2)).find_first_not_of('0') != std::string::npos)
        return shown(trimmed(text)) + " is read as " + read + ": one decimal counts, without rounding";
    return "";
}

static void add(std::vector<Finding> &findings, int line, const std::string &text)
{
    findings.push_back({line, text});
}

// Repeated and unknown sections.
static void check_sections(const IniLines &lines, std::vector<Finding> &findings)
{
    std::map<std::string, int> first;
    for (const Placed &section : lines.sections) {
        const auto [seen, fresh] = first.emplace(section.name, section.line);
        if (!fresh)
            add(findings, section.line,
                shown(section.written) + " again (first at line " + std::to_string(seen->second) +
                    "): thermel reads both as one section, and of a key set in both the later value counts");
        else if (sensor_of(section.name) < 0 && known.count(section.name) == 0)
            add(findings, section.line,
                "unknown section " + shown(section.written) + ": no program reads it" +
                    (section.name.size() <= 2 ? " (the sensors are [0] to [7])" : ""));
    }
}

// Repeated, misplaced and unknown keys, and keys that count as entries without looking like one.
static void check_keys(const IniLines &lines, std::vector<Finding> &findings)
{
    std::map<std::string, int> first;
    for (const Placed &key : lines.keys) {
        const std::string section = section_of(key.name), name = key_of(key.name);
        const std::string where = " in [" + shown(section) + "]";
        const auto [seen, fresh] = first.emplace(key.name, key.line);
        if (!fresh) {
            add(findings, key.line,
                shown(key.written) + " again" + where + " (first at line " + std::to_string(seen->second) +
                    "): only the value of this line counts");
            continue;
        }
        if (section.empty()) {
            add(findings, key.line, shown(key.written) + " stands before any section: no program reads it");
            continue;
        }
        if (sensor_of(section) < 0) {
            const auto keys = known.find(section);
            if (keys != known.end() && keys->second.count(name) == 0)
                add(findings, key.line, "unknown key " + shown(key.written) + where + ": no program reads it");
            continue;
        }
        const bool rise = rise_key(key.name), fall = fall_key(key.name);
        const bool looks = name.starts_with("tu") || name.starts_with("td");
        if (name == "name" || name == alarm_high_key || name == alarm_low_key)
            continue;
        if (!rise && !fall)
            add(findings, key.line,
                "unknown key " + shown(key.written) + where +
                    ": thermel ignores it (a sensor has a name and entries whose keys begin with tu or td)");
        else if (rise && fall)
            add(findings, key.line,
                shown(key.written) + where + " counts as a rise and as a fall entry: its full name " +
                    shown(key.name) + " holds \":tu\" and \":td\"");
        else if (!looks)
            add(findings, key.line,
                shown(key.written) + where + " counts as a " + (rise ? "rise" : "fall") +
                    " entry: its full name " + shown(key.name) + " holds \"" + (rise ? ":tu" : ":td") + "\"");
    }
}

// What a remark's program is, when it is no program thermel can start: "" when it is one.
static std::string program_problem(const std::string &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return "does not exist";
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0)
        return "is no executable program";
    return "";
}

// One rise or fall entry of a sensor; entry is thermel's, null when it has no threshold.
static void check_entry(const std::string &key, const Entry *entry, bool watched, const std::string &dir, int line,
                        std::vector<Finding> &findings)
{
    const std::string name = shown(key_of(key));
    if (entry == nullptr) {
        add(findings, line, name + " has no threshold: the entry never fires");
        return;
    }
    const std::string value = entry->value;
    std::string field, number, program_name;
    word_of(1, entry->value, "|", field);
    if (value.find('|') == std::string::npos && trimmed(field).find_first_of(" \t") != std::string::npos) {
        word_of(1, trimmed(field).c_str(), " \t", number);
        add(findings, line,
            name + " = " + shown(value) + " has no \"|\" before its remark: thermel notifies at " +
                celsius(entry->threshold) + " \u00b0C without a remark and starts nothing; write " + shown(number) + "|" +
                shown(trimmed(trimmed(field).substr(number.size()))));
        return;
    }
    if (const std::string problem = decimal_problem(field); !problem.empty()) {
        add(findings, line, name + ": the threshold " + problem);
        return;
    }
    if (entry->threshold < 0 && watched) {
        add(findings, line,
            name + ": the threshold " + celsius(entry->threshold) +
                " \u00b0C can never fire: the station reads no temperature below 0.0 \u00b0C, only the simulation does");
        return;
    }
    // A remark marked as a message only starts nothing; any other names the program that the
    // entry starts, its first word (a remark of blanks names none).
    std::string remark;
    bool message_only = false;
    if (!shown_remark(*entry, remark, &message_only) || remark.empty() || message_only ||
        !word_of(1, remark.c_str(), " ", program_name) || program_name.empty())
        return;
    const std::string program = dir + "/" + program_name;
    if (const std::string problem = program_problem(program); !problem.empty())
        add(findings, line,
            name + ": the remark \"" + shown(remark) + "\" is shown and also started as the program " + shown(program) +
                ", which " + problem + "; for a message only, write \"!\" before the remark: " + shown(trimmed(field)) +
                "|!" + shown(trimmed(remark)));
}

// The entries, names and watching of the sensors.
static void check_sensors(const IniLines &lines, const std::string &dir, std::vector<Finding> &findings)
{
    for (int i = 0; i < sensor_count; ++i) {
        const bool simulated = temp_diff != 0 && test_sensor == i;
        const bool watched = sensors[i].name != nullptr;
        bool has_entries = false;
        size_t next = 0;  // sensors[i].entries holds the entries with a threshold in the keys' order
        for (const char *key : ppSensorEntries[i]) {
            if (!rise_key(key) && !fall_key(key))
                continue;
            has_entries = true;
            // thermel's entry; none when the key's value gives no threshold.
            const Entry *entry = nullptr;
            if (next < sensors[i].entries.size() && sensors[i].entries[next].key == key)
                entry = &sensors[i].entries[next++];
            check_entry(key, entry, watched && !simulated, dir, line_of(lines, key), findings);
        }
        const std::string section = sensor_section(i);
        if (!watched && has_entries) {
            int line = 0;
            for (const Placed &placed : lines.sections)
                if (placed.name == section && line == 0)
                    line = placed.line;
            add(findings, line, "[" + section + "] has entries but no name: thermel does not watch sensor " + section);
        }
        if (!watched)
            continue;
        // The chats, the bot and thermel-chart tell sensors apart by name, case aside.
        for (int j = 0; j < i; ++j) {
            if (sensors[j].name == nullptr || strcasecmp(sensors[j].name, sensors[i].name) != 0)
                continue;
            add(findings, line_of(lines, section + ":name"),
                "sensor " + section + " has the name " + shown(sensors[i].name) + " of sensor " + std::to_string(j) +
                    ": the chats cannot tell them apart, and thermel-chart " + shown(sensors[i].name) +
                    " shows sensor " + std::to_string(j));
            break;
        }
    }
}

// The settings read as whole numbers (iniparser_getint: strtol with base 0) and as decimals.
static void check_numbers(const IniLines &lines, std::vector<Finding> &findings)
{
    struct Number {
        const char *key;
        long low, high;  // what is kept as it is; outside, what is read changes
    };
    for (const Number &number : {Number{"server:pollcycle", 0, 65535}, Number{"server:emoji", 0, 3},
                                 Number{"rs500:vendor_id", 0, 65535}, Number{"rs500:product_id", 0, 65535},
                                 Number{"debug:sensor", -1, sensor_count - 1}}) {
        const char *value = iniparser_getstring(pINI, number.key, nullptr);
        if (value == nullptr)
            continue;
        const std::string name = key_of(number.key), text = shown(value);
        const int line = line_of(lines, number.key);
        char *end = nullptr;
        const long read = std::strtol(value, &end, 0);
        if (*value == '\0')
            add(findings, line, name + " is empty: thermel reads 0");
        else if (end == value)
            add(findings, line, name + " = " + text + " is no number: thermel reads 0");
        else if (*end != '\0')
            add(findings, line, name + " = " + text + " is read as " + std::to_string(read) + ": only the number in front counts");
        else if (read < number.low || read > number.high) {
            const int kept = iniparser_getint(pINI, number.key, 0);
            if (number.high == 65535)
                add(findings, line, name + " = " + text + " is read as " + std::to_string(kept & 0xffff) + ": only 16 bits are kept");
            else if (number.high == 3)
                add(findings, line, name + " = " + text + " is read as style " + std::to_string(kept & 3) + " (the styles are 0 to 3)");
            else
                add(findings, line, name + " = " + text + " simulates no sensor (the sensors are 0 to 7, -1 is none)");
        }
    }
    for (const char *key : {"debug:temp_diff", "debug:temp_max", "debug:temp_min"}) {
        const char *value = iniparser_getstring(pINI, key, nullptr);
        if (value == nullptr)
            continue;
        if (const std::string problem = decimal_problem(value); !problem.empty())
            add(findings, line_of(lines, key), key_of(key) + ": " + problem);
    }
}

// The bot's token and chats, and the notification script that thermel runs for each chat.
static void check_bot(const IniLines &lines, const std::string &dir, std::vector<Finding> &findings)
{
    const char *token = iniparser_getstring(pINI, "bot:token", nullptr);
    if (token != nullptr && *token == '\0')
        add(findings, line_of(lines, "bot:token"), "token is empty: thermel can send no message");
    else if (token != nullptr && !token_form(token))
        add(findings, line_of(lines, "bot:token"),
            "token is not of the form @BotFather gives (digits, \":\" and letters, digits, \"_\" or \"-\"): thermel can send no message");
    bool script_said = false;
    for (const char *key : {"bot:chat_id", "bot:chat_id2"}) {
        const char *chat = iniparser_getstring(pINI, key, nullptr);
        if (chat == nullptr)
            continue;
        const std::string name = key_of(key);
        const int line = line_of(lines, key);
        if (*chat == '\0')
            add(findings, line, name + " is empty: thermel sends its messages to no chat and each fails");
        else if (!chat_form(chat))
            add(findings, line,
                name + " = " + shown(chat) + " is neither a chat's number nor an @channel name: its messages fail");
        if (token == nullptr)
            add(findings, line, name + " is set, but [BOT] has no token: its messages fail");
        const std::string script = dir + "/chatpush-send.sh";
        if (const std::string problem = program_problem(script); !problem.empty() && !script_said) {
            add(findings, line, "the notification script " + shown(script) + " " + problem + ": no message is sent");
            script_said = true;
        }
    }
}

// The safe ranges and the [ALARM] settings: what read_alarm_settings says of them, each at the
// line of the key it names ("1:alarm_high = warm is no temperature" at 1:alarm_high's line,
// shown without the section, which the line tells), a range of a sensor that is not watched,
// and limits that the station's unsigned readings make pointless.
static void check_alarms(const IniLines &lines, std::vector<Finding> &findings)
{
    std::vector<std::string> problems;
    const AlarmSettings settings = read_alarm_settings(pINI, &problems);
    for (const std::string &problem : problems) {
        // "SECTION:key = value ..." or "SECTION: key ...".
        const size_t colon = problem.find(':');
        std::string rest = colon == std::string::npos ? problem : problem.substr(colon + 1);
        const size_t blank = rest.find_first_not_of(' ');
        rest = blank == std::string::npos ? "" : rest.substr(blank);
        std::string key = problem.substr(0, colon == std::string::npos ? 0 : colon) + ":" + rest.substr(0, rest.find(' '));
        for (char &c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        add(findings, line_of(lines, key), shown(rest));
    }
    for (int i = 0; i < sensor_count; ++i) {
        const std::string section = sensor_section(i);
        const std::string high = section + ":" + alarm_high_key, low = section + ":" + alarm_low_key;
        if (sensors[i].name == nullptr) {
            for (const std::string &key : {high, low}) {
                if (iniparser_find_entry(pINI, key.c_str()) != 0) {
                    add(findings, line_of(lines, key),
                        key_of(key) + " in [" + section + "], which has no name: thermel does not watch sensor " +
                            section + ", and no alarm is told");
                    break;
                }
            }
            continue;
        }
        if (temp_diff != 0 && test_sensor == i)
            continue;  // the simulation's readings may lie below 0.0 °C
        const SafeRange &range = settings.ranges[static_cast<size_t>(i)];
        if (range.high && *range.high < 0)
            add(findings, line_of(lines, high),
                std::string(alarm_high_key) + ": the limit " + celsius(*range.high) +
                    " \u00b0C is below every reading: the station reads no temperature below 0.0 \u00b0C, only the "
                    "simulation does; the sensor is always out of range");
        if (range.low && *range.low < 0)
            add(findings, line_of(lines, low),
                std::string(alarm_low_key) + ": the limit " + celsius(*range.low) +
                    " \u00b0C is never passed: the station reads no temperature below 0.0 \u00b0C, only the "
                    "simulation does");
    }
}

std::vector<Finding> check_configuration(const IniLines &lines, const std::string &dir)
{
    std::vector<Finding> findings;
    check_sections(lines, findings);
    check_keys(lines, findings);
    check_bot(lines, dir, findings);
    check_numbers(lines, findings);
    check_sensors(lines, dir, findings);
    check_alarms(lines, findings);
    return findings;
}
