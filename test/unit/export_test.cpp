// Unit tests of the export's pure parts: the freshness limit and the thresholds' file name.
#include <gtest/gtest.h>

#include "export.h"

TEST(FreshnessLimit, ThreeCyclesWithTheirSecondAnd15s)
{
    // Each cycle is its sleep and the second after the read.
    EXPECT_DOUBLE_EQ(freshness_limit(60), 198);
    EXPECT_DOUBLE_EQ(freshness_limit(1), 21);
    EXPECT_DOUBLE_EQ(freshness_limit(0), 18);
}

TEST(ThresholdsFile, BesideTheExportReadByTheTextfileCollector)
{
    const struct {
        const char *export_path, *expected;
    } cases[] = {
        {"/var/lib/prometheus/node-exporter/thermel.prom", "/var/lib/prometheus/node-exporter/thermel-thresholds.prom"},
        {"thermel.prom", "thermel-thresholds.prom"},
        {"thermel-thresholds.prom", "thermel-thresholds-thresholds.prom"},  // never the export itself
        {"metrics/thermel.txt", "metrics/thermel.txt-thresholds.prom"},
        {"metrics/thermel", "metrics/thermel-thresholds.prom"},
        {"metrics/.prom", "metrics/.prom-thresholds.prom"},  // a name of its own, not a hidden one
        {"thermel.prom.d/x", "thermel.prom.d/x-thresholds.prom"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(thresholds_file(c.export_path), c.expected) << c.export_path;
}
