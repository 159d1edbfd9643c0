// The chat set up at a terminal (thermel-bot --setup), and the edit of thermel.ini it makes.
#include "bot-setup.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "bot-api.h"
#include "poll-state.h"
#include "sensor-loop.h"

// Walks a person at a terminal from a bot token to a tested chat. The token is checked with getMe,
// then getUpdates is polled until a recent message arrives whose chat the user confirms. Only then
// is thermel.ini read, edited in memory by set_ini_value and replaced by write_config, so ending
// earlier leaves it untouched. A test message follows the write, and run_setup returns 0 only when
// that went out. The helpers at the top compare and trim text for both the ini edit and the
// answers typed.
static std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

static std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Returns text with one line changed or added and every other line as it was. A key found in the
// section has its whole line replaced; otherwise the line goes behind the section's last line that
// is not blank; without the section, both are added at the end. Section and key compare without
// regard to case.
std::string set_ini_value(const std::string &text, const std::string &section, const std::string &key,
                          const std::string &value)
{
    // The lines with their ends, so that CRLF files stay CRLF.
    std::vector<std::string> lines;
    // Each piece keeps its newline, so joining the pieces gives the text back: "a\nb" is split
    // into "a\n" and "b".
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // One CRLF anywhere in the text decides the ending of the lines added here.
    const std::string crlf = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string line = key + " = " + value + crlf;

    bool inside = false;
    int last_line = -1, header = -1;  // of the section: its last line that is not blank
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string content = trimmed(lines[n].substr(0, lines[n].find('\n')));
        // Trimming has removed a carriage return, so the closing bracket is found in CRLF files
        // too. Whatever passes this test has at least two characters, as one cannot be both
        // brackets, so size() - 2 cannot wrap around.
        if (!content.empty() && content.front() == '[' && content.back() == ']') {
            inside = lower(trimmed(content.substr(1, content.size() - 2))) == lower(section);
            if (inside && header < 0)
                header = static_cast<int>(n);
            continue;
        }
        if (!inside || content.empty())
            continue;
        // Comments count as part of the section and blank lines do not. With "[BOT]", "token = a",
        // a blank line and "[EXPORT]", last_line is 1, and a new chat_id lands at index 2, before
        // the blank line.
        last_line = static_cast<int>(n);
        // A key that is commented out is not the key: it stays as it is, and the search goes on.
        if (content[0] == ';' || content[0] == '#')
            continue;
        const size_t equals = content.find('=');
        if (equals != std::string::npos && lower(trimmed(content.substr(0, equals))) == lower(key)) {
            lines[n] = line;
            std::string joined;
            for (const std::string &l : lines)
                joined += l;
            return joined;
        }
    }
    std::string joined;
    if (header < 0) {
        for (const std::string &l : lines)
            joined += l;
        // Without a newline at the end of the text, the new section's header would be glued to the
        // last line.
        if (!joined.empty() && joined.back() != '\n')
            joined += crlf;
        return joined + (joined.empty() ? "" : crlf) + "[" + section + "]" + crlf + line;
    }
    // A section with nothing in it has no last_line, so the new line goes right below its header.
    const size_t after = static_cast<size_t>(last_line >= 0 ? last_line : header);
    if (lines[after].empty() || lines[after].back() != '\n')
        lines[after] += crlf;
    lines.insert(lines.begin() + static_cast<long>(after) + 1, line);
    for (const std::string &l : lines)
        joined += l;
    return joined;
}

// One line from the terminal; false at its end. With hidden, what is typed is not shown.
static bool ask(const std::string &question, std::string &answer, bool hidden = false)
{
    std::cout << question << std::flush;
    termios before{};
    // Echo is switched off only at a real terminal whose settings could be saved. Piped input has
    // no echo, and its line is read the same way.
    const bool terminal = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, answer));
    // The settings are restored whether or not a line came. The newline is printed because the
    // user's own Enter was not shown either.
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &before);
        std::cout << "\n";
    }
    answer = trimmed(answer);
    return got;
}

static bool yes(const std::string &question)
{
    std::string answer;
    // Only a clear yes counts. An empty line and the end of input are both a no, and run_setup
    // tells them apart by looking at std::cin.
    return ask(question, answer) && (lower(answer) == "y" || lower(answer) == "yes" || lower(answer) == "j");
}

// Writes text in place of the file at path, through links, keeping its owner and mode: a
// temporary file beside the real one, then a rename.
static bool write_config(const std::string &path, const std::string &text)
{
    char real[PATH_MAX];
    // The rename must replace the file a link points to; done on path itself, it would put a plain
    // file in the link's place.
    if (realpath(path.c_str(), real) == nullptr) {
        std::cerr << "thermel-bot: " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    struct stat info {};
    stat(real, &info);
    // In the same directory the rename stays within one file system and swaps the file in one
    // step, so a reader finds either the old text or the new one.
    const std::string temporary = std::string(real) + ".setup";
    // Created readable by its owner only, because the text can hold the token; the real file's
    // mode follows once the text is written.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   fchmod(fd, info.st_mode & 07777) == 0;
    // Handing a file to another owner takes root's rights, so for other users this step is left
    // out.
    if (written && geteuid() == 0)
        written = fchown(fd, info.st_uid, info.st_gid) == 0;
    // The data is flushed before the rename, so that a crash cannot leave the final name on a file
    // whose contents never reached the disk.
    written = fd >= 0 && fsync(fd) == 0 && written;
    // Kept here because close may change errno. The message below uses it when the writing failed,
    // and the current errno when only the rename did.
    const int error = errno;
    if (fd >= 0)
        close(fd);
    if (!written || std::rename(temporary.c_str(), real) != 0) {
        std::cerr << "thermel-bot: cannot write " << real << ": " << std::strerror(written ? errno : error) << "\n";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

int run_setup()
{
    const std::string config_path = program_dir + "/thermel.ini";
    std::cout << "Sets up the chat that gets thermel's messages, in " << config_path << ".\n";

    std::string token = pToken != nullptr ? pToken : "";
    // Remembered because token is filled in below: only a token typed here is written to the file
    // later.
    const bool new_token = token.empty();
    if (new_token) {
        if (!ask("The bot's token, from @BotFather: ", token, true) || token.empty())
            return 1;
    } else {
        std::cout << "The bot's token is the one in thermel.ini.\n";
    }
    // A token is digits, a colon and letters; anything else could change the address it goes to.
    const bool token_like = std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == ':' || c == '_' || c == '-';
    });
    if (!token_like) {
        std::cerr << "thermel-bot: that is no bot token\n";
        return 1;
    }

    // Asked before the wait, so a token that does not work ends the setup at once; the reply also
    // holds the bot's name, which the user needs for the next step.
    const Answer me = api_call(token, "getMe", {}, 30);
    if (!me.ok) {
        std::cerr << "thermel-bot: the token does not work: "
                  << (me.reached ? "HTTP " + std::to_string(me.http) + (me.description.empty() ? "" : ": " + me.description)
                                 : me.problem)
                  << "\n";
        return 1;
    }
    const std::string name = bot_username(me.result);
    std::cout << "The bot is @" << name << ".\n"
              << "Send any message to @" << name << " from the chat that is to get thermel's messages: your\n"
              << "own chat with the bot, or a group it is a member of. Waiting for it (Ctrl-C ends)...\n";

    const time_t started = std::time(nullptr);
    int64_t offset = 0;
    for (;;) {
        // The server holds the request for up to 30 s when there is nothing new. The call's own
        // limit of 45 s is longer, so a quiet spell ends with an empty answer and not with a
        // timeout.
        std::vector<std::pair<std::string, std::string>> fields = {{"timeout", "30"}, {"allowed_updates", "[\"message\"]"}};
        if (offset != 0)
            fields.emplace_back("offset", std::to_string(offset));
        const Answer answer = api_call(token, "getUpdates", fields, 45);
        if (answer.http == 409) {
            std::cerr << "thermel-bot: another program takes this bot's updates (thermel-bot.service? stop it while "
                         "setting up), or a webhook is set\n";
            return 1;
        }
        std::vector<Update> updates;
        if (!answer.ok || !parse_updates(answer.result, updates)) {
            std::cerr << "thermel-bot: no updates: "
                      << (answer.reached ? "HTTP " + std::to_string(answer.http) : answer.problem) << "; trying again\n";
            // Keeps an error that comes back at once from turning into a busy loop.
            sleep(2);
            continue;
        }
        // The offset moves on before an update is judged, so skipped and refused ones are not
        // fetched again: after update 41 the next call asks from 42. The 10 s of leeway allow for
        // clocks that differ: with a start at 1000, a message dated 995 counts and one dated 989
        // does not.
        for (const Update &update : updates) {
            offset = update.update_id + 1;
            // Only a message sent now: one that waited since before could be anyone's.
            if (!update.message || update.date + 10 < started)
                continue;
            std::cout << "A message from \"" << update.chat_title << "\", chat id " << update.chat_id << ": \""
                      << update.text << "\"\n";
            if (!yes("Is that the chat to use? [y/N] ")) {
                if (!std::cin)
                    return 1;  // the terminal has nothing more to say
                std::cout << "Waiting for another message...\n";
                continue;
            }
            // Marks the updates read, so that the service does not answer them later.
            api_call(token, "getUpdates", {{"offset", std::to_string(offset)}, {"timeout", "0"}}, 30);

            const std::string chat = std::to_string(update.chat_id);
            std::string key = "chat_id";
            // A question is needed only when another chat is already entered. With no chat_id, or
            // with this same chat, the value simply goes to chat_id.
            if (pChat_id != nullptr && *pChat_id != '\0' && chat != pChat_id) {
                std::string choice;
                ask(std::string("thermel.ini has chat_id = ") + pChat_id +
                        ". Write this chat as chat_id2 (2), or in place of chat_id (1)? [2/1] ",
                    choice);
                // Only "1" replaces the existing chat; an empty answer or any other goes to
                // chat_id2, so chat_id is not lost by accident.
                key = choice == "1" ? "chat_id" : "chat_id2";
            }
            // Read again, as it stands now: the edit keeps every other line of it, so a file
            // that cannot be read whole must not be written back.
            std::ifstream file(config_path);
            std::string changed(std::istreambuf_iterator<char>(file), {});
            if (!file.is_open() || file.bad()) {
                std::cerr << "thermel-bot: cannot read " << config_path << ": " << std::strerror(errno) << "\n";
                return 1;
            }
            if (new_token)
                changed = set_ini_value(changed, "BOT", "token", token);
            // Builds on the text that may already have the token, so both values reach the file in
            // one write. In a file without [BOT], the first edit adds the section and this one
            // puts its line below the token.
            changed = set_ini_value(changed, "BOT", key, chat);
            if (!write_config(config_path, changed))
                return 1;
            std::cout << "Written to " << config_path << ": " << (new_token ? "token, " : "") << key << " = " << chat
                      << "\n";

            // The test message goes the way of every message of thermel's.
            std::cout << "Sending a test message through " << chatpush << "...\n";
            // pToken and pChat_id are plain pointers into token and chat_text, so both strings
            // must outlive the bot_chat call. pChat_id2 is cleared so that the test concerns the
            // new chat alone.
            const std::string chat_text = chat;
            pToken = token.c_str();
            pChat_id = chat_text.c_str();
            pChat_id2 = nullptr;
            // The outcome is read from the failure counter: the same number after bot_chat means
            // the message went out. On a failure thermel.ini keeps the new values, because it was
            // written before the test.
            const uint64_t failures = counts.notification_failures;
            bot_chat("THERMEL", " Test: dieser Chat bekommt thermels Nachrichten");
            if (counts.notification_failures != failures) {
                std::cout << "The script could not send it; what it said above tells why.\n";
                return 1;
            }
            std::cout << "Sent. Restart thermel to use the chat: sudo systemctl restart thermel\n";
            return 0;
        }
    }
}
