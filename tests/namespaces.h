// A network and a name service of a test's own: the test process, and every
// process it starts afterwards, see only their own loopback and, when asked,
// their own hosts file. Nothing a test does there reaches the machine's
// network or its files, and no name query leaves the machine.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// Moves this test process into a network namespace of its own whose only
// interface is loopback, up, with 127.0.0.0/8 on it. Empty on success, else
// why it cannot be had (namespaces not allowed, say), for the test to skip
// with.
std::string enterOwnNetwork();

// Moves this test process into a mount namespace of its own in which
// /etc/hosts reads hostsText; the machine's file is left as it is. Empty on
// success, else why it cannot be had.
std::string useOwnHostsFile(std::string_view hostsText);

// Sets a network setting of the current network namespace, name being its
// path under /proc/sys/net ("ipv4/tcp_wmem", say). Empty on success, else
// why it could not be set.
std::string setNetworkSetting(std::string_view name, std::string_view value);

// Runs nft on script (a ruleset in nft's own syntax) in the current network
// namespace. Empty on success, else what nft or the system said.
std::string runNft(std::string_view script);

}  // namespace harness
