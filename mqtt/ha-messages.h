// The bridge's MQTT topics and payloads: Home Assistant's discovery configs, the readings, the
// thresholds, the crossing events and the out-of-range problem sensors, as JSON built with
// nlohmann-json.
#pragma once

#include <optional>
#include <string>

#include "alarm-range.h"
#include "sensor-loop.h"

// Where the bridge publishes, from thermel.ini's [MQTT] and the host name.
struct Topics {
    std::string host;       // the host name as a topic level and an id: [A-Za-z0-9_-] only
    std::string prefix;     // MQTT:prefix, default "thermel/HOST"
    std::string discovery;  // MQTT:discovery_prefix, default "homeassistant"
};

// The default client id: "thermel-HOST-" and 8 hex digits of a hash of the machine id
// (/etc/machine-id's 32 hex digits), so that two computers of one host name do not take each
// other's connection at the broker. The machine id itself is not shown, as machine-id(5) asks:
// FNV-1a of 64 bits over a prefix of the bridge's own and the id, of which 32 bits are shown.
// Without a machine id (empty), "thermel-HOST".
std::string client_id_for(const std::string &host, const std::string &machine_id);

// The host name with every byte that may not stand in a discovery topic's node id or a unique
// id replaced by '_'.
std::string topic_safe(const std::string &name);

// PREFIX/status: "online" while the export's readings are fresh, else (and as the last will)
// "offline".
std::string availability_topic(const Topics &topics);
// PREFIX/sensor/I/temperature: the reading in degrees Celsius, "24.9".
std::string state_topic(const Topics &topics, int index);
// PREFIX/sensor/I/availability: "offline" while thermel's simulation makes the sensor's
// readings, else "online"; the sensor's entity needs it and the availability topic online.
std::string sensor_availability_topic(const Topics &topics, int index);
// PREFIX/sensor/I/attributes: the thresholds.
std::string attributes_topic(const Topics &topics, int index);
// PREFIX/sensor/I/crossing: one event per crossing, not retained.
std::string crossing_topic(const Topics &topics, int index);
// PREFIX/sensor/I/out_of_range: "ON" while the sensor is outside its safe range, "OFF" inside.
std::string range_state_topic(const Topics &topics, int index);
// PREFIX/sensor/I/range: the safe range's limits.
std::string range_attributes_topic(const Topics &topics, int index);
// DISCOVERY/sensor/thermel_HOST/sensorI/config, DISCOVERY/event/thermel_HOST/sensorI/config and
// DISCOVERY/binary_sensor/thermel_HOST/sensorI/config.
std::string sensor_config_topic(const Topics &topics, int index);
std::string event_config_topic(const Topics &topics, int index);
std::string range_config_topic(const Topics &topics, int index);
// DISCOVERY/status: the hub's birth message, "online", asks for the configs again.
std::string hub_status_topic(const Topics &topics);

// The discovery configs of a named sensor; expire_after is in seconds.
std::string sensor_config(const Topics &topics, int index, const Sensor &sensor, int expire_after);
std::string event_config(const Topics &topics, int index, const Sensor &sensor);
// The problem sensor of a named sensor with a safe range: on while it is out of range, with the
// temperature sensor's availability.
std::string range_config(const Topics &topics, int index, const Sensor &sensor);
// {"alarm_high":7.5,"alarm_low":2.0}, each limit only when it is set.
std::string range_attributes(const SafeRange &range);
// "ON" for above and below, "OFF" for inside, "" for unknown (nothing to send).
std::string range_payload(Range range);
// {"thresholds":[{"key":"tu1","direction":"rise","celsius":25.0,"remark":"fan on"},...]}
std::string attributes(const Sensor &sensor);
// A reading as the state payload: one decimal, "24.9", "-0.5".
std::string state_payload(double celsius);
// {"event_type":"rise","key":"tu1","temperature":25.1,"remark":"fan on"}; the entry is looked
// up by its key among the sensor's entries, for the remark; the direction comes from it.
std::string crossing_payload(const Sensor &sensor, const std::string &key, double celsius);
