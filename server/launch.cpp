// Starts outside programs: the notification script through the system shell, action programs by
// fork and exec.
#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char **environ;

int run_shell(const std::string &command)
{
    // Not system(): it ignores SIGINT and SIGQUIT while the shell runs, so an interrupt meant
    // for the server would be lost and the server would poll on.
    std::fflush(nullptr);  // keep our output ahead of the shell's
    char shell[] = "/bin/sh", flag[] = "-c";
    char *argv[] = {shell, flag, const_cast<char *>(command.c_str()), nullptr};
    pid_t child = 0;
    if (const int error = posix_spawn(&child, shell, nullptr, nullptr, argv, environ); error != 0) {
        errno = error;
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return status;
}

pid_t start_program(const std::string &path, char *const argv[], const std::string &failure)
{
    // The child tells through a pipe that closes on exec whether the program runs: an end of
    // file means it does, the errno of the failed exec (an int) that it does not.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Between fork and exec only async-signal-safe calls are sound, as the HID library runs
        // a thread of its own while the station is open.
        execvp(path.c_str(), argv);  // the path holds a "/", so no search path is used
        const int failed = errno;
        if (write(STDERR_FILENO, failure.data(), failure.size()) < 0 ||
            write(exec_pipe[1], &failed, sizeof failed) < 0) {
            // Nothing is left to report to.
        }
        _exit(1);  // without flushing the stdio buffers inherited from the server
    }
    const int error = errno;
    close(exec_pipe[1]);
    int failed = 0;
    ssize_t got = 0;
    if (child > 0) {
        // A write of fewer than PIPE_BUF bytes arrives whole.
        while ((got = read(exec_pipe[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
        }
    }
    close(exec_pipe[0]);
    if (child < 0) {
        errno = error;
        return -1;
    }
    if (got == sizeof failed) {
        errno = failed;
        return 0;
    }
    return child;
}
