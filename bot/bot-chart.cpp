// The bot's /chart: thermel-chart draws the PNG and the period's figures in a child process
// (so that the idle bot never maps librrd, cairo and pango), then the PNG goes to the chat as
// a multipart/form-data sendPhoto over the bot's connection: fields chat_id and caption, the
// file in "photo".
#include "bot-chart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "bot-api.h"
#include "history-names.h"
#include "sensor-loop.h"

// Answers a chart request in three stages. The words of the message are split into a period and a
// sensor, and a bad one is refused before anything is started. A child process then draws into a
// fresh temporary file, and its standard output comes back as tab-separated rows. Those rows
// become the caption, and file and caption go out together. The temporary file lives only from
// chart_file to the unlink at the end of chart_answer. Reasons for a failure go to standard error,
// while the chat sees at most a short German sentence.
static const char *me = "thermel-bot";
constexpr int draw_limit = 30;       // seconds the chart may take
// Handed to each api_upload call, so it bounds one try and not the whole series of resends.
constexpr long upload_timeout = 60;  // seconds for the upload

Answer send_photo(const std::string &token, const std::string &chat, const std::string &path, const std::string &caption,
                  int &tries)
{
    // The upload is wrapped in a lambda so that with_resends can repeat it, and every try builds
    // the fields and the file part anew from path. The references it captures stay valid because
    // it runs within this call.
    return with_resends(
        [&]() {
            return api_upload(token, "sendPhoto", {{"chat_id", chat}, {"caption", caption}},
                              {"photo", path, "chart.png", "image/png"}, upload_timeout);
        },
        tries);
}

// Reads a descriptor to its end, or until the deadline (a monotonic second); false at the
// deadline.
static bool read_all(int descriptor, std::string &text, time_t deadline)
{
    // The deadline is a point in time and not a duration, so the wait shrinks with every round:
    // with a deadline of 130 and the clock at 112, poll gets 18000 ms. A child that keeps writing
    // small pieces therefore cannot stretch the limit.
    char buffer[4096];
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec >= deadline)
            return false;
        pollfd wait{descriptor, POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>((deadline - now.tv_sec) * 1000));
        // A signal is no timeout: the loop starts over and works out the time left again.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

int run_chart(const std::vector<std::string> &arguments, std::string &output, std::string &problem)
{
    // Both pipes are close-on-exec, so the child's program inherits none of these four
    // descriptors. The copies dup2 makes on standard output and error lack that flag and survive
    // execv.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return problem = std::string("cannot start thermel-chart: ") + std::strerror(errno), -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return problem = std::string("cannot start thermel-chart: ") + std::strerror(errno), -1;
    }
    const std::string program = program_dir + "/thermel-chart";
    // The pointers lead into program and arguments, which must stay unchanged until execv. The
    // list is built before the fork, so the child has nothing left to allocate, and execv needs
    // the null at its end.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. Standard error is already the pipe, so this line arrives
        // in the parent as problem, with 127 as the status. _exit leaves out the exit handlers and
        // the output buffers copied from the parent.
        std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    // The parent must give up its write ends: a pipe reports its end only when the last writer has
    // closed it, and read_all would otherwise wait until the deadline every time.
    close(out[1]);
    close(err[1]);
    if (child < 0) {
        close(out[0]);
        close(err[0]);
        return problem = std::string("cannot start thermel-chart: ") + std::strerror(errno), -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string said;
    // Both reads get the same deadline, so together they stay within draw_limit. Standard error is
    // read only once standard output has ended, and not at all when that ran out of time.
    const bool finished = read_all(out[0], output, now.tv_sec + draw_limit) && read_all(err[0], said, now.tv_sec + draw_limit);
    close(out[0]);
    close(err[0]);
    // The kill comes before waitpid, which would otherwise block for as long as the child goes on
    // running. The wait itself is needed in either case, or the child would stay behind as a
    // zombie.
    if (!finished)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Newlines at the end go first, or the last line would come out empty: "a\nb\n" becomes
    // "a\nb", and the text after its last newline is "b".
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    problem = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
    if (!finished)
        return problem = "thermel-chart took longer than " + std::to_string(draw_limit) + " s", -1;
    // A child ended by a signal has no exit status and counts as -1, like one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string chart_file()
{
    const char *folder = std::getenv("TMPDIR");
    // mkstemp overwrites the six X in this string with the name it chose, so path holds the real
    // name afterwards. An empty TMPDIR counts as unset.
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/thermel-chart-XXXXXX";
    const int file = mkstemp(path.data());
    if (file < 0) {
        std::fprintf(stderr, "%s: cannot make a file for the chart in %s: %s\n", me, path.c_str(), std::strerror(errno));
        return "";
    }
    // Only the name is needed from here on: the child gets it as the argument of -o and opens the
    // file itself.
    close(file);
    return path;
}

std::vector<SummaryRow> summary_rows(const std::string &summary)
{
    std::vector<SummaryRow> rows;
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\t');)
            fields.push_back(field);
        // The first field must be a single digit below sensor_count, so callers may use the number
        // as an index. A line ending in a tab is dropped too if its seventh field is empty,
        // because getline yields no field after the last tab.
        if (fields.size() != 7 || fields[0].size() != 1 || fields[0][0] < '0' || fields[0][0] >= '0' + sensor_count)
            continue;
        rows.push_back({fields[0][0] - '0', fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]});
    }
    return rows;
}

// When the last reading in the chart was taken: "um 14:05", on another day "am 31.12. um 14:05".
static std::string taken_at(const std::string &seconds)
{
    const time_t at = static_cast<time_t>(std::strtoll(seconds.c_str(), nullptr, 10));
    const time_t now = std::time(nullptr);
    tm then{}, today{};
    localtime_r(&at, &then);
    localtime_r(&now, &today);
    char text[32];
    // The year is compared as well, since the day of the year alone would take the same date a
    // year ago for today.
    const bool same_day = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, same_day ? "um %H:%M" : "am %d.%m. um %H:%M", &then);
    return text;
}

// The caption: one line a sensor of thermel-chart's summary, with its last reading in the
// chart (not the export's newer one, which the chart's figures do not hold yet).
static std::string caption_of(const std::string &summary, const std::string &period)
{
    std::string caption = "Verlauf der letzten " + period;
    for (const SummaryRow &row : summary_rows(summary)) {
        caption += "\n" + row.name + ": ";
        // A minimum of "-" stands for a period without a reading, so the three figures are
        // replaced as a whole.
        caption += row.minimum == "-" ? std::string("keine Messung")
                                      : "min " + row.minimum + " \u00b7 \u00d8 " + row.average + " \u00b7 max " + row.maximum + " \u00b0C";
        if (row.last != "-" && row.last_at != "-")
            caption += ", zuletzt " + row.last + " \u00b0C " + taken_at(row.last_at);
    }
    return caption;
}

std::string chart_answer(const std::string &token, int64_t chat, const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;)
        words.push_back(word);
    if (!words.empty())
        words.erase(words.begin());  // the command
    // A last word that is a period, or a number that is no sensor's (3h, 12), is the period;
    // so is a known period first ("/chart 7d Kitchen").
    std::string period = "24h";
    // In "7d Kitchen" the first word is a period and the last is not, so 7d is taken from the
    // front. With "24h 7d" both are periods: the branch below takes 7d and leaves "24h" as the
    // sensor.
    if (words.size() > 1 && period_seconds(words.front()) != 0 && period_seconds(words.back()) == 0) {
        period = words.front();
        words.erase(words.begin());
    } else if (!words.empty()) {
        const std::string &last = words.back();
        const bool sensor_number = last.size() == 1 && std::isdigit(static_cast<unsigned char>(last[0])) != 0;
        // A single digit stays a sensor number unless period_seconds knows it. "12" is taken as
        // the period, so the reply names an unknown period and not an unknown sensor. The period
        // is copied before pop_back, which ends the life of what last refers to.
        if (period_seconds(last) != 0 || (std::isdigit(static_cast<unsigned char>(last[0])) != 0 && !sensor_number)) {
            period = last;
            words.pop_back();
        }
    }
    if (period_seconds(period) == 0)
        return "Unbekannter Zeitraum " + period + ". Bekannt: " + known_periods() + ".";
    std::string sensor;
    // What is left is joined with single blanks, so a sensor's name may have several words and
    // extra blanks between them do not matter.
    for (const std::string &word : words)
        sensor += (sensor.empty() ? "" : " ") + word;
    std::vector<std::string> arguments = {"--period", period, "--summary", "-o"};
    if (known_sensors().empty())
        return "Kein Sensor hat einen Namen in thermel.ini.";
    if (!sensor.empty() && sensor_named(sensor) < 0)
        return "Unbekannter Sensor " + sensor + ". Bekannt: " + known_sensors() + ".";

    // Made only after the refusals above, so none of them leaves a file behind.
    const std::string path = chart_file();
    if (path.empty())
        return "Das Bild lie\u00df sich nicht zeichnen.";
    arguments.push_back(path);
    if (!sensor.empty())
        arguments.push_back(std::to_string(sensor_named(sensor)));
    std::string summary, problem;
    const int status = run_chart(arguments, summary, problem);
    std::string answer;
    if (status != 0) {
        std::fprintf(stderr, "%s: no chart for chat %lld: %s\n", me, static_cast<long long>(chat), problem.c_str());
        answer = "Das Bild lie\u00df sich nicht zeichnen.";  // the why, in English, is the journal's
    } else {
        int tries = 0;
        const Answer sent = send_photo(token, std::to_string(chat), path, caption_of(summary, period), tries);
        if (!sent.ok)
            std::fprintf(stderr, "%s: no chart to chat %lld: %s%s\n", me, static_cast<long long>(chat),
                         trouble(sent, "sendPhoto").c_str(), tries_said(tries).c_str());
    }
    // Both outcomes pass here, so the file goes whether it was sent, failed to send or was never
    // drawn. It must come after send_photo, which reads the file by its path.
    unlink(path.c_str());
    return answer;
}
