#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Splits a command line into words: white space separates words, double quotes
// group white space into a word and are removed. Nothing else is interpreted (no
// shell, no variables, no escapes). Throws std::invalid_argument for an
// unterminated quote or a line without a program.
std::vector<std::string> SplitCommandLine(const std::string &CommandLine);

// Starts the program of CommandLine (looked up on PATH) with the agent's environment
// and working directory, standard input from /dev/null and no other descriptor
// than standard output and error inherited. Never waits for it: a detached reaper
// collects its exit status so that no zombie is left. Returns the child's pid;
// throws std::system_error (message: the system's error text) when it cannot start.
pid_t StartProcess(const std::string &CommandLine);
