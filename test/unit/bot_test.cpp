// Unit tests of the bot's pure parts: the edit of thermel.ini, the reading of the export and the
// commands of a message.
#include <gtest/gtest.h>

#include "bot-replies.h"
#include "bot-setup.h"

// Checks three text functions without a network or a file. set_ini_value takes the whole INI text
// and returns it with one key changed, parse_export turns metric lines into optional fields, and
// command_of reduces a message to a lower-case command or an empty string. The tables pair each
// input with its exact result, so a changed blank or line end fails too.
TEST(SetIniValue, ReplacesAddsAndKeepsEveryOtherLine)
{
    struct Case {
        const char *what, *text, *section, *key, *value, *expected;
    };
    // A replaced line is written anew as "key = value" in the caller's spelling, so CHAT_ID=5
    // becomes chat_id = 7 and a comment behind the old value goes. Section headers keep their
    // spelling. A new key goes before the blank lines that end its section, and a last line
    // without a line feed gets one before anything is added.
    const Case cases[] = {
        {"replaces the key where it stands", "; top\n[BOT]\ntoken = old ; comment\nchat_id = 1\n", "BOT", "token", "new",
         "; top\n[BOT]\ntoken = new\nchat_id = 1\n"},
        {"finds names whatever their case", "[bot]\nCHAT_ID=5\n", "BOT", "chat_id", "7", "[bot]\nchat_id = 7\n"},
        {"adds behind the section's last line, comments included", "[BOT]\ntoken = t\n;chat_id = 1\n\n[0]\nname = A\n",
         "BOT", "chat_id", "-100", "[BOT]\ntoken = t\n;chat_id = 1\nchat_id = -100\n\n[0]\nname = A\n"},
        {"leaves a commented key alone", "[BOT]\n;token = example\n", "BOT", "token", "t",
         "[BOT]\n;token = example\ntoken = t\n"},
        {"does not take a key of another section", "[SERVER]\ntoken = x\n[BOT]\n", "BOT", "token", "t",
         "[SERVER]\ntoken = x\n[BOT]\ntoken = t\n"},
        {"adds the section at the end", "[0]\nname = A", "BOT", "token", "t", "[0]\nname = A\n\n[BOT]\ntoken = t\n"},
        {"an empty file", "", "BOT", "chat_id", "1", "[BOT]\nchat_id = 1\n"},
        {"keeps CRLF", "[BOT]\r\ntoken = t\r\n", "BOT", "chat_id", "1", "[BOT]\r\ntoken = t\r\nchat_id = 1\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(set_ini_value(c.text, c.section, c.key, c.value), c.expected) << c.what;
}

TEST(ParseExport, TakesTheSamplesTheAnswersUse)
{
    // The label holds escaped quotes, so a reader that ended it at the first quote character would
    // lose the value behind it. The last line is no sample and must not cost the ones before it.
    const Exported exported = parse_export(
        "# HELP thermel_temperature_celsius x\n"
        "thermel_temperature_celsius{sensor=\"2\",name=\"A \\\"b\\\"\",simulated=\"true\"} -3.5\n"
        "thermel_reading_timestamp_seconds{sensor=\"2\",name=\"A\"} 1700000000\n"
        "thermel_threshold_celsius{sensor=\"1\",name=\"B\",key=\"tu1\",direction=\"rise\"} 25.0\n"
        "thermel_temperature_celsius{sensor=\"9\",name=\"C\",simulated=\"false\"} 1.0\n"
        "thermel_last_reading_timestamp_seconds 1700000001\n"
        "thermel_last_poll_timestamp_seconds 1700000002\n"
        "thermel_poll_cycle_seconds 60\n"
        "garbage\n");
    EXPECT_EQ(exported.temperature[2], -3.5);
    EXPECT_TRUE(exported.simulated[2]);
    // The three times are one second apart, so a sample stored in the wrong field would show.
    EXPECT_EQ(exported.read_at[2], 1700000000);
    EXPECT_FALSE(exported.temperature[1]);  // a threshold is no reading
    EXPECT_FALSE(exported.read_at[1]);
    EXPECT_EQ(exported.last_reading, 1700000001);
    EXPECT_EQ(exported.last_poll, 1700000002);
    EXPECT_EQ(exported.poll_cycle, 60);
}

TEST(ParseExport, EveryNumberIsASampleAndNoneIsMissing)
{
    // -1.0 °C is a reading like any other: no value stands for "no sample".
    const Exported exported = parse_export("thermel_temperature_celsius{sensor=\"0\",name=\"A\",simulated=\"false\"} -1.0\n"
                                           "thermel_reading_timestamp_seconds{sensor=\"0\",name=\"A\"} -1\n"
                                           "thermel_poll_cycle_seconds -1\n");
    // An empty optional never equals a number, so these checks prove that the sample was found as
    // well as its value.
    EXPECT_EQ(exported.temperature[0], -1.0);
    EXPECT_EQ(exported.read_at[0], -1);
    EXPECT_EQ(exported.poll_cycle, -1);
    EXPECT_FALSE(exported.last_reading);
    EXPECT_FALSE(exported.last_poll);
    // Starts at 1 because sensor 0 is the one with samples.
    for (size_t i = 1; i < sensor_count; ++i)
        EXPECT_FALSE(exported.temperature[i] || exported.read_at[i] || exported.simulated[i]) << i;
}

TEST(CommandOf, TakesTheBotsCommandsWhateverTheCase)
{
    struct Case {
        const char *text, *expected;
    };
    // An empty result means the text is no command for this bot. An unknown command such as
    // /frobnicate still comes back, so the caller has to decide what it knows. A name behind the @
    // must match the bot's in full, in any case, and only white space, an @ or the end may follow
    // the command: "/status." and "/tmp/x" are refused, not shortened.
    const Case cases[] = {
        {"/status", "/status"},
        {"/Status", "/status"},
        {"/status@ThermelTestBot", "/status"},
        {"/status@thermeltestbot", "/status"},
        {"/LIMITS@THERMELTESTBOT now", "/limits"},
        {"/help\nplease", "/help"},
        {"/help\tme", "/help"},
        {"/frobnicate", "/frobnicate"},
        {"/status@OtherBot", ""},
        {"/status@ThermelTestBotX", ""},
        {"/status@", ""},
        {"/status@ThermelTestBot!", ""},
        {"/status.", ""},
        {"/tmp/x", ""},
        {"/", ""},
        {"/ status", ""},
        {"status", ""},
        {" /status", ""},
        {"", ""},
        {"/a23456789012345678901234567890123", ""},  // 33 characters: longer than a command can be
        {"/a2345678901234567890123456789012", "/a2345678901234567890123456789012"},
        {"/st\xc3\xa4tus", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(command_of(c.text, "ThermelTestBot"), c.expected) << c.text;
}
