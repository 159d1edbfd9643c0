// The emulated station's script: what it does in each poll, one step per line.
#include "station-script.h"

#include <fstream>
#include <sstream>

// The reply to the temperature request, 64 bytes: byte 0 echoes the report number 0x7B; sensor
// i has bytes 3i+1 (high) and 3i+2 (low) of its temp10 reading, big-endian, and 3i+3 (zero).
static std::vector<uint8_t> temperature_reply(const std::vector<long> &readings)
{
    std::vector<uint8_t> report(64, 0);
    report[0] = 0x7B;
    // The caller allows at most 8 readings, so the highest index written is 3 * 7 + 2 = 23, well
    // inside the report. A reading of 270 for sensor 1 puts 0x01 in byte 4 and 0x0e in byte 5.
    for (size_t i = 0; i < readings.size(); ++i) {
        report[3 * i + 1] = static_cast<uint8_t>(readings[i] >> 8);
        report[3 * i + 2] = static_cast<uint8_t>(readings[i] & 0xFF);
    }
    return report;
}

// Returns false for a blank line too, but leaves error empty then; read_script tells the two cases
// apart by that.
static bool parse_step(std::istringstream &words, Step &step, std::string &error)
{
    std::string word;
    if (!(words >> word))
        return false;
    if (word == "writefail") {
        step.writefail = true;
        if (!(words >> word)) {
            error = "writefail needs a step behind it";
            return false;
        }
    }
    if (word == "late") {
        // The last extraction replaces "late" with the step's own word, which the tests below
        // compare. "writefail" must therefore stand before "late": after it, it is an unknown
        // step.
        if (!(words >> step.late) || step.late < 1 || !(words >> word)) {
            error = "late needs a count of 1 or more and a step behind it";
            return false;
        }
    }
    if (word == "reply") {
        std::vector<long> readings;
        long value;
        while (words >> value) {
            if (value < 0 || value > 65535 || readings.size() == 8) {
                error = "reply takes up to 8 readings from 0 to 65535";
                return false;
            }
            readings.push_back(value);
        }
        // The loop also stops at text it cannot read: "25.5" gives 25, then sticks at the point
        // before the end of the line.
        if (!words.eof()) {
            error = "reply takes numbers";
            return false;
        }
        step.bytes = temperature_reply(readings);
    } else if (word == "raw") {
        std::string hex;
        while (words >> hex) {
            size_t used = 0;
            unsigned long byte = 0;
            try {
                byte = std::stoul(hex, &used, 16);
            } catch (const std::exception &) {
                used = 0;
            }
            // A word must be used up whole: "7bz" stops after 2 of 3 characters. The 0 set on an
            // exception never matches, as an extracted word is not empty.
            if (used != hex.size() || byte > 0xFF) {
                error = "raw takes hex bytes, not " + hex;
                return false;
            }
            step.bytes.push_back(static_cast<uint8_t>(byte));
        }
        if (step.bytes.size() > 64) {
            error = "raw takes 0 to 64 bytes";
            return false;
        }
    } else if (word == "silent") {
        step.kind = Step::silent;
    } else if (word == "readfail") {
        step.kind = Step::readfail;
    } else if (word == "gone" && !step.writefail && step.late == 0) {
        // With a prefix, "gone" falls through to the unknown step error.
        step.kind = Step::gone;
    } else {
        error = "unknown step " + word;
        return false;
    }
    // Reply and raw have read the whole line by now, so this catches extras behind the other
    // kinds, as in "silent 3".
    if (words >> word) {
        error = "unexpected " + word;
        return false;
    }
    return true;
}

bool read_script(const std::string &path, std::vector<Step> &steps, std::string &error)
{
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // Without a "#", find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        Step step;
        std::string problem;
        if (parse_step(words, step, problem))
            steps.push_back(step);
        else if (!problem.empty()) {
            // Blank and comment lines count in the number; steps read before the bad line stay in
            // the vector.
            error = path + ":" + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    return true;
}

Step next_step(const std::vector<Step> &steps, size_t &next)
{
    // next stops at steps.size(), which callers compare against to see that the script is through.
    if (next < steps.size())
        return steps[next++];
    Step none;
    none.kind = Step::silent;
    return none;
}

std::string hex(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Length 0 never touches data, so a request without a buffer may pass null.
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}
