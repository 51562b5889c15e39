// SPDX-License-Identifier: MIT
// A network and a name service of a test's own: the test process, and every
// process it starts afterwards, see only their own loopback and, when asked,
// their own hosts file. Nothing a test does there reaches the machine's
// network or its files, and no name query leaves the machine.
//
// Root makes the namespaces as it is. A normal user's test process makes
// them inside a user namespace of its own, in which it is root for its own
// user and group alone; the kernel allows that only while the process has
// one thread, so a test enters its namespaces before it starts any.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harness {

// Moves this test process into a network namespace of its own whose only
// interface is loopback, up, with 127.0.0.0/8 on it. Empty on success, else
// why it cannot be had (namespaces not allowed, say), for the test to skip
// with.
std::string enterOwnNetwork();

// Adds address (IPv4 or IPv6, with its prefix length) to loopback in the
// current network namespace. Empty on success, else what ip said.
std::string addLoopbackAddress(std::string_view address);
// enterOwnNetwork, with every port from 1024 up free for outgoing
// connections: room for floods of thousands of connections a second.
std::string enterFloodNetwork();

// Moves this test process into a mount namespace of its own in which
// /etc/hosts reads hostsText; the machine's file is left as it is. Empty on
// success, else why it cannot be had.
std::string useOwnHostsFile(std::string_view hostsText);

// Moves this test process into a mount namespace of its own and mounts there
// a tmpfs of the given size on a new directory, mountPoint: a disk that fills
// up, which nothing outside the test sees. Empty on success, else why it
// cannot be had.
std::string mountSmallDisk(std::size_t bytes, std::string& mountPoint);

// Unmounts the small disk at mountPoint and removes its directory, so that
// nothing of it is left on the machine. Empty on success, else why not.
std::string removeSmallDisk(const std::string& mountPoint);
// Sets a network setting of the current network namespace, name being its
// path under /proc/sys/net ("ipv4/tcp_wmem", say). Empty on success, else
// why it could not be set.
std::string setNetworkSetting(std::string_view name, std::string_view value);

// Gives the current network namespace's loopback the retransmission
// schedule of a WAN path: a timeout of at least 300 ms, so that TCP
// retransmits about 0.3, 0.9, 2.1, 4.5, 9.3, 18.9 and 38.1 s after the path
// went silent. Empty on success, else what ip said.
std::string giveLoopbackAWansRetransmissions();

// Runs nft on script (a ruleset in nft's own syntax) in the current network
// namespace. Empty on success, else what nft or the system said. nft and ip
// are taken from where Debian installs them, whatever the PATH.
std::string runNft(std::string_view script);

// Runs nft with command ("list set ip callback sources", say) in the current
// network namespace and gives what it printed in output. Empty on success,
// else what nft or the system said.
std::string queryNft(std::string_view command, std::string& output);

}  // namespace harness
