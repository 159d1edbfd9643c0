// Unit tests of the bot's alarm decisions: what is told when, the clock stepping, the presses'
// data, the durations and the state's round trip.
#include <gtest/gtest.h>

#include <algorithm>

#include "bot-alarms.h"

static AlarmContext context()
{
    AlarmContext c;
    c.settings.ranges[0].high = 75;
    c.settings.ranges[1].low = 20;
    c.settings.reminder = 600;
    c.names[0] = "Fridge";
    c.names[1] = "Garage";
    c.names[2] = "Cellar";
    c.chats = {"111", "-222"};
    return c;
}

// An export with sensor 0 at celsius, read at when.
static Exported reading(double celsius, double when, int sensor = 0)
{
    Exported e;
    e.temperature[sensor] = celsius;
    e.read_at[sensor] = when;
    e.poll_cycle = 60;
    return e;
}

// The moment of the state's latest reading: the tests ask what is due as of then.
static double now_of(const AlarmState &state)
{
    double latest = 0;
    for (const SensorAlarm &sensor : state.sensors)
        latest = std::max(latest, sensor.alarm.latest_at);
    return latest;
}

static std::vector<std::string> sent(AlarmState &state)
{
    std::vector<std::string> texts;
    for (const Outgoing &out : state.outbox)
        if (out.method == "sendMessage")
            texts.push_back(out.chat + " " + out.text);
    state.outbox.clear();
    return texts;
}

constexpr double t0 = 1'800'000'000;  // 2027-01-15 08:00 UTC

// The clock's texts in UTC.
static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

TEST(Alarms, BeginRemindEnd)
{
    const AlarmContext c = context();
    AlarmState s;
    observe(s, reading(7.5, t0), t0, c);  // equal to the bound: inside
    EXPECT_TRUE(sent(s).empty());
    observe(s, reading(13.1, t0 + 60), t0 + 60, c);
    const auto begun = sent(s);
    ASSERT_EQ(begun.size(), 2u);
    EXPECT_EQ(begun[0].substr(0, 4), "111 ");
    EXPECT_NE(begun[0].find("Fridge: 13.1 \u00b0C, \u00fcber 7.5 \u00b0C (seit "), std::string::npos);
    observe(s, reading(13.1, t0 + 120), t0 + 120, c);  // still out: nothing new
    EXPECT_TRUE(sent(s).empty());
    // The reminder is due at t0 + 660, after the last reading goes stale: nothing to wake for
    // until a fresh one comes.
    EXPECT_FALSE(next_due(s, c, now_of(s)));
    observe(s, reading(13.1, t0 + 600), t0 + 600, c);
    tick(s, t0 + 600, c);
    EXPECT_TRUE(sent(s).empty());
    ASSERT_TRUE(next_due(s, c, now_of(s)));
    EXPECT_EQ(*next_due(s, c, now_of(s)), t0 + 660);
    observe(s, reading(12.0, t0 + 650), t0 + 650, c);
    tick(s, t0 + 660, c);
    EXPECT_EQ(sent(s), (std::vector<std::string>{
                           "111 \u23f0 Fridge: 12.0 \u00b0C, seit 10 min \u00fcber 7.5 \u00b0C, h\u00f6chstens 13.1 \u00b0C",
                           "-222 \u23f0 Fridge: 12.0 \u00b0C, seit 10 min \u00fcber 7.5 \u00b0C, h\u00f6chstens 13.1 \u00b0C"}));
    observe(s, reading(7.4, t0 + 700), t0 + 700, c);  // the hysteresis holds it
    EXPECT_TRUE(sent(s).empty());
    observe(s, reading(7.3, t0 + 60 + 8040), t0 + 60 + 8040, c);
    EXPECT_EQ(sent(s)[0], "111 \u2705 Fridge wieder 7.3 \u00b0C: 2 h 14 min \u00fcber 7.5 \u00b0C, h\u00f6chstens 13.1 \u00b0C");
    EXPECT_FALSE(next_due(s, c, now_of(s)));
}

TEST(Alarms, StaleReadingsBeginNothingAndRemindNothing)
{
    const AlarmContext c = context();
    AlarmState s;
    observe(s, reading(13.1, t0 - 3600), t0, c);
    EXPECT_TRUE(sent(s).empty());
    observe(s, reading(13.1, t0), t0, c);
    sent(s);
    // thermel stops: no reminder, nothing due, the alarm stays open.
    tick(s, t0 + 3600, c);
    EXPECT_TRUE(sent(s).empty());
    EXPECT_FALSE(next_due(s, c, now_of(s)));
    observe(s, reading(13.1, t0 - 1), t0 + 3600, c);  // an old export: nothing changes
    EXPECT_NE(s.sensors[0].alarm.id, 0);
}

TEST(Alarms, TheClockStepping)
{
    AlarmContext c = context();
    c.settings.reminder = 120;  // shorter than a reading stays fresh, so that it is due
    AlarmState s;
    observe(s, reading(13.1, t0), t0, c);
    sent(s);
    // A step forward by a day: one reminder, the next one an interval from now.
    observe(s, reading(13.1, t0 + 86400), t0 + 86400, c);
    tick(s, t0 + 86400, c);
    EXPECT_EQ(sent(s).size(), 2u);
    tick(s, t0 + 86401, c);
    EXPECT_TRUE(sent(s).empty());
    ASSERT_TRUE(next_due(s, c, now_of(s)));
    EXPECT_EQ(*next_due(s, c, now_of(s)), t0 + 86400 + 120);
    // A step back by a day: the next reminder an interval from then, not a day later.
    const double back = t0 - 100;
    observe(s, reading(13.1, back), back, c);
    tick(s, back, c);
    ASSERT_TRUE(next_due(s, c, now_of(s)));
    EXPECT_EQ(*next_due(s, c, now_of(s)), back + 120);
    // A snooze stays within its own duration when the clock steps back from where it was taken.
    ASSERT_EQ(press(s, "111", 5, "s:0:" + std::to_string(s.sensors[0].alarm.id) + ":3600", "Anna", t0 + 86400, c),
              "Keine Erinnerung bis 09:00");
    sent(s);
    tick(s, back, c);
    EXPECT_TRUE(sent(s).empty());
    observe(s, reading(13.1, back + 3590), back + 3590, c);
    ASSERT_TRUE(next_due(s, c, now_of(s)));
    EXPECT_EQ(*next_due(s, c, now_of(s)), back + 3600);
    tick(s, back + 3600, c);
    EXPECT_EQ(sent(s).size(), 2u);
}

TEST(Alarms, Presses)
{
    AlarmContext c = context();
    c.settings.snooze = {3600, 28800};
    AlarmState s;
    observe(s, reading(13.1, t0), t0, c);
    s.outbox.clear();
    const std::string id = std::to_string(s.sensors[0].alarm.id);
    const struct {
        const char *chat;
        std::string data, answer;
    } refused[] = {
        {"999", "a:0:" + id, "Nicht erlaubt"},
        {"111", "a:0:" + id + ":", "Ung\u00fcltige Taste"},
        {"111", "s:0:" + id + ":60", "Ung\u00fcltige Taste"},
        {"111", "s:0:" + id + ":03600", "Ung\u00fcltige Taste"},
        {"111", "a:8:" + id, "Ung\u00fcltige Taste"},
        {"111", "a:2:" + id, "Ung\u00fcltige Taste"},
        {"111", "a:0:" + id + std::string(70, '0'), "Ung\u00fcltige Taste"},
        {"111", "a:0:-1", "Ung\u00fcltige Taste"},
        {"111", "x:0:" + id, "Ung\u00fcltige Taste"},
        {"111", "", "Ung\u00fcltige Taste"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(press(s, r.chat, 1, r.data, "Anna", t0, c), r.answer) << r.data;
        EXPECT_TRUE(s.outbox.empty()) << r.data;
    }
    EXPECT_EQ(press(s, "111", 1, "a:0:99", "Anna", t0, c), "Dieser Alarm ist vorbei");
    ASSERT_EQ(s.outbox.size(), 1u);
    EXPECT_EQ(s.outbox[0].method, "editMessageReplyMarkup");
    s.outbox.clear();
    sent_with_buttons(s, Outgoing{"sendMessage", "111", "x", 0, s.sensors[0].alarm.id, 0}, 10);
    sent_with_buttons(s, Outgoing{"sendMessage", "-222", "x", 0, s.sensors[0].alarm.id, 0}, 11);
    EXPECT_EQ(press(s, "111", 10, "a:0:" + id, "Anna", t0, c), "Quittiert");
    // Both chats' buttons go; only the other chat is told.
    int edits = 0;
    for (const Outgoing &out : s.outbox)
        edits += out.method == "editMessageReplyMarkup";
    EXPECT_EQ(edits, 2);
    EXPECT_EQ(sent(s), std::vector<std::string>{"-222 \U0001f44d Fridge: quittiert von Anna"});
    tick(s, t0 + 7200, c);
    EXPECT_TRUE(sent(s).empty());
    EXPECT_FALSE(next_due(s, c, now_of(s)));
}

TEST(Alarms, MutedSendsNothingAndTellsTheBeginAfter)
{
    const AlarmContext c = context();
    AlarmState s;
    EXPECT_EQ(mute(s, "fridge 30", t0, c).substr(0, 12), "\u201e30\u201c ist");
    EXPECT_EQ(mute(s, "Keller 1h", t0, c), "Keinen Sensor \u201eKeller\u201c gefunden.");
    EXPECT_EQ(mute(s, "2 1h", t0, c), "Cellar hat keinen Alarmbereich.");
    EXPECT_EQ(mute(s, "fridge 1h", t0, c).substr(0, 22), "\U0001f515 Fridge stumm bis ");
    observe(s, reading(13.1, t0 + 60), t0 + 60, c);
    EXPECT_TRUE(sent(s).empty());
    EXPECT_EQ(*next_due(s, c, now_of(s)), t0 + 3600);
    observe(s, reading(13.1, t0 + 3590), t0 + 3590, c);
    tick(s, t0 + 3600, c);
    EXPECT_EQ(sent(s).size(), 2u);
    // Begun while muted, and thermel stopped before the mute ended: nothing, and nothing due
    // (no loop that wakes at once for ever).
    mute(s, "0 1h", t0 + 3600, c);
    s.sensors[0].alarm = Alarm{};
    observe(s, reading(13.1, t0 + 3700), t0 + 3700, c);
    tick(s, t0 + 7300, c);
    EXPECT_TRUE(sent(s).empty());
    EXPECT_FALSE(next_due(s, c, t0 + 7300));
}

TEST(Alarms, Durations)
{
    EXPECT_EQ(duration_text(45), "45 s");
    EXPECT_EQ(duration_text(14 * 60 + 5), "14 min");
    EXPECT_EQ(duration_text(2 * 3600 + 14 * 60), "2 h 14 min");
    EXPECT_EQ(duration_text(3600), "1 h");
    EXPECT_EQ(duration_text(27 * 3600 + 59), "1 d 3 h");
    EXPECT_EQ(duration_text(86400), "1 d");
}

TEST(Alarms, TheStateRoundTrips)
{
    const AlarmContext c = context();
    AlarmState s;
    observe(s, reading(13.1, t0), t0, c);
    sent_with_buttons(s, Outgoing{"sendMessage", "111", "x", 0, s.sensors[0].alarm.id, 0}, 10);
    mute(s, "Garage 1h", t0, c);
    AlarmState back;
    ASSERT_TRUE(state_of(state_text(s), back));
    EXPECT_EQ(state_text(back), state_text(s));
    for (const char *damaged : {"", "{", "[]", "{\"next_id\":\"x\"}", "{\"next_id\":1,\"fresh_for\":1,\"sensors\":{\"9\":{}},\"outbox\":[]}"})
        EXPECT_FALSE(state_of(damaged, back)) << damaged;
}
