#pragma once
// What the command-line tools need of the console they run in.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The program's arguments as UTF-8, whatever the system's code page (argv[0] first).
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether the stream is an interactive terminal (a console window on Windows).
bool isTerminal(std::FILE* stream);

// Makes a console show the UTF-8 that the tools write.
void useUTF8Console();

// Shows prompt on the terminal and reads one line from it without echoing it, as UTF-8 and
// without its line break. Nothing when the program has no terminal.
std::optional<std::string> readSecretLine(const std::string& prompt);

}  // namespace platform
