// SPDX-License-Identifier: MIT
// Client's peers played on loopback: one that sends a text, one that waits
// for the listener to close, a flood of silent connections, and what the
// system's table of sockets says the listener took in.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "basics.h"

namespace harness {

// Connects to 127.0.0.1:port (from sourceAddress when given), sends text and
// ends the stream normally. False when the connection or the send failed.
bool sendAsPeer(int port, std::string_view text, const char* sourceAddress = nullptr);

// Sends text and waits until the listener has closed the connection. A few
// senders doing this never hold more connections than a backlog of 5 keeps:
// past it the system may drop a connection whose connect already succeeded.
// The listener closes first, so the closed connection's TIME_WAIT entry stays
// on its one port and no source port is used up; only an empty text ends the
// stream first, since the listener waits for something to read.
bool sendAsPacedPeer(int port, std::string_view text, const char* sourceAddress = nullptr);

// Connections to 127.0.0.1:port in this process's network as the system's
// table of TCP sockets shows them, seen from the listener there. With its
// accept queue full, the system drops a connect or its last ACK: the peer
// retransmits a connect and the listener's side its answer, but a handshake
// answered with a SYN cookie keeps nothing there, and the peer, connected on
// its side, is never accepted. The table may change while it is read: only
// two reads in a row without a pending one show that none is left.
struct AcceptCensus {
  // In the accept queue, or with the handshake not finished.
  int pending = 0;
  // Taken in by the listener: open or closed by it since.
  int accepted = 0;
  // Connected on the peer's side with nothing on the listener's.
  int lost = 0;
};
AcceptCensus acceptCensus(int port);

// Connections that send nothing, opened to 127.0.0.1:port at a steady rate
// on a thread of their own from source addresses spread over 127.0.0.0/8,
// and held open until the flood is destroyed. Meant for a network of the
// test's own (see enterFloodNetwork), where ports and addresses are plenty.
class SilentFlood {
 public:
  // Begins at once; `duration` after it, no more are opened.
  SilentFlood(int port, int perSecond, milliseconds duration);
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;
  ~SilentFlood();

  // Waits until the flood has opened its last connection; empty then, else
  // why it stopped early.
  std::string waitUntilOpened();
  // How many connections it has begun so far.
  int opened() const { return opened_.load(); }
  // When the flood began.
  Clock::time_point start() const { return start_; }

 private:
  void run(int port, int perSecond, milliseconds duration);

  Clock::time_point start_;
  std::atomic<int> opened_ = 0;
  std::atomic<bool> stop_ = false;
  std::vector<int> fds_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace harness
