// The Bot API for the bot: calls over HTTPS with libcurl, answers and updates read with
// nlohmann's JSON parser.
//
// A call is an HTTP POST of form fields to BASE/botTOKEN/METHOD; the answer is JSON:
// {"ok":true,"result":...} or {"ok":false,"error_code":N,"description":"...",
// "parameters":{"retry_after":N}}. getUpdates' result is an array of updates:
// {"update_id":N,"message":{"date":N,"chat":{"id":N,"title":"...","first_name":"..."},
// "text":"..."}}, {"update_id":N,"callback_query":{"id":"...","from":{"first_name":"..."},
// "message":{"message_id":N,"chat":{"id":N}},"data":"..."}} and other kinds beside these.
#include "bot-api.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

// An answer larger than this is no answer of the Bot API's: 100 updates of 4096 characters
// stay far below it.
constexpr size_t largest_answer = 4 << 20;

std::string api_base()
{
    const char *base = std::getenv("CHATPUSH_API");
    return base != nullptr && *base != '\0' ? base : "https://api.telegram.org";
}

static size_t collect(char *data, size_t size, size_t count, void *body)
{
    std::string &text = *static_cast<std::string *>(body);
    if (text.size() + size * count > largest_answer)
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    text.append(data, size * count);
    return size * count;
}

// The Bot API's answers nest a few levels; the result is written out again with dump(), which
// recurses, so a far deeper one (4 MiB of "[") would overflow the stack.
constexpr int deepest = 64;

void read_answer(const std::string &body, Answer &answer)
{
    bool too_deep = false;
    const auto depth_check = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
        if (depth > deepest && (event == nlohmann::json::parse_event_t::object_start ||
                                event == nlohmann::json::parse_event_t::array_start))
            too_deep = true;
        return !too_deep;
    };
    const nlohmann::json json = nlohmann::json::parse(body, depth_check, false);
    if (too_deep) {
        answer.problem = "the answer is nested deeper than " + std::to_string(deepest) + " levels";
        return;
    }
    if (json.is_discarded() || !json.is_object()) {
        answer.problem = "the answer is no JSON object";
        return;
    }
    const auto ok = json.find("ok");
    answer.ok = ok != json.end() && ok->is_boolean() && ok->get<bool>();
    if (const auto result = json.find("result"); result != json.end())
        answer.result = result->dump();
    if (const auto description = json.find("description"); description != json.end() && description->is_string())
        answer.description = description->get<std::string>();
    if (const auto parameters = json.find("parameters"); parameters != json.end() && parameters->is_object()) {
        const auto retry = parameters->find("retry_after");
        if (retry != parameters->end() && retry->is_number_integer())
            answer.retry_after = retry->get<long>();
    }
}

// One easy handle for the whole run, driven by one multi handle: the multi handle keeps the
// connection (and with it the TLS session) from one call to the next, and libcurl's cache of
// the authorities loaded from the CA bundle, for new connections too.
// curl_easy_perform would do the same transfer but wakes every second while a long poll waits
// (its loop polls with a 1000 ms timeout); curl_multi_poll with the call's own timeout sleeps
// until the socket or libcurl's next timer needs it.
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
struct Transport {
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{nullptr, curl_multi_cleanup};
    EasyHandle easy{nullptr, curl_easy_cleanup};
    // The long poll's handle, its form and body, and its end once libcurl said it (which a
    // call's perform may read first).
    EasyHandle poll{nullptr, curl_easy_cleanup};
    std::string poll_form, poll_body;
    bool polling = false;
    bool poll_done = false;
    CURLcode poll_code = CURLE_OK;
};
static Transport transport;

// Sets a new easy handle up as every call needs it.
static void configure(CURL *curl)
{
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed (the Bot API sends none); the limit stands should that change.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    // The CA bundle that the curl command line (and so the notification script) takes from the
    // environment: a test's own authority, or a site's. Verification stays on either way.
    if (const char *bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0')
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    // The authorities come from the bundle alone (Debian's ca-certificates.crt holds the same
    // ones as /etc/ssl/certs, both made by update-ca-certificates): libcurl caches the store it
    // loads from a bundle in the multi handle only when no CA folder is set beside it. Loading
    // the system's 144 authorities took 37 ms of CPU at each new connection (a server or proxy
    // that closes each one); cached, a new connection costs its handshake alone. Kept for the
    // whole run (-1): a changed bundle (an upgrade of ca-certificates) counts from the bot's
    // next start, as for most services that run for long.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, -1L);
}

// The handle in slot, made and configured when there is none, beside the multi handle (made
// too when missing) that the two handles share; null when libcurl cannot make them, and slot
// is then empty.
static CURL *made(EasyHandle &slot)
{
    if (slot != nullptr)
        return slot.get();
    if (transport.multi == nullptr)
        transport.multi.reset(curl_multi_init());
    slot.reset(curl_easy_init());
    if (transport.multi == nullptr || slot == nullptr) {
        slot.reset();
        return nullptr;
    }
    configure(slot.get());
    return slot.get();
}

// The calls' handle; without it, nothing of the transport is kept.
static CURL *handle()
{
    CURL *curl = made(transport.easy);
    if (curl == nullptr)
        api_release();
    return curl;
}

// The long poll's handle.
static CURL *poll_handle()
{
    return made(transport.poll);
}

// Reads libcurl's news of ended transfers: true when curl's is among them, its result in code;
// the long poll's end is kept for poll_wait.
static bool ended(CURL *curl, CURLcode &code)
{
    bool found = false;
    int left = 0;
    while (const CURLMsg *message = curl_multi_info_read(transport.multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        if (curl != nullptr && message->easy_handle == curl) {
            code = message->data.result;
            found = true;
        } else if (transport.poll != nullptr && message->easy_handle == transport.poll.get()) {
            transport.poll_code = message->data.result;
            transport.poll_done = true;
        }
    }
    return found;
}

void api_release()
{
    if (transport.multi != nullptr && transport.easy != nullptr)
        curl_multi_remove_handle(transport.multi.get(), transport.easy.get());
    if (transport.multi != nullptr && transport.poll != nullptr)
        curl_multi_remove_handle(transport.multi.get(), transport.poll.get());
    transport.polling = transport.poll_done = false;
    transport.easy.reset();
    transport.poll.reset();
    transport.multi.reset();
}

// Runs the transfer set up on curl to its end; libcurl's result. The long poll, when one runs,
// goes on beside it.
static CURLcode perform(CURL *curl, long timeout)
{
    CURLM *multi = transport.multi.get();
    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        if (ended(curl, code))
            break;
        // CURLOPT_TIMEOUT ends the transfer; libcurl's own timers shorten this wait as needed.
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout * 1000 + 1000), nullptr) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, curl);
    return code;
}

// The answer of a transfer that ended with code, its body read.
static Answer answer_of(CURL *curl, CURLcode code, const std::string &body)
{
    Answer answer;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.http);
    if (code == CURLE_WRITE_ERROR) {
        answer.reached = true;
        answer.problem = "the answer is larger than 4 MiB";
        return answer;
    }
    if (code != CURLE_OK) {
        answer.problem = curl_easy_strerror(code);  // libcurl's own text may hold the address
        return answer;
    }
    answer.reached = true;
    read_answer(body, answer);
    return answer;
}

// Posts to method what is set up on curl already (the form or the multipart body), and reads
// the answer.
static Answer post(CURL *curl, const std::string &token, const std::string &method, long timeout)
{
    std::string body;
    const std::string url = api_base() + "/bot" + token + "/" + method;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = perform(curl, timeout);
    // Nothing of this call may outlive it: the address is gone on return.
    curl_easy_setopt(curl, CURLOPT_URL, "");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    return answer_of(curl, code, body);
}

Answer api_call(const std::string &token, const std::string &method,
                const std::vector<std::pair<std::string, std::string>> &fields, long timeout)
{
    CURL *curl = handle();
    if (curl == nullptr) {
        Answer answer;
        answer.problem = "cannot start libcurl";
        return answer;
    }
    std::string form;
    for (const auto &[name, value] : fields) {
        char *escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
        form += (form.empty() ? "" : "&") + name + "=" + (escaped != nullptr ? escaped : "");
        curl_free(escaped);
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    const Answer answer = post(curl, token, method, timeout);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");  // the form is gone on return
    return answer;
}

Answer api_upload(const std::string &token, const std::string &method,
                  const std::vector<std::pair<std::string, std::string>> &fields, const Upload &file, long timeout)
{
    CURL *curl = handle();
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form{curl != nullptr ? curl_mime_init(curl) : nullptr, curl_mime_free};
    if (form == nullptr) {
        Answer answer;
        answer.problem = "cannot start libcurl";
        return answer;
    }
    for (const auto &[name, value] : fields) {
        curl_mimepart *part = curl_mime_addpart(form.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
    }
    curl_mimepart *part = curl_mime_addpart(form.get());
    curl_mime_name(part, file.field.c_str());
    curl_mime_filedata(part, file.path.c_str());
    curl_mime_filename(part, file.name.c_str());
    curl_mime_type(part, file.type.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form.get());
    const Answer answer = post(curl, token, method, timeout);
    // The handle lets go of the form before it is freed; the next api_call's form makes it a
    // plain POST again.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    return answer;
}

bool poll_start(const std::string &token, const std::vector<std::pair<std::string, std::string>> &fields,
                long timeout, std::string &problem)
{
    CURL *curl = transport.polling ? nullptr : poll_handle();
    if (curl == nullptr) {
        problem = "cannot start libcurl";
        return false;
    }
    transport.poll_form.clear();
    for (const auto &[name, value] : fields) {
        char *escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
        transport.poll_form += (transport.poll_form.empty() ? "" : "&") + name + "=" + (escaped != nullptr ? escaped : "");
        curl_free(escaped);
    }
    transport.poll_body.clear();
    const std::string url = api_base() + "/bot" + token + "/getUpdates";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());  // libcurl keeps its own copy
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transport.poll_form.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transport.poll_body);
    if (curl_multi_add_handle(transport.multi.get(), curl) != CURLM_OK) {
        curl_easy_setopt(curl, CURLOPT_URL, "");
        problem = "cannot start libcurl";
        return false;
    }
    transport.polling = true;
    transport.poll_done = false;
    int running = 0;
    curl_multi_perform(transport.multi.get(), &running);
    CURLcode none = CURLE_OK;
    ended(nullptr, none);
    return true;
}

bool polling()
{
    return transport.polling;
}

bool poll_wait(int fd, int wait_ms, Answer &answer)
{
    CURLM *multi = transport.multi.get();
    if (multi == nullptr) {  // no call yet: only the descriptor to wait for
        pollfd one{fd, POLLIN, 0};
        while (::poll(&one, fd >= 0 ? 1 : 0, wait_ms) < 0 && errno == EINTR) {
        }
        return false;
    }
    if (!transport.poll_done) {
        curl_waitfd extra{fd, CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1 : 0, wait_ms < 0 ? 0 : wait_ms, nullptr);
        int running = 0;
        curl_multi_perform(multi, &running);
        CURLcode none = CURLE_OK;
        ended(nullptr, none);
    }
    if (!transport.polling || !transport.poll_done)
        return false;
    CURL *curl = transport.poll.get();
    curl_multi_remove_handle(multi, curl);
    answer = answer_of(curl, transport.poll_code, transport.poll_body);
    curl_easy_setopt(curl, CURLOPT_URL, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    transport.poll_body.clear();
    transport.poll_body.shrink_to_fit();
    transport.polling = transport.poll_done = false;
    return true;
}

void pause_for(unsigned seconds)
{
    timespec rest{static_cast<time_t>(seconds), 0};
    while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
    }
}

bool passing(const Answer &answer)
{
    return !answer.reached || answer.http == 429 || answer.http >= 500;
}

Answer with_resends(const std::function<Answer()> &attempt, int &tries)
{
    unsigned waited = 0;
    unsigned pause = 0;
    for (tries = 1;; ++tries) {
        const Answer answer = attempt();
        if (answer.ok || !passing(answer) || tries >= send_tries)
            return answer;
        pause = next_pause(pause);
        const unsigned wait = pause_after(answer, pause);
        if (waited + wait > send_waits)
            return answer;
        pause_for(wait);
        waited += wait;
    }
}

Answer send_message(const std::string &token, const std::string &chat, const std::string &text, int &tries)
{
    std::vector<std::pair<std::string, std::string>> fields = {{"chat_id", chat}, {"text", text}, {"parse_mode", "Markdown"}};
    return with_resends(
        [&]() {
            Answer answer = api_call(token, "sendMessage", fields, 30);
            if (answer.http == 400 && answer.description.find("can't parse entities") != std::string::npos &&
                fields.size() == 3) {
                fields.pop_back();  // from now on as it stands
                answer = api_call(token, "sendMessage", fields, 30);
            }
            return answer;
        },
        tries);
}

std::string tries_said(int tries)
{
    return tries > 1 ? " (" + std::to_string(tries) + " tries)" : "";
}

std::string trouble(const Answer &answer, const std::string &method)
{
    if (!answer.reached)
        return "cannot reach the Bot API: " + answer.problem;
    if (answer.http == 409)
        return method + ": another program takes this bot's updates, or a webhook is set (HTTP 409" +
               (answer.description.empty() ? std::string(")") : "): " + answer.description);
    if (answer.http == 429)
        return method + ": rate limited by the Bot API";
    if (answer.http >= 500)
        return method + ": the Bot API failed: HTTP " + std::to_string(answer.http);
    if (!answer.problem.empty())
        return method + ": " + answer.problem + " (HTTP " + std::to_string(answer.http) + ")";
    if (!answer.ok)
        return method + ": the Bot API refused: HTTP " + std::to_string(answer.http) +
               (answer.description.empty() ? "" : ": " + answer.description);
    return "";
}

unsigned next_pause(unsigned pause)
{
    return pause == 0 ? 1 : pause * 2 > longest_pause ? longest_pause : pause * 2;
}

unsigned pause_after(const Answer &answer, unsigned pause)
{
    constexpr long longest_retry_after = 86400;  // seconds: a day, whatever the API asks
    if (answer.http != 429 || answer.retry_after <= 0)
        return pause;
    return static_cast<unsigned>(answer.retry_after < longest_retry_after ? answer.retry_after : longest_retry_after);
}

std::string commands_json(const std::vector<std::pair<std::string, std::string>> &commands)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[command, description] : commands)
        list.push_back({{"command", command}, {"description", description}});
    return list.dump();
}

std::string bot_username(const std::string &result)
{
    const nlohmann::json json = nlohmann::json::parse(result, nullptr, false);
    if (!json.is_object())
        return "";
    const auto name = json.find("username");
    return name != json.end() && name->is_string() ? name->get<std::string>() : "";
}

bool parse_updates(const std::string &result, std::vector<Update> &updates)
{
    const nlohmann::json json = nlohmann::json::parse(result, nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return false;
    for (const nlohmann::json &item : json) {
        if (!item.is_object())
            continue;
        const auto id = item.find("update_id");
        if (id == item.end() || !id->is_number_integer())
            continue;
        Update update;
        update.update_id = id->get<int64_t>();
        const auto message = item.find("message");
        if (message != item.end() && message->is_object()) {
            const auto chat = message->find("chat");
            if (chat != message->end() && chat->is_object()) {
                const auto chat_id = chat->find("id");
                if (chat_id != chat->end() && chat_id->is_number_integer()) {
                    update.message = true;
                    update.chat_id = chat_id->get<int64_t>();
                    const auto type = chat->find("type");
                    update.private_chat = type != chat->end() && type->is_string() && *type == "private";
                    for (const char *name : {"title", "first_name", "username"}) {
                        const auto field = chat->find(name);
                        if (field != chat->end() && field->is_string()) {
                            update.chat_title = field->get<std::string>();
                            break;
                        }
                    }
                }
            }
            const auto date = message->find("date");
            if (date != message->end() && date->is_number_integer())
                update.date = date->get<int64_t>();
            const auto text = message->find("text");
            if (text != message->end() && text->is_string())
                update.text = text->get<std::string>();
        }
        const auto press = item.find("callback_query");
        if (press != item.end() && press->is_object()) {
            const auto id = press->find("id");
            if (id != press->end() && id->is_string()) {
                update.press = true;
                update.press_id = id->get<std::string>();
                if (const auto data = press->find("data"); data != press->end() && data->is_string())
                    update.data = data->get<std::string>();
                if (const auto from = press->find("from"); from != press->end() && from->is_object())
                    for (const char *name : {"first_name", "username"}) {
                        const auto field = from->find(name);
                        if (field != from->end() && field->is_string() && !field->get<std::string>().empty()) {
                            update.presser = field->get<std::string>();
                            break;
                        }
                    }
                const auto pressed = press->find("message");
                if (pressed != press->end() && pressed->is_object()) {
                    const auto message_id = pressed->find("message_id");
                    const auto chat = pressed->find("chat");
                    if (message_id != pressed->end() && message_id->is_number_integer() && chat != pressed->end() &&
                        chat->is_object()) {
                        const auto chat_id = chat->find("id");
                        if (chat_id != chat->end() && chat_id->is_number_integer()) {
                            update.press_message = true;
                            update.message_id = message_id->get<int64_t>();
                            update.chat_id = chat_id->get<int64_t>();
                        }
                    }
                }
            }
        }
        updates.push_back(update);
    }
    return true;
}
