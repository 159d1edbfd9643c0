// thermel-heartbeat: pings a push monitor's URL while thermel's export says its readings are
// fresh, so that a dead Pi, a dead network or a hung thermel becomes an alert from outside.
//
//   thermel-heartbeat        (run each minute by thermel-heartbeat.timer)
//
// It reads "EXPORT:heartbeat" (the URL the monitoring service gives, pinged with an HTTP GET)
// and "EXPORT:textfile" (the export) from the thermel.ini beside this program. The readings are
// fresh when the export's thermel_last_reading_timestamp_seconds lies at most three poll cycles
// (thermel_poll_cycle_seconds and the second after the read) and 15 s back. Exit status 0 when
// it pinged or had no reason to (no URL set, readings not fresh: said in one line), 1 when the
// ping failed (no answer, an HTTP status other than 2xx, more than five redirects) or the
// configuration could not be read. The URL may hold a secret of the monitor's, so no message
// shows more of it than its host.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <curl/curl.h>

#include "command-line.h"
#include "export.h"
#include "sensor-loop.h"

static const char *me = "thermel-heartbeat";
constexpr long ping_timeout = 10;  // seconds for the whole request
constexpr long redirect_limit = 5;  // redirects followed at most: a monitor that loops stops here

// The URL's host, for messages.
static std::string host_of(const char *url)
{
    std::string host = "the heartbeat URL";
    if (CURLU *parsed = curl_url(); parsed != nullptr) {
        char *part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK)
            host = part;
        curl_free(part);
        curl_url_cleanup(parsed);
    }
    return host;
}

static size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

static int ping(const char *url)
{
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        std::fprintf(stderr, "%s: cannot start libcurl\n", me);
        return 1;
    }
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, ping_timeout);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, redirect_limit);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result == CURLE_TOO_MANY_REDIRECTS) {
        std::fprintf(stderr, "%s: no heartbeat to %s: more than %ld redirects, a redirect loop?\n", me,
                     host_of(url).c_str(), redirect_limit);
        return 1;
    }
    if (result != CURLE_OK) {
        // libcurl's own text may name the whole URL: say the host and the kind of failure.
        std::fprintf(stderr, "%s: no heartbeat to %s: %s\n", me, host_of(url).c_str(), curl_easy_strerror(result));
        return 1;
    }
    if (status < 200 || status > 299) {
        std::fprintf(stderr, "%s: no heartbeat to %s: HTTP %ld\n", me, host_of(url).c_str(), status);
        return 1;
    }
    return 0;
}

static const CommandLine command_line{
    .program = me,
    .synopsis = "",
    .about = "Pings the push monitor's URL of the thermel.ini beside it (EXPORT:heartbeat)\n"
             "while thermel's readings export is fresh: run each minute by\n"
             "thermel-heartbeat.timer.\n",
    .options_help = "",
    .page = "thermel-heartbeat(8)",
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
    const char *url = iniparser_getstring(pINI, "EXPORT:heartbeat", nullptr);
    const char *textfile = iniparser_getstring(pINI, "EXPORT:textfile", nullptr);
    if (url == nullptr || *url == '\0')
        return 0;
    if (textfile == nullptr || *textfile == '\0') {
        std::fprintf(stderr, "%s: EXPORT:heartbeat needs EXPORT:textfile, the readings it vouches for\n", me);
        return 1;
    }

    Exported exported;
    const bool read = read_export(textfile, exported);
    const double now = static_cast<double>(std::time(nullptr));
    if (!read || !exported.last_reading || *exported.last_reading <= 0 || !exported.poll_cycle ||
        *exported.poll_cycle < 0 || now - *exported.last_reading > freshness_limit(*exported.poll_cycle)) {
        std::printf("%s: no fresh reading in %s: no heartbeat\n", me, textfile);
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int status = ping(url);
    curl_global_cleanup();
    return status;
}
