#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

// Splits a command line into words: white space separates words, double quotes
// group white space into a word and are removed. Nothing else is interpreted (no
// shell, no variables, no escapes). Throws std::invalid_argument for an
// unterminated quote or a line without a program.
std::vector<std::string> SplitCommandLine(const std::string &CommandLine);

// A program that may not run: outside the alert program folder or not executable.
class EProgramRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The real path of the program of CommandLine, which must be an executable regular
// file inside ProgramDir once every symbolic link is resolved. A bare name means the
// file of that name in ProgramDir; any other path must be absolute. Throws
// EProgramRefused ("Program /bin/sh is not in /etc/vantor/alerts") otherwise, and
// std::invalid_argument for a command line without a program.
std::string AllowedProgram(const std::string &CommandLine, const std::string &ProgramDir);

// Starts the program of CommandLine, checked by AllowedProgram, with the agent's
// environment and working directory, standard input from /dev/null, no other
// descriptor than standard output and error inherited, and without any capability
// of the agent: no ambient, permitted or effective capabilities and, where the agent
// may change it, an empty bounding set. Never waits for it: a detached reaper
// collects its exit status so that no zombie is left. Returns the child's pid;
// throws EProgramRefused, or std::system_error (message: the system's error text)
// when it cannot start. ExtraEnvironment ("NAME=value") is added to the agent's.
pid_t StartProcess(const std::string &CommandLine, const std::string &ProgramDir,
                   const std::vector<std::string> &ExtraEnvironment = {});
