#pragma once

#include <string>

// Keeps the run's arguments as main() was given them, first thing in main.
// Windows keeps nothing: the process's command line, as the host wrote it,
// is read instead (command_line_windows.cpp).  Linux hands a program its
// arguments as a list and keeps them in Windows's terms: an empty one left
// out, as the splitting rule skips "", and none at all once one holds a
// double quote, which that rule could never pass and which, dropped, would
// name another file, so that the run ends as invalid (command_line_linux.cpp).
void KeepArguments(int argc, char **argv);
// Argument 0 is the updater's own path; later ones are the run's; an
// absent argument is empty text.
std::string CommandArgument(int index);
// Argument index (1 on) as the system hands it over.
std::string RunArgument(int index);
// Arguments 1 to count into words[0] to words[count - 1], read at one go:
// a run reads them so, once.
void RunArguments(std::string *words, int count);
// The splitting rule itself, over any command-line text: word n (0 is the
// program name).
std::string CommandWord(const char *commandLine, int index);
// The same rule in one pass: words 1 to count into words[0] to
// words[count - 1], empty from where the text has run out.
void CommandWords(const char *commandLine, std::string *words, int count);
