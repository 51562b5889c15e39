// Standard output and standard error, shared by both threads. Every line of
// the program goes through here, so that no two lines ever mix.
#pragma once

#include <string_view>

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no
// socket can take its place and receive the program's own lines. Returns
// false with errno set when /dev/null cannot be opened.
bool openMissingStandardStreams();

// True when standard output is a terminal, where a peer's control bytes must
// not arrive raw.
bool standardOutputIsTerminal();

// Writes text and a line end to standard output as one whole line, flushed.
void printLine(std::string_view text);

// Writes text and a line end to standard error as one whole line.
void printErrorLine(std::string_view text);

// Writes text as a line on standard error and ends the process with status,
// with standard output flushed. No line of the other thread follows, and no
// process-wide object is destroyed while that thread may still use it.
[[noreturn]] void printErrorLineAndExit(std::string_view text, int status);
