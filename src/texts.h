// SPDX-License-Identifier: MIT
// Every console text of Client, defined once: the lines it prints and the
// reports of its failures. The rest of the program names them; the tests keep
// their own copies of the literal texts, as the independent check.
#pragma once

#include <string_view>

// The usage, for a wrong argument count.
inline constexpr std::string_view usageLine = "Syntax: ./Client port server_host server_port";
inline constexpr std::string_view usageExampleLine = "Priklad: ./Client 1234 localhost 2727";

// The listener thread could not be started.
inline constexpr std::string_view threadFailureLine = "Neco je spatne s vlanky :(";

// Progress lines: each is followed by its value ("Cekam " by the wait and
// waitUnit).
inline constexpr std::string_view sendingPrefix = "Posilam: ";
inline constexpr std::string_view waitingPrefix = "Cekam ";
inline constexpr std::string_view waitUnit = "s";
inline constexpr std::string_view listeningPrefix = "Posloucham: ";
inline constexpr std::string_view receivedPrefix = "Precteno: ";

// Failure reports: each is followed by ": " and the reason.
inline constexpr std::string_view socketOpenFailure = "Chyba otevreni socketu";
inline constexpr std::string_view hostNotFound = "Hostitel nenalezen";
inline constexpr std::string_view connectFailure = "Chyba pripojeni";
inline constexpr std::string_view socketWriteFailure = "Nejde zapsat do socketu :(";
inline constexpr std::string_view socketCloseFailure = "Chyba zavreni socketu";
inline constexpr std::string_view portListenFailure = "Nejde poslouchat na portu :(";
inline constexpr std::string_view acceptFailure = "Chyba pri prijmu :(";
inline constexpr std::string_view readFailure = "Chyba pri cteni :(";
inline constexpr std::string_view standardOutputFailure = "Nejde zapsat na standardni vystup :(";
inline constexpr std::string_view nullDeviceFailure = "Nejde otevrit /dev/null";
inline constexpr std::string_view descriptorLimitFailure = "Nejde zvysit pocet deskriptoru";

// The summary of the drops past the first few of a second: readFailure,
// then these around their number ("ještě u N spojení", the same words for
// one connection and for many).
inline constexpr std::string_view dropSummaryBeforeCount = " jeste u ";
inline constexpr std::string_view dropSummaryAfterCount = " spojeni";
