// The bridge's MQTT topics and payloads, after Home Assistant's MQTT discovery: a retained
// config on DISCOVERY/COMPONENT/NODE_ID/OBJECT_ID/config per entity.
#include "ha-messages.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "subroutines.h"
#include "utf8.h"

using nlohmann::json;

// Turns the bridge's settings and a sensor's data into MQTT topics and payload texts; it keeps no
// state and sends nothing itself, which is left to mqtt.cpp. Runtime topics hang under the prefix
// of Topics, discovery topics under its discovery prefix. The configs name the runtime topics
// through the same functions the publisher calls, so a topic changed here changes on both sides.
// Sensor names, threshold keys and remarks go through valid_utf8 before text_of turns the JSON
// into text; states are plain text.
static const char *const version = THERMEL_VERSION;

// Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores: "Küche" gives
// "K__che". An empty name gives "_", as an empty topic level or id would be of no use.
std::string topic_safe(const std::string &name)
{
    std::string safe = name;
    for (char &c : safe) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
        if (!plain)
            c = '_';
    }
    return safe.empty() ? "_" : safe;
}

std::string client_id_for(const std::string &host, const std::string &machine_id)
{
    if (machine_id.empty())
        return "thermel-" + host;
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a's offset basis and prime
    // The exclusive-or comes before the multiplication, which is what makes it FNV-1a; the product
    // wraps modulo 2^64, as unsigned arithmetic may. Any change here gives the computer a new
    // default client id.
    for (const char c : "thermel-mqtt client id " + machine_id) {
        // Without the cast a byte above 127 would be sign-extended where char is signed, and would
        // flip the upper bits of the hash too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211u;
    }
    // Eight digits and the closing NUL; the upper half of the hash always fits, with leading zeros
    // kept by %08x.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash >> 32));
    return "thermel-" + host + "-" + digits;
}

std::string availability_topic(const Topics &topics)
{
    return topics.prefix + "/status";
}

static std::string sensor_topic(const Topics &topics, int index, const char *what)
{
    return topics.prefix + "/sensor/" + std::to_string(index) + "/" + what;
}

std::string state_topic(const Topics &topics, int index)
{
    return sensor_topic(topics, index, "temperature");
}

std::string sensor_availability_topic(const Topics &topics, int index)
{
    return sensor_topic(topics, index, "availability");
}

std::string attributes_topic(const Topics &topics, int index)
{
    return sensor_topic(topics, index, "attributes");
}

std::string crossing_topic(const Topics &topics, int index)
{
    return sensor_topic(topics, index, "crossing");
}

std::string range_state_topic(const Topics &topics, int index)
{
    return sensor_topic(topics, index, "out_of_range");
}

std::string range_attributes_topic(const Topics &topics, int index)
{
    return sensor_topic(topics, index, "range");
}

// Stands in the discovery topics, the unique ids and the device's identifiers, so another host
// name makes new entities in the hub instead of renaming the old ones.
static std::string node_id(const Topics &topics)
{
    return "thermel_" + topics.host;
}

std::string sensor_config_topic(const Topics &topics, int index)
{
    return topics.discovery + "/sensor/" + node_id(topics) + "/sensor" + std::to_string(index) + "/config";
}

// The object id is the same as the temperature sensor's; the component level, "event" here, keeps
// the two configs apart.
std::string event_config_topic(const Topics &topics, int index)
{
    return topics.discovery + "/event/" + node_id(topics) + "/sensor" + std::to_string(index) + "/config";
}

std::string range_config_topic(const Topics &topics, int index)
{
    return topics.discovery + "/binary_sensor/" + node_id(topics) + "/sensor" + std::to_string(index) + "/config";
}

std::string hub_status_topic(const Topics &topics)
{
    return topics.discovery + "/status";
}

// Invalid UTF-8 would make dump() throw: it is repaired first, and replaced should any remain.
static std::string text_of(const json &object)
{
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What every entity of this Pi shares: the availability's payloads and the device that groups
// them.
static json common(const Topics &topics, int index, const char *suffix)
{
    // The suffix keeps the unique ids of one sensor's entities apart: "", "_crossing" and
    // "_out_of_range". The hub ignores a second entity of the same component with an id it already
    // has.
    return {
        {"unique_id", node_id(topics) + "_sensor" + std::to_string(index) + suffix},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"device", {{"identifiers", json::array({node_id(topics)})},
                    {"name", "thermel " + topics.host},
                    {"model", "RS500"},
                    {"sw_version", version}}},
    };
}

// Available when both say online: the hub keeps no simulated reading as a measurement
// (long-term statistics take numeric states only). An availability list, since it must not
// stand beside availability_topic.
static void sensor_availability(json &config, const Topics &topics, int index)
{
    config["availability"] = json::array({{{"topic", availability_topic(topics)}},
                                          {{"topic", sensor_availability_topic(topics, index)}}});
    config["availability_mode"] = "all";
}

// The sensor must have a name, not null: send_configs checks that before it calls this or the
// other two config functions.
std::string sensor_config(const Topics &topics, int index, const Sensor &sensor, int expire_after)
{
    json config = common(topics, index, "");
    sensor_availability(config, topics, index);
    config["name"] = valid_utf8(sensor.name);
    config["state_topic"] = state_topic(topics, index);
    config["json_attributes_topic"] = attributes_topic(topics, index);
    config["device_class"] = "temperature";
    config["state_class"] = "measurement";
    config["unit_of_measurement"] = "\u00b0C";
    config["suggested_display_precision"] = 1;
    // A steady temperature would expire too, so send_readings repeats an unchanged reading before
    // these seconds run out.
    config["expire_after"] = expire_after;
    return text_of(config);
}

std::string event_config(const Topics &topics, int index, const Sensor &sensor)
{
    json config = common(topics, index, "_crossing");
    // Only the bridge's own availability counts here: crossings are also sent while a sensor's
    // readings are simulated.
    config["availability_topic"] = availability_topic(topics);
    config["name"] = valid_utf8(std::string(sensor.name) + " crossing");
    config["state_topic"] = crossing_topic(topics, index);
    // The hub accepts only the types listed here, so they must match the event_type values of
    // crossing_payload.
    config["event_types"] = json::array({"rise", "fall"});
    return text_of(config);
}

std::string range_config(const Topics &topics, int index, const Sensor &sensor)
{
    json config = common(topics, index, "_out_of_range");
    // The reading it is judged by is the temperature sensor's: available when that is.
    sensor_availability(config, topics, index);
    config["name"] = valid_utf8(std::string(sensor.name) + " out of range");
    config["state_topic"] = range_state_topic(topics, index);
    config["json_attributes_topic"] = range_attributes_topic(topics, index);
    config["device_class"] = "problem";
    // These two must stay equal to what range_payload returns.
    config["payload_on"] = "ON";
    config["payload_off"] = "OFF";
    return text_of(config);
}

// The key without its section, "tu1" for "0:tu1".
static std::string short_key(const Entry &entry)
{
    const char *colon = std::strchr(entry.key, ':');
    return valid_utf8(colon != nullptr ? colon + 1 : entry.key);
}

static std::string remark_of(const Entry &entry)
{
    std::string remark;
    return shown_remark(entry, remark) ? valid_utf8(remark) : "";
}

// A temperature as a JSON number rounded to tenths: 25.1, not 25.099999999999998.
static json celsius_of(double celsius)
{
    // 25.099999999999998 times 10 rounds to 251, and 251 / 10 gives the double nearest to 25.1,
    // which the JSON library writes as 25.1.
    return std::round(celsius * 10) / 10;
}

std::string attributes(const Sensor &sensor)
{
    // Made an array at once, so that a sensor without entries gives [] and not null.
    json thresholds = json::array();
    // Thresholds are held in tenths of a degree: 255 / 10.0 is 25.5, where dividing by a plain 10
    // would lose the half degree.
    for (const Entry &entry : sensor.entries)
        thresholds.push_back({{"key", short_key(entry)},
                              {"direction", entry.rise ? "rise" : "fall"},
                              {"celsius", celsius_of(entry.threshold / 10.0)},
                              {"remark", remark_of(entry)}});
    return text_of({{"thresholds", thresholds}});
}

std::string range_attributes(const SafeRange &range)
{
    // Starts as an object, so that a range without limits gives {} and not null. The limits are in
    // tenths, 75 for 7.5.
    json limits = json::object();
    if (range.high)
        limits["alarm_high"] = celsius_of(*range.high / 10.0);
    if (range.low)
        limits["alarm_low"] = celsius_of(*range.low / 10.0);
    return text_of(limits);
}

std::string range_payload(Range range)
{
    if (range == Range::above || range == Range::below)
        return "ON";
    // The empty text must not be published as a state: an empty retained message deletes the one
    // the broker holds. send_range returns on unknown before it gets here.
    return range == Range::inside ? "OFF" : "";
}

std::string state_payload(double celsius)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", celsius);
    // A reading of -0.04 prints as "-0.0". Sent as "0.0", it also compares equal to a former "0.0"
    // in send_readings, which then sees no change.
    return std::strcmp(text, "-0.0") == 0 ? "0.0" : text;
}

std::string crossing_payload(const Sensor &sensor, const std::string &key, double celsius)
{
    // The type and the remark set here stand when no entry has the key, for instance after the
    // threshold was taken out of the settings.
    json event = {{"event_type", "rise"}, {"key", valid_utf8(key)}, {"temperature", celsius_of(celsius)},
                  {"remark", ""}};
    for (const Entry &entry : sensor.entries) {
        // Both sides are repaired in the same way, so a key with invalid bytes still finds its
        // entry. The first match decides.
        if (short_key(entry) == valid_utf8(key)) {
            event["event_type"] = entry.rise ? "rise" : "fall";
            event["remark"] = remark_of(entry);
            break;
        }
    }
    return text_of(event);
}
