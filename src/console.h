// SPDX-License-Identifier: MIT
// Standard output and standard error, shared by both threads. Every line of
// the program goes through here, so that no two lines ever mix.
//
// A line on standard output is written whole with nothing kept back, or its
// failure is reported on standard error, once for a run of failed lines; the
// next line is tried again, and the program goes on. A failed write to
// standard error has nowhere left to be reported: that report is lost and
// the program goes on, and a fatal failure still ends it with its status.
#pragma once

#include <string>
#include <string_view>

#include "received.h"

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no
// socket can take its place and receive the program's own lines. Returns
// false with errno set when /dev/null cannot be opened.
bool openMissingStandardStreams();

// The character set of what standard output shows: none on a pipe or a
// file; on a terminal, the one that the locale of the environment gives
// (LC_ALL, else LC_CTYPE, else LANG). A UTF-8 locale whose language is
// Chinese, Japanese or Korean (zh, ja, ko) gives eastAsianUtf8, another
// UTF-8 one utf8, and every other eightBit. For a UTF-8 terminal that
// locale becomes the calling thread's own, so that the widths of its
// characters are the terminal's; the other thread's stays.
CharacterSet standardOutputCharacterSet();

// How many columns the rows of the terminal on standard output hold now;
// defaultTerminalColumns when it cannot say.
int standardOutputColumns();

// The system's text for errnum, safe to call from either thread.
std::string systemErrorText(int errnum);

// A failure report as perror writes it: message, a colon, a blank, detail.
std::string failureLine(std::string_view message, std::string_view detail);

// Writes text and a line end to standard output as one whole line.
void printLine(std::string_view text);

// Writes prefix, text, ending and a line end to standard output as one
// whole line, without joining them into a copy first.
void printLine(std::string_view prefix, std::string_view text, std::string_view ending = {});

// Writes text and a line end to standard error as one whole line.
void printErrorLine(std::string_view text);

// Writes text as a line on standard error and ends the process with status
// within a second, whatever the console is doing: a stalled standard output
// or standard error delays neither. No line of the other thread follows, and
// no process-wide object is destroyed while that thread may still use it.
[[noreturn]] void printErrorLineAndExit(std::string_view text, int status);
