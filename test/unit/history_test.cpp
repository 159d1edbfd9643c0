// Unit tests of the history's pure parts: which readings belong to the export's last poll, and
// the sensor and period names of the chart and /chart.
#include <gtest/gtest.h>

#include "history-names.h"
#include "history-store.h"
#include "sensor-loop.h"

TEST(PollOf, TakesOnlyTheReadingsOfTheLastPoll)
{
    const std::string head = "thermel_poll_cycle_seconds 60\nthermel_last_poll_timestamp_seconds 1000\n";
    const std::string kitchen = "thermel_temperature_celsius{sensor=\"0\",name=\"K\"} -1.0\n"
                                "thermel_reading_timestamp_seconds{sensor=\"0\",name=\"K\"} 1000\n";
    const std::string old_freezer = "thermel_temperature_celsius{sensor=\"1\",name=\"F\"} -18.0\n"
                                    "thermel_reading_timestamp_seconds{sensor=\"1\",name=\"F\"} 940\n";
    // A reading of -1.0 °C is one: the reading time vouches for it.
    std::optional<Poll> poll = poll_of(parse_export(head + kitchen + old_freezer));
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->at, 1000);
    EXPECT_EQ(poll->cycle, 60);
    EXPECT_EQ(poll->celsius[0], -1.0);
    EXPECT_FALSE(poll->celsius[1]);  // read at an earlier poll
    EXPECT_FALSE(poll->celsius[2]);  // never read
    // A poll without a reading: its time, nothing read.
    poll = poll_of(parse_export("thermel_last_poll_timestamp_seconds 1060\n" + kitchen));
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->at, 1060);
    EXPECT_FALSE(poll->celsius[0]);
    // No poll at all.
    EXPECT_FALSE(poll_of(parse_export("thermel_poll_cycle_seconds 60\n")));
}

TEST(PollOf, AReadingBelongsToThePollInWhichItWasRead)
{
    // A poll ends seconds after its read: the pause after it, the closing of the station, a
    // notification script that takes its time.
    struct Case {
        const char *what;
        double start, read_at, end;
        bool taken;
    };
    const Case cases[] = {
        {"read at the poll's end", 1000, 1000, 1000, true},
        {"read one second before the end", 998, 999, 1000, true},
        {"read four seconds before the end (a slow script)", 995, 996, 1000, true},
        {"read in the second the poll began", 996, 996, 1000, true},
        {"read by the poll before", 990, 989, 1000, false},
    };
    for (const Case &c : cases) {
        const std::optional<Poll> poll = poll_of(parse_export(
            "thermel_poll_cycle_seconds 60\nthermel_last_poll_start_timestamp_seconds " + std::to_string(c.start) +
            "\nthermel_last_poll_timestamp_seconds " + std::to_string(c.end) +
            "\nthermel_temperature_celsius{sensor=\"0\",name=\"K\"} 30.0\n"
            "thermel_reading_timestamp_seconds{sensor=\"0\",name=\"K\"} " + std::to_string(c.read_at) + "\n"));
        ASSERT_TRUE(poll) << c.what;
        EXPECT_EQ(poll->at, 1000) << c.what;  // kept at the poll's end
        EXPECT_EQ(poll->celsius[0].has_value(), c.taken) << c.what;
    }
}

TEST(PollOf, ATimeNoClockShowsIsNone)
{
    // A reading that is not finite is none, and so is a time past any clock's.
    std::optional<Poll> poll = poll_of(parse_export(
        "thermel_last_poll_start_timestamp_seconds 1000\nthermel_last_poll_timestamp_seconds 1e300\n"
        "thermel_temperature_celsius{sensor=\"0\",name=\"K\"} +Inf\n"
        "thermel_reading_timestamp_seconds{sensor=\"0\",name=\"K\"} 1000\n"
        "thermel_temperature_celsius{sensor=\"1\",name=\"F\"} NaN\n"
        "thermel_reading_timestamp_seconds{sensor=\"1\",name=\"F\"} 1000\n"));
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->at, 1000);
    EXPECT_FALSE(poll->celsius[0]);
    EXPECT_FALSE(poll->celsius[1]);
    EXPECT_FALSE(poll_of(parse_export("thermel_last_poll_timestamp_seconds +Inf\n")));
}

TEST(SensorNamed, NumberNameOrTheStartOfOneName)
{
    for (Sensor &sensor : sensors)
        sensor.name = nullptr;
    sensors[0].name = "Kitchen";
    sensors[2].name = "Kitchen window";
    sensors[3].name = "Freezer";
    struct Case {
        const char *word;
        int sensor;
    };
    const Case cases[] = {{"0", 0}, {"3", 3}, {"1", -1}, {"kitchen", 0}, {"Kitchen Window", 2}, {"Kitchen w", 2},
                          {"Kit", -1}, {"fr", 3}, {"Garage", -1}, {"", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(sensor_named(c.word), c.sensor) << c.word;
    EXPECT_EQ(known_sensors(), "0 Kitchen, 2 Kitchen window, 3 Freezer");
    EXPECT_EQ(known_periods(), "6h, 24h, 7d, 30d, 1y");
    EXPECT_EQ(period_seconds("7d"), 7 * 86400);
    EXPECT_EQ(period_seconds("3h"), 0);
    for (Sensor &sensor : sensors)
        sensor.name = nullptr;
}
