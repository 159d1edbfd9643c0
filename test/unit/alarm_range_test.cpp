// Unit tests of the safe ranges: the out-of-range rule with its hysteresis, and the [ALARM]
// settings' texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "alarm-range.h"

// Checks the rule that judges a reading against a sensor's limits and the parsers that supply
// those limits. Temperatures are whole tenths of a degree, durations are seconds and times of day
// are minutes since midnight. The parser tests feed one text at a time and expect an empty
// optional for a malformed one. The settings tests run whole INI texts through ini_of and
// read_alarm_settings, where a bad value costs a default or a limit and adds a line to the
// problems list.
TEST(OutOfRange, BoundsHysteresisAndFreshness)
{
    // The high limit comes first, then the low one, both in tenths.
    const SafeRange fridge{75, 20};  // 2.0 to 7.5 °C
    // The previous verdict is an input: 75 stays inside when it was inside, but stays above when
    // it was above.
    const struct {
        std::optional<int> reading;
        bool fresh;
        Range before, expected;
    } cases[] = {
        {131, true, Range::unknown, Range::above},   // already out at the first reading
        {75, true, Range::inside, Range::inside},    // equal to the bound is inside
        {76, true, Range::inside, Range::above},
        {75, true, Range::above, Range::above},      // back by less than 0.2 °C: still out
        {74, true, Range::above, Range::above},
        {73, true, Range::above, Range::inside},     // back by 0.2 °C: over
        {20, true, Range::inside, Range::inside},
        {19, true, Range::inside, Range::below},
        {21, true, Range::below, Range::below},
        {22, true, Range::below, Range::inside},
        {131, false, Range::above, Range::unknown},  // not fresh: no judgement
        {std::nullopt, true, Range::above, Range::unknown},
        {-5, true, Range::below, Range::below},
    };
    // An optional cannot be streamed, so a missing reading is printed as -9999, which no case
    // uses.
    for (const auto &c : cases)
        EXPECT_EQ(out_of_range(fridge, c.reading, c.fresh, c.before), c.expected)
            << (c.reading ? *c.reading : -9999) << " fresh " << c.fresh << " before " << static_cast<int>(c.before);
    // With neither limit set there is nothing to judge by, so even a fresh 50.0 °C is unknown,
    // whatever the verdict before. One limit is enough for a verdict, and the open side then
    // accepts any distance, as the next two checks show.
    EXPECT_EQ(out_of_range(SafeRange{}, 500, true, Range::inside), Range::unknown);
    EXPECT_EQ(out_of_range(SafeRange{75, std::nullopt}, -100, true, Range::inside), Range::inside);
    EXPECT_EQ(out_of_range(SafeRange{std::nullopt, 20}, 900, true, Range::inside), Range::inside);
}

TEST(LimitOf, NumbersOnly)
{
    EXPECT_EQ(limit_of("7.5"), 75);
    // The second decimal is cut, not rounded: rounding would give 76.
    EXPECT_EQ(limit_of(" 7.59 "), 75);  // one decimal counts, as in a threshold
    EXPECT_EQ(limit_of("-2"), -20);
    // The sign has to survive a whole part of zero; taking it from the number 0 would give 5.
    EXPECT_EQ(limit_of("-0.5"), -5);
    EXPECT_EQ(limit_of("30"), 300);
    // A general float parser would take "1e3", "0x10" and ".5", so the accepted form is narrower:
    // digits on both sides of a point, no more than four before it, and nothing behind.
    for (const char *bad : {"", "warm", "7,5", "7.", ".5", "7.5|x", "12345", "--1", "1e3", "0x10"})
        EXPECT_FALSE(limit_of(bad)) << bad;
}

TEST(DurationOf, UnitsAndBounds)
{
    EXPECT_EQ(duration_of("90"), 90);
    EXPECT_EQ(duration_of("90s"), 90);
    EXPECT_EQ(duration_of("30min"), 1800);
    EXPECT_EQ(duration_of("30m"), 1800);
    EXPECT_EQ(duration_of(" 1h "), 3600);
    EXPECT_EQ(duration_of("2d"), 172800);
    // Zero passes only with the second argument set; the list below holds the same "0" without it.
    EXPECT_EQ(duration_of("0", true), 0);
    // Blanks are trimmed around the text but refused inside it. Seven digits are already too many,
    // and the twenty nines would overflow a 64-bit integer.
    for (const char *bad : {"", "0", "0h", "h", "1 h", "1.5h", "-1h", "1w", "1234567", "99999999999999999999"})
        EXPECT_FALSE(duration_of(bad)) << bad;
}

TEST(QuietHours, OverMidnightAndWithin)
{
    const auto night = quiet_hours_of("22:00-07:00");
    // Dereferencing an empty optional is undefined, so the test has to stop here if the text was
    // refused.
    ASSERT_TRUE(night);
    // The start belongs to the quiet hours and the end does not. Here from is 1320 and the end
    // 420, so a minute counts when it is at or after the one or before the other.
    EXPECT_TRUE(in_quiet_hours(*night, 22 * 60));
    EXPECT_TRUE(in_quiet_hours(*night, 0));
    EXPECT_TRUE(in_quiet_hours(*night, 6 * 60 + 59));
    EXPECT_FALSE(in_quiet_hours(*night, 7 * 60));
    EXPECT_FALSE(in_quiet_hours(*night, 21 * 60 + 59));
    const auto lunch = quiet_hours_of(" 12:30 - 13:00 ");
    ASSERT_TRUE(lunch);
    EXPECT_TRUE(in_quiet_hours(*lunch, 12 * 60 + 30));
    EXPECT_FALSE(in_quiet_hours(*lunch, 13 * 60));
    // Equal ends make an empty span, not a whole day.
    EXPECT_FALSE(in_quiet_hours(*quiet_hours_of("08:00-08:00"), 8 * 60));
    for (const char *bad : {"", "22-07", "22:00", "24:00-07:00", "22:60-07:00", "2200-0700", "22:00-7:00"})
        EXPECT_FALSE(quiet_hours_of(bad)) << bad;
}

// A dictionary from an INI text, through a temporary file as thermel reads it.
static std::unique_ptr<dictionary, void (*)(dictionary *)> ini_of(const std::string &text)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char path[] = "/tmp/alarm-range-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *file = fdopen(fd, "w");
    std::fputs(text.c_str(), file);
    // Closing flushes the buffered text, so it must come before the load; it also closes fd, which
    // fdopen took over.
    std::fclose(file);
    dictionary *ini = iniparser_load(path);
    std::remove(path);
    // The dictionary lives in memory, so the removed file is no longer needed; the pointer frees
    // it with iniparser's own function.
    return {ini, iniparser_freedict};
}

TEST(ReadAlarmSettings, RangesOfNamedSensorsAndTheSection)
{
    auto ini = ini_of("[0]\nname = Fridge\nalarm_high = 7.5\nalarm_low = 2.0\n"
                      "[1]\nalarm_high = 30\n"  // no name: not watched, no range
                      "[2]\nname = Cellar\nalarm_low = warm\n"
                      "[3]\nname = Odd\nalarm_high = 5\nalarm_low = 5\n"
                      "[ALARM]\nreminder = 90s\nquiet = 22:00-07:00\nsnooze = 30min 2h\n");
    std::vector<std::string> problems;
    const AlarmSettings settings = read_alarm_settings(ini.get(), &problems);
    EXPECT_EQ(settings.ranges[0].high, 75);
    EXPECT_EQ(settings.ranges[0].low, 20);
    // Sensor 1 loses its range without a problem being reported, unlike sensors 2 and 3 below.
    EXPECT_FALSE(settings.ranges[1].set());
    EXPECT_FALSE(settings.ranges[2].set());
    EXPECT_FALSE(settings.ranges[3].set());
    EXPECT_EQ(settings.reminder, 90);
    ASSERT_TRUE(settings.quiet);
    EXPECT_EQ(settings.quiet->from, 22 * 60);
    EXPECT_EQ(settings.snooze, (std::vector<long>{1800, 7200}));
    // Comparing the whole list also pins its order and shows that nothing else was reported.
    EXPECT_EQ(problems, (std::vector<std::string>{"2:alarm_low = warm is no temperature",
                                                  "3: alarm_low is not below alarm_high: the sensor has no safe range"}));
}

TEST(ReadAlarmSettings, DefaultsAndBadValues)
{
    auto plain = ini_of("[0]\nname = Fridge\n");
    const AlarmSettings defaults = read_alarm_settings(plain.get());
    EXPECT_EQ(defaults.reminder, 3600);
    EXPECT_FALSE(defaults.quiet);
    EXPECT_EQ(defaults.snooze, (std::vector<long>{3600, 28800}));

    // Each snooze duration is valid alone; five together are too many, and the whole list gives
    // way to the default instead of being shortened.
    auto bad = ini_of("[ALARM]\nreminder = soon\nquiet = nachts\nsnooze = 1h 2h 3h 4h 5h\n");
    std::vector<std::string> problems;
    const AlarmSettings settings = read_alarm_settings(bad.get(), &problems);
    EXPECT_EQ(settings.reminder, 3600);
    EXPECT_FALSE(settings.quiet);
    EXPECT_EQ(settings.snooze, (std::vector<long>{3600, 28800}));
    // One problem for each of the three keys, not one for each duration.
    EXPECT_EQ(problems.size(), 3u);

    auto off = ini_of("[ALARM]\nreminder = 0\n");
    // Zero is a value of its own here and must not be replaced by the default of 3600.
    EXPECT_EQ(read_alarm_settings(off.get()).reminder, 0);
}
