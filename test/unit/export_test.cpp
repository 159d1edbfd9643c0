// Unit tests of the export's pure parts: the freshness limit, the thresholds' file name and what
// the reader makes of a file that is no export.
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

TEST(ParseExport, SaysWhyAFileIsNoExport)
{
    const std::string whole = "# TYPE thermel_poll_cycle_seconds gauge\nthermel_poll_cycle_seconds 60\n"
                              "thermel_last_poll_timestamp_seconds 1767225660\n";
    const struct {
        std::string text, fault;
    } cases[] = {
        {whole, ""},
        {"", "it is empty"},
        {std::string("RRD\0\0\0\x01\xff\xfe", 10) + whole, "it is no text"},
        {"thermel_poll_cycle_seconds 60\n\xc3\x28\n", "it is no text"},
        {"Hello, this is not an export.\n", "line 1 is no sample"},
        {whole + "thermel_poll_cycle_seconds sixty\n", "line 4 is no sample"},
        {whole + "{sensor=\"0\"} 1\n", "line 4 is no sample"},
        {whole + "thermel_poll_cycle_seconds\n", "line 4 is no sample"},  // no blank before a value
        {"node_load1 0.5\n", "it holds no thermel samples"},
        {"thermel_poll_cycle_seconds 60\nthermel_last_poll_timestamp_seconds 17672", "its last line is cut off"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_export(c.text).fault, c.fault) << c.text;
}

TEST(ParseExport, TakesNothingFromACutLineNorANumberThatIsNone)
{
    // Cut inside the poll's time: the time that stands there is no time.
    Exported exported = parse_export("thermel_poll_cycle_seconds 60\nthermel_last_poll_timestamp_seconds 17672");
    EXPECT_EQ(exported.poll_cycle, 60);
    EXPECT_FALSE(exported.last_poll);
    exported = parse_export("thermel_temperature_celsius{sensor=\"0\",name=\"K\"} +Inf\n"
                            "thermel_temperature_celsius{sensor=\"1\",name=\"F\"} NaN\n"
                            "thermel_temperature_celsius{sensor=\"2\",name=\"G\"} -Inf\n"
                            "thermel_last_poll_start_timestamp_seconds 1767225659\n"
                            "thermel_last_poll_timestamp_seconds +Inf\n");
    EXPECT_EQ(exported.fault, "");
    EXPECT_FALSE(exported.temperature[0] || exported.temperature[1] || exported.temperature[2]);
    EXPECT_EQ(exported.poll_start, 1767225659);
    EXPECT_FALSE(exported.last_poll);
}
