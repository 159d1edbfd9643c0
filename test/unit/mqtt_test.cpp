// The bridge's payloads: valid JSON whatever a name holds, and the values Home Assistant reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ha-messages.h"

using nlohmann::json;

static const Topics topics{"pi", "thermel/pi", "homeassistant"};

TEST(MqttPayloads, HostileNamesComeOutAsValidJson)
{
    // Quotes, a backslash, a line feed, a control character and bytes that are no UTF-8.
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"Say \"hi\" \\ back", "Say \"hi\" \\ back"},
        {"line\nfeed\ttab\x01", "line\nfeed\ttab\x01"},
        {"K\xfc" "che", "K\xef\xbf\xbd" "che"},
        {"\xe2\x82", "\xef\xbf\xbd"},
    };
    for (const auto &c : cases) {
        Sensor sensor;
        sensor.name = c.name;
        sensor.entries.push_back({"0:tu\"1", true, false, 250, "25.0|fan \"on\"\xff"});
        const json config = json::parse(sensor_config(topics, 3, sensor, 198));
        EXPECT_EQ(config["name"], c.expected);
        EXPECT_EQ(config["unique_id"], "thermel_pi_sensor3");
        EXPECT_EQ(config["expire_after"], 198);
        EXPECT_EQ(json::parse(event_config(topics, 3, sensor))["name"], std::string(c.expected) + " crossing");
        const json thresholds = json::parse(attributes(sensor))["thresholds"];
        EXPECT_EQ(thresholds, json::parse(R"([{"key":"tu\"1","direction":"rise","celsius":25.0,)"
                                          R"("remark":"fan \"on\"\ufffd"}])"));
    }
}

TEST(MqttPayloads, CrossingTakesDirectionAndRemarkFromItsEntry)
{
    Sensor sensor;
    sensor.name = "Greenhouse";
    sensor.entries.push_back({"2:td1", false, true, 20, "2.0|heater on"});
    sensor.entries.push_back({"2:tu1", true, false, 40, "4.0"});
    sensor.entries.push_back({"2:tu2", true, false, 300, "30.0| !Too warm"});
    EXPECT_EQ(json::parse(crossing_payload(sensor, "tu2", 30.1)),  // a message-only remark, as the chat shows it
              json::parse(R"({"event_type":"rise","key":"tu2","temperature":30.1,"remark":" Too warm"})"));
    EXPECT_EQ(json::parse(crossing_payload(sensor, "td1", 1.9)),
              json::parse(R"({"event_type":"fall","key":"td1","temperature":1.9,"remark":"heater on"})"));
    EXPECT_EQ(json::parse(crossing_payload(sensor, "tu1", 12.0)),
              json::parse(R"({"event_type":"rise","key":"tu1","temperature":12.0,"remark":""})"));
}

TEST(MqttPayloads, ReadingsAndTopics)
{
    EXPECT_EQ(state_payload(24.9), "24.9");
    EXPECT_EQ(state_payload(-0.5), "-0.5");
    EXPECT_EQ(state_payload(-0.04), "0.0");
    EXPECT_EQ(topic_safe("my pi.local"), "my_pi_local");
    EXPECT_EQ(topic_safe("K\xc3\xbc" "che-2_x"), "K__che-2_x");
    EXPECT_EQ(sensor_config_topic(topics, 7), "homeassistant/sensor/thermel_pi/sensor7/config");
    EXPECT_EQ(event_config_topic(topics, 0), "homeassistant/event/thermel_pi/sensor0/config");
    EXPECT_EQ(state_topic(topics, 2), "thermel/pi/sensor/2/temperature");
    EXPECT_EQ(availability_topic(topics), "thermel/pi/status");
    EXPECT_EQ(sensor_availability_topic(topics, 2), "thermel/pi/sensor/2/availability");
}

TEST(MqttPayloads, ClientIdDiffersByMachineAndShowsNoneOfItsId)
{
    const std::string a = "0123456789abcdef0123456789abcdef", b = "0123456789abcdef0123456789abcdee";
    EXPECT_EQ(client_id_for("pi", ""), "thermel-pi");
    EXPECT_EQ(client_id_for("pi", a), client_id_for("pi", a));
    EXPECT_NE(client_id_for("pi", a), client_id_for("pi", b));
    for (const std::string &id : {client_id_for("pi", a), client_id_for("pi", b)}) {
        ASSERT_EQ(id.size(), std::string("thermel-pi-").size() + 8) << id;
        EXPECT_EQ(id.rfind("thermel-pi-", 0), 0u) << id;
        EXPECT_EQ(a.find(id.substr(11, 4)), std::string::npos) << id;
    }
    // Kept by every build and machine type (FNV-1a of 64 bits, worked out apart from this
    // code), so that an upgrade does not change the id a broker's ACL may name.
    EXPECT_EQ(client_id_for("pi", a), "thermel-pi-61ca3561");
}

// Tenths as the hub shows them, 15.0 and not 15 or 14.999999999999998; a limit not set is left out.
TEST(MqttPayloads, RangeAttributesHoldTheLimitsThatAreSet)
{
    EXPECT_EQ(range_attributes(SafeRange{75, 20}), R"({"alarm_high":7.5,"alarm_low":2.0})");
    EXPECT_EQ(range_attributes(SafeRange{150, std::nullopt}), R"({"alarm_high":15.0})");
    EXPECT_EQ(range_attributes(SafeRange{std::nullopt, -35}), R"({"alarm_low":-3.5})");
}
