// Unit tests of the bot's transport rules: the back-off between tries and the pause a 429 asks.
#include <gtest/gtest.h>

#include "bot-api.h"

// Checks how long the bot waits before its next try. Each pause is computed from the one before,
// and a 429 answer that names a wait replaces that pause, whether longer or shorter, up to a day.
TEST(Backoff, DoublesFromOneSecondUpToAMinute)
{
    std::vector<unsigned> pauses;
    for (unsigned pause = next_pause(0); pauses.size() < 9; pause = next_pause(pause))
        pauses.push_back(pause);
    EXPECT_EQ(pauses, (std::vector<unsigned>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(Backoff, ARateLimitWaitsAsLongAsItAsks)
{
    struct Case {
        const char *what;
        long http, retry_after;
        unsigned pause, expected;
    };
    const Case cases[] = {
        {"a 429 longer than the back-off", 429, 7, 1, 7},
        {"a 429 shorter than the back-off", 429, 2, 32, 2},
        {"a 429 without retry_after", 429, -1, 4, 4},
        {"a server error", 502, 7, 4, 4},
        {"a 429 asking for more than a day", 429, 1L << 40, 1, 86400},
    };
    for (const Case &c : cases) {
        Answer answer;
        answer.reached = true;
        answer.http = c.http;
        answer.retry_after = c.retry_after;
        EXPECT_EQ(pause_after(answer, c.pause), c.expected) << c.what;
    }
}
