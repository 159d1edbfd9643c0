// thermel-mqtt: publishes thermel's readings to an MQTT broker, with Home Assistant's discovery
// configs, so that the sensors appear in the hub with nothing typed there.
//
//   thermel-mqtt        (the service thermel-mqtt.service)
//
// It reads [MQTT] and the sensors from the thermel.ini beside it, and the readings from the
// export (EXPORT:textfile), which it watches with inotify: each poll's export, put in place by
// a rename, wakes it; between polls it sleeps, and only the keep-alive goes to the broker.
// thermel itself never waits for it; a missing folder of the export (/run/thermel before
// thermel's or the history's service made it) is looked for again every 5 s. Exit status 0
// when MQTT:host is not set (the bridge is off) and after SIGTERM; 1 when thermel.ini cannot
// be read or lacks what the bridge needs; 2 when the broker refuses the user name or password,
// or TLS fails: neither mends itself, so the unit does not restart for them. A broker that
// cannot be reached, or that closes each connection right after taking it (another client of
// the same client id), is tried again with a back-off from 1 s to a minute.
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include <mosquitto.h>

#include "alarm-range.h"
#include "command-line.h"
#include "export.h"
#include "export-watch.h"
#include "ha-messages.h"
#include "sensor-loop.h"

static const char *me = "thermel-mqtt";
constexpr int keepalive = 60;           // seconds without a packet to the broker at the most
constexpr double longest_pause = 60;    // seconds between two connection tries at the most
constexpr int qos = 1;
constexpr double connack_timeout = 30;  // seconds for the TCP and TLS handshakes and the CONNACK

// The export as the bridge uses it: the one place that knows Exported's fields.
struct Crossing {
    double at;  // seconds since the epoch
    std::string key;
    double celsius;
};
struct Readings {
    bool fresh = false;                              // the readings are no older than the limit
    double stale_at = 0;                             // when they will be old, while fresh
    std::optional<double> celsius[sensor_count];
    bool simulated[sensor_count] = {};               // thermel's simulation made the reading
    std::optional<Crossing> crossing[sensor_count];  // the last crossing since thermel started
};

static Readings readings_of(const std::string &path)
{
    Readings readings;
    Exported exported;
    if (!read_export(path, exported))
        return readings;
    for (int i = 0; i < sensor_count; ++i) {
        if (exported.read_at[i])
            readings.celsius[i] = exported.temperature[i];
        readings.simulated[i] = exported.simulated[i];
        if (exported.crossed_at[i] && exported.crossed_celsius[i])
            readings.crossing[i] = Crossing{*exported.crossed_at[i], exported.crossed_key[i], *exported.crossed_celsius[i]};
    }
    if (exported.last_reading && *exported.last_reading > 0 && exported.poll_cycle && *exported.poll_cycle >= 0) {
        readings.stale_at = *exported.last_reading + freshness_limit(*exported.poll_cycle);
        readings.fresh = static_cast<double>(std::time(nullptr)) <= readings.stale_at;
    }
    return readings;
}

// What the settings ask for.
struct Broker {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string cafile;     // empty with TLS: the system's certificates
    std::string user, password, client_id;
};

static Broker broker;
static Topics topics;
static std::string textfile;
static int expire_after = 0;  // seconds: Home Assistant's expiry of a reading

static struct mosquitto *client = nullptr;
static bool connected = false;        // CONNACK 0 received, not lost since
static bool connecting = false;       // a connection under way, or waiting for its CONNACK
static double connack_by = 0;         // monotonic seconds by which its CONNACK must come
static double connected_at = 0;       // monotonic seconds of the last CONNACK 0
static int fatal = 0;                 // the exit status of a refusal that ends the bridge
static std::string failing;           // the connection failure being waited out
static double pause_seconds = 1;      // the next back-off
static double retry_at = 0;           // monotonic seconds of the next connection try
// A connection counts as steady, and starts the back-off anew at 1 s, once it has held for
// twice the pause now due; one closed sooner by the broker (another client taking the same
// client id, each in turn) leaves the back-off growing, and its tries are flapping: said once,
// until a connection holds.
static bool steady = false;
static bool flapping = false;

// What the broker holds from this run, so that only changes are sent.
static std::optional<bool> published_fresh;
static std::optional<bool> published_measured[sensor_count];  // a sensor's availability
static std::string published_state[sensor_count];
static double published_state_at[sensor_count];  // monotonic seconds
static std::optional<double> seen_crossing[sensor_count];
static std::string published_range[sensor_count];  // "ON" or "OFF" of a problem sensor

// The named sensors' safe ranges (their problems are thermel-check's and the bot's to say), and
// the bridge's last judgement of each against its range: above, below or inside once a fresh
// measured reading was judged, which holds an alarm in the hysteresis band.
static std::array<SafeRange, sensor_count> ranges;
static Range judged[sensor_count] = {};
static bool crossings_known = false;  // seen_crossing holds the export's at start

static double monotonic()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static std::string where()
{
    return broker.host + ":" + std::to_string(broker.port);
}

static void publish(const std::string &topic, const std::string &payload, bool retain)
{
    if (!connected)
        return;
    const int rc = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        std::fprintf(stderr, "%s: cannot publish %s: %s\n", me, topic.c_str(), mosquitto_strerror(rc));
}

// The discovery configs and the thresholds of the named sensors; for the others an empty
// retained message, which removes what an earlier configuration left at the broker.
static void send_configs()
{
    for (int i = 0; i < sensor_count; ++i) {
        const Sensor &sensor = sensors[i];
        const bool named = sensor.name != nullptr;
        publish(sensor_config_topic(topics, i), named ? sensor_config(topics, i, sensor, expire_after) : "", true);
        publish(event_config_topic(topics, i), named ? event_config(topics, i, sensor) : "", true);
        publish(attributes_topic(topics, i), named ? attributes(sensor) : "", true);
        const bool ranged = named && ranges[static_cast<size_t>(i)].set();
        publish(range_config_topic(topics, i), ranged ? range_config(topics, i, sensor) : "", true);
        publish(range_attributes_topic(topics, i), ranged ? range_attributes(ranges[static_cast<size_t>(i)]) : "", true);
        if (!ranged)
            publish(range_state_topic(topics, i), "", true);
        if (!named) {
            publish(state_topic(topics, i), "", true);
            publish(sensor_availability_topic(topics, i), "", true);
        }
    }
}

// Judges a named sensor's fresh measured reading against its range, and sends its problem
// sensor's state when that changed. A simulated reading is not judged, as it is not sent.
static void send_range(int i, const Readings &readings, bool measured)
{
    const auto at = static_cast<size_t>(i);
    if (!ranges[at].set() || !measured || !readings.celsius[i])
        return;
    const int temp10 = static_cast<int>(std::lround(*readings.celsius[i] * 10));
    const Range range = out_of_range(ranges[at], temp10, readings.fresh, judged[i]);
    if (range == Range::unknown)
        return;
    judged[i] = range;
    const std::string state = range_payload(range);
    if (state != published_range[i]) {
        publish(range_state_topic(topics, i), state, true);
        if (connected)
            published_range[i] = state;
    }
}

// Sends what changed in the export since the last call: the availability, the fresh readings
// (an unchanged one again before Home Assistant's expiry would run out), whether the
// simulation makes them, the problem sensors' states, and new crossings. A simulated reading is not sent: the sensor is
// unavailable meanwhile, and a measured one goes before it is available again, so that the hub
// never takes a simulated value for the sensor's state.
static void send_readings(const Readings &readings)
{
    if (published_fresh != readings.fresh) {
        publish(availability_topic(topics), readings.fresh ? "online" : "offline", true);
        published_fresh = connected ? std::optional<bool>(readings.fresh) : std::nullopt;
    }
    const double now = monotonic();
    // The next poll may come a cycle and its second later, and 15 s later still without a
    // reply: a fresh reading sent longer ago than the expiry less that goes again.
    const double refresh_after = expire_after - (pollcycle + 1) - 15;
    for (int i = 0; i < sensor_count; ++i) {
        // Old readings stay unsent: the broker keeps the last fresh one, marked offline.
        if (sensors[i].name == nullptr || !readings.fresh)
            continue;
        const bool measured = !readings.simulated[i];
        const std::string state = readings.celsius[i] && measured ? state_payload(*readings.celsius[i]) : "";
        if (!state.empty() && (state != published_state[i] || now - published_state_at[i] >= refresh_after)) {
            publish(state_topic(topics, i), state, true);
            if (connected) {
                published_state[i] = state;
                published_state_at[i] = now;
            }
        }
        if (published_measured[i] != measured) {
            publish(sensor_availability_topic(topics, i), measured ? "online" : "offline", true);
            published_measured[i] = connected ? std::optional<bool>(measured) : std::nullopt;
        }
        send_range(i, readings, measured);
    }
    for (int i = 0; i < sensor_count; ++i) {
        const std::optional<Crossing> &crossing = readings.crossing[i];
        const std::optional<double> at = crossing ? std::optional<double>(crossing->at) : std::nullopt;
        if (crossings_known && at && at != seen_crossing[i] && sensors[i].name != nullptr)
            publish(crossing_topic(topics, i), crossing_payload(sensors[i], crossing->key, crossing->celsius), false);
        seen_crossing[i] = at;
    }
    crossings_known = true;
}

static void send_everything()
{
    send_configs();
    published_fresh.reset();
    for (std::string &state : published_state)
        state.clear();
    for (std::optional<bool> &measured : published_measured)
        measured.reset();
    for (std::string &state : published_range)
        state.clear();
    send_readings(readings_of(textfile));
}

// Said once when the broker goes, however the tries that follow fail, and once when it is back.
static void wait_out(const std::string &what)
{
    if (failing.empty())
        std::fprintf(stderr, "%s: %s; trying again\n", me, what.c_str());
    failing = what;
    retry_at = monotonic() + pause_seconds;
    pause_seconds = std::min(2 * pause_seconds, longest_pause);
}

// Said at the first connection, and at the first after a failure; while the tries are
// flapping, once a connection holds.
static void say_connected()
{
    std::fprintf(stderr, "%s: connected to the broker at %s%s\n", me, where().c_str(), failing.empty() ? "" : " again");
    failing.clear();
}

static void on_connect(struct mosquitto *, void *, int code)
{
    connecting = false;
    if (code == 0) {
        connected = true;
        connected_at = monotonic();
        steady = false;
        if (!flapping)
            say_connected();
        mosquitto_subscribe(client, nullptr, hub_status_topic(topics).c_str(), qos);
        send_everything();
        return;
    }
    // MQTT 3.1.1's CONNACK: 2 client id rejected, 4 bad user name or password, 5 not
    // authorized; 1 (protocol) and 3 (server unavailable) may pass.
    static const char *const refusals[] = {"", "protocol version refused", "client id rejected (MQTT:client_id)",
                                           "server unavailable",
                                           "bad user name or password (MQTT:user, MQTT:password)",
                                           "not authorized (MQTT:user, MQTT:password)"};
    const std::string why = code > 0 && code <= 5 ? refusals[code] : "CONNACK " + std::to_string(code);
    if (code == 2 || code == 4 || code == 5) {
        std::fprintf(stderr, "%s: the broker at %s refuses the connection: %s\n", me, where().c_str(), why.c_str());
        fatal = 2;
        return;
    }
    mosquitto_disconnect(client);
    wait_out("the broker at " + where() + " refuses the connection: " + why);
}

static void on_message(struct mosquitto *, void *, const struct mosquitto_message *message)
{
    // Home Assistant's birth message: it has started again and wants the configs.
    const std::string payload(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    if (message->topic == hub_status_topic(topics) && payload == "online")
        send_configs();
}

// libmosquitto's text for rc, without its full stop.
static std::string reason(int rc)
{
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

static void tls_failed()
{
    std::fprintf(stderr, "%s: TLS with the broker at %s fails (MQTT:cafile, or the broker's certificate)\n", me,
                 where().c_str());
    fatal = 2;
}

// Starts a connection without waiting for it (the name is looked up first, though): the
// handshakes and the CONNACK come in the loop, where a signal or an export is not kept waiting.
static void try_connect(bool first)
{
    const int rc = first ? mosquitto_connect_async(client, broker.host.c_str(), broker.port, keepalive)
                         : mosquitto_reconnect_async(client);
    if (rc == MOSQ_ERR_SUCCESS) {
        connecting = true;
        connack_by = monotonic() + connack_timeout;
        return;
    }
    if (rc == MOSQ_ERR_TLS)
        tls_failed();
    else
        wait_out("cannot reach the broker at " + where() + ": " + reason(rc));
}

// The connection failed (before its CONNACK) or was lost (after it); closed: by the broker.
static void lost(const std::string &why, bool closed)
{
    const bool was = connected;
    connected = connecting = false;
    published_fresh.reset();
    mosquitto_disconnect(client);
    if (was && !steady && closed) {
        // The broker gives no reason (MQTT 3.1.1; mosquitto 2.0 sends none with MQTT 5 either).
        flapping = true;
        wait_out("the broker at " + where() + " closed the connection right after accepting it, as it does when another "
                 "client connects with the same client id " + broker.client_id + " (MQTT:client_id)");
    } else if (was) {
        wait_out("lost the broker at " + where() + ": " + why);
    } else if (closed && !broker.tls) {
        // A port for TLS resets plain MQTT without a word.
        wait_out("cannot reach the broker at " + where() + ": " + why +
                 " before its CONNACK (if the port is for TLS, set MQTT:tls = yes)");
    } else {
        wait_out("cannot reach the broker at " + where() + ": " + why);
    }
}

// /etc/machine-id's 32 hex digits; empty after saying that there are none.
static std::string machine_id()
{
    const char *path = "/etc/machine-id";
    std::ifstream file(path);
    std::string id;
    if (!file) {
        std::fprintf(stderr, "%s: cannot read %s (%s): the client id is thermel-%s, as on every computer of this host name\n",
                     me, path, std::strerror(errno), topics.host.c_str());
        return "";
    }
    std::getline(file, id);
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        std::fprintf(stderr, "%s: no machine id in %s: the client id is thermel-%s, as on every computer of this host name\n",
                     me, path, topics.host.c_str());
        return "";
    }
    return id;
}

static std::string setting(const char *key, const std::string &fallback = "")
{
    const char *value = iniparser_getstring(pINI, (std::string("MQTT:") + key).c_str(), nullptr);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The settings of [MQTT]; false after saying what is wrong.
static bool read_settings()
{
    broker.host = setting("host");
    if (broker.host.empty())
        return true;
    textfile = iniparser_getstring(pINI, "EXPORT:textfile", "");
    if (textfile.empty()) {
        std::fprintf(stderr, "%s: MQTT:host needs EXPORT:textfile, the readings it publishes\n", me);
        return false;
    }
    broker.cafile = setting("cafile");
    broker.tls = iniparser_getboolean(pINI, "MQTT:tls", !broker.cafile.empty()) != 0;
    const std::string port = setting("port", broker.tls ? "8883" : "1883");
    char *end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || number < 1 || number > 65535) {
        std::fprintf(stderr, "%s: MQTT:port %s is no port number\n", me, port.c_str());
        return false;
    }
    broker.port = static_cast<int>(number);
    broker.user = setting("user");
    broker.password = setting("password");

    char name[HOST_NAME_MAX + 1] = "";
    gethostname(name, sizeof name);
    name[HOST_NAME_MAX] = '\0';
    topics.host = topic_safe(name);
    broker.client_id = setting("client_id");
    if (broker.client_id.empty())
        broker.client_id = client_id_for(topics.host, machine_id());
    topics.prefix = setting("prefix", "thermel/" + topics.host);
    topics.discovery = setting("discovery_prefix", "homeassistant");
    for (const std::string *topic : {&topics.prefix, &topics.discovery}) {
        if (topic->find_first_of("+#") != std::string::npos || topic->back() == '/') {
            std::fprintf(stderr, "%s: MQTT topic prefix %s: no + or # in it, nor a / at its end\n", me,
                         topic->c_str());
            return false;
        }
    }
    expire_after = static_cast<int>(freshness_limit(pollcycle));
    return true;
}

static bool configure_client()
{
    client = mosquitto_new(broker.client_id.c_str(), true, nullptr);
    if (client == nullptr) {
        std::fprintf(stderr, "%s: cannot make an MQTT client: %s\n", me, std::strerror(errno));
        return false;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    const std::string availability = availability_topic(topics);
    mosquitto_will_set(client, availability.c_str(), 7, "offline", qos, true);
    if (!broker.user.empty())
        mosquitto_username_pw_set(client, broker.user.c_str(), broker.password.empty() ? nullptr : broker.password.c_str());
    if (broker.tls) {
        const int rc = broker.cafile.empty() ? mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                                             : mosquitto_tls_set(client, broker.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "%s: cannot use the CA file %s: %s\n", me,
                         broker.cafile.empty() ? "/etc/ssl/certs" : broker.cafile.c_str(), reason(rc).c_str());
            return false;
        }
    }
    mosquitto_connect_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_message);
    return true;
}

static int run(ExportWatch &watch, int signals)
{
    try_connect(true);
    Readings readings = readings_of(textfile);
    while (fatal == 0) {
        const double now = monotonic();
        double wait = keepalive / 2.0;
        if (!connected && !connecting && retry_at > 0)
            wait = std::min(wait, std::max(0.0, retry_at - now));
        if (connecting)
            wait = std::min(wait, std::max(0.0, connack_by - now));
        if (connected && !steady)
            wait = std::min(wait, std::max(0.0, connected_at + 2 * pause_seconds - now));
        if (watch.wd < 0)
            wait = std::min(wait, std::max(0.0, watch.look_at - now));
        if (readings.fresh)  // the moment they go stale, a second late for the clock's rounding
            wait = std::min(wait, std::max(0.0, readings.stale_at + 1 - static_cast<double>(std::time(nullptr))));
        const int socket = mosquitto_socket(client);
        pollfd fds[3] = {{signals, POLLIN, 0}, {watch.fd, POLLIN, 0}, {socket, 0, 0}};
        if (socket >= 0)
            fds[2].events = static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0));
        const int ready = poll(fds, socket >= 0 ? 3 : 2, static_cast<int>(wait * 1000) + 1);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", me, std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN)
            break;
        if (socket >= 0) {
            int rc = MOSQ_ERR_SUCCESS;
            if (fds[2].revents & (POLLIN | POLLERR | POLLHUP))
                rc = mosquitto_loop_read(client, 1);
            if (rc == MOSQ_ERR_SUCCESS && (fds[2].revents & POLLOUT))
                rc = mosquitto_loop_write(client, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_loop_misc(client);
            const bool closed = rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (errno == ECONNRESET || errno == EPIPE));
            if (rc == MOSQ_ERR_TLS && !connected)
                tls_failed();
            else if (rc != MOSQ_ERR_SUCCESS && fatal == 0)
                lost(reason(rc), closed);
        }
        if (connecting && monotonic() > connack_by)
            lost("no answer within " + std::to_string(static_cast<int>(connack_timeout)) + " s", false);
        if (connected && !steady && monotonic() >= connected_at + 2 * pause_seconds) {
            steady = true;
            pause_seconds = 1;
            if (flapping) {
                flapping = false;
                say_connected();
            }
        }
        if (fatal != 0)
            break;
        if (!connected && !connecting && retry_at > 0 && monotonic() >= retry_at) {
            retry_at = 0;
            try_connect(false);
        }
        bool changed = (fds[1].revents & POLLIN) && export_changed(watch);
        // A folder that came (again) may hold an export written before its watch.
        if (export_look_due(watch))
            changed = add_export_watch(watch, me) || changed;
        if (changed || (readings.fresh && static_cast<double>(std::time(nullptr)) > readings.stale_at)) {
            readings = readings_of(textfile);
            send_readings(readings);
        }
    }
    if (fatal != 0)
        return fatal;
    // A clean end: the will is not sent for it, so the bridge says offline itself.
    if (connected) {
        publish(availability_topic(topics), "offline", true);
        mosquitto_disconnect(client);
        mosquitto_loop_write(client, 1);
    }
    return 0;
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "",
    .about = "Publishes thermel's readings export to the MQTT broker of the thermel.ini\n"
             "beside it, with Home Assistant's discovery: the service thermel-mqtt.service.\n",
    .options_help = "",
    .page = "thermel-mqtt(8)",
    .options = {},
    .short_options = "",
    .most_operands = 0,
};

int main(int argc, char **argv)
{
    std::vector<std::string> operands;
    if (const int status = read_command_line(argc, argv, command_line, nullptr, operands); status >= 0)
        return status;
    if (load_settings(argv[0]) != 0)
        return 1;
    read_sensor_settings();
    ranges = read_alarm_settings(pINI).ranges;
    if (!read_settings())
        return 1;
    if (broker.host.empty()) {
        std::printf("%s: no MQTT:host in thermel.ini: the bridge is off\n", me);
        return 0;
    }
    ExportWatch watch;
    if (!open_export_watch(watch, textfile)) {
        std::fprintf(stderr, "%s: cannot watch %s for the export: %s\n", me, watch.folder.c_str(), std::strerror(errno));
        return 1;
    }
    add_export_watch(watch, me);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int status = 1;
    if (configure_client())
        status = run(watch, signals);
    if (client != nullptr)
        mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return status;
}
