// SPDX-License-Identifier: MIT
// How every part of Client reports a failed call: on standard error, as
// perror writes it, and then either goes on or ends the process.
#pragma once

#include <string_view>

// Reports message and the text of the current errno on standard error and
// goes on: for failures that belong to one peer, not to the process.
void report(std::string_view message);

// Closes a socket; a failure is reported and the caller goes on. errno is
// left as it was, so that a failure about to be reported is not masked.
void closeSocket(int fd);

// Closes a connection with a reset, dropping whatever of ours is still
// queued on it, so that the peer can get none of it afterwards. Failures
// and errno as for closeSocket.
void abortSocket(int fd);

// Reports message and the text of the current errno on standard error, then
// ends the process with status 1.
[[noreturn]] void error(std::string_view message);

// Reports message and detail (a resolver's text, say) on standard error, then
// ends the process with status 1.
[[noreturn]] void error(std::string_view message, std::string_view detail);
