// Starts outside programs: the notification script through the system shell, action programs by
// fork and exec.
#pragma once

#include <sys/types.h>

#include <string>

// Runs command with /bin/sh -c and waits for it. Returns the shell's wait status, or -1 with
// errno set when no shell could be started. A shell ended by SIGINT or SIGQUIT (Ctrl-C, Ctrl-\)
// ends this process with the same signal, as the user meant it for both.
int run_shell(const std::string &command);

// Starts path with argv (null-terminated) as a child and does not wait for it to end. Returns
// the child's pid once it runs the program; 0 with errno set to why the exec failed when it
// could not (the child wrote failure to standard error and ended with status 1); -1 with errno
// set when no child could be made.
pid_t start_program(const std::string &path, char *const argv[], const std::string &failure);
