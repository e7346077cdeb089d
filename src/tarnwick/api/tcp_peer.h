#pragma once
// How the API servers learn that a client is gone, or takes nothing, from the TCP connections they
// accept (plain, or under TLS): what they set on the socket and what they read back from it.
//
//   probe_while_quiet(fd, UNACKNOWLEDGED_LIMIT);   // a connection that may write nothing
//   bound_unsent(fd, 16 * 1024);                   // what is written next must not wait long
//   std::optional<std::uint64_t> n = bytes_taken(fd);
//   std::optional<std::uint64_t> w = bytes_waiting(fd);
//   std::optional<std::chrono::milliseconds> a = since_last_ack(fd);
//
// Each takes the socket's descriptor (native_handle()).
//
// - The unacknowledged limit: a connection of which data waits for the client (the kernel holds
//   bytes the client has not acknowledged) while the client's count of acknowledged bytes stands
//   still for the limit is ended by its server, which reads both counts now and then
//   (api::ConnectionBudget::close_stalled). That cuts a client whose network has gone for good
//   once something is written to it, however much the send buffer holds, and a client that reads
//   nothing while what is sent to it waits on its shut receive window; a client whose count
//   moves, however slowly, is never cut. The count moves as the client's reading makes room in its
//   receive buffer, which its system announces a piece at a time (with Linux's default buffer,
//   about the buffer's size): a reader too slow to make that room within the limit cannot be told
//   from one that reads nothing.
// - The kernel's own user time-out (TCP_USER_TIMEOUT) is left unset: it cannot draw that line. A
//   client that reopens its window a little at a time (less than a segment) is sent data as window
//   probes, and the kernel's clock of those probes is not restarted by their acknowledgements: it
//   cut such readers at the limit while their acknowledged count rose all the time (a reader of
//   1.5 KB/s at a limit of 15 s: at 15.3 s). Without it a departed client's unacknowledged data
//   would be retried for a quarter of an hour or more: the reading of the counts ends it instead.
// - A connection that may write nothing for long (a stream on a quiet topic) is probed: the first
//   probe after half the limit without traffic, then KEEPALIVE_PROBES probes over the other half
//   (whole seconds, at least one each); the kernel ends it when they all go unanswered, so a
//   client that has gone without a word is found at about the limit. A client that answers is
//   never cut. The kernel probes only a connection that carries nothing: one with data waiting is
//   the case above.
// - bound_unsent: the socket takes more written bytes only while fewer than `bytes` of those it
//   holds are still unsent (TCP_NOTSENT_LOWAT; what is sent and not yet acknowledged does not
//   count). Without it the kernel may take in megabytes ahead of a slow client, and whatever is
//   written next (an answer to a PING) waits behind all of them.
// - bytes_taken: how many bytes the client has acknowledged on the connection so far, for time
//   limits that cut a client that takes nothing, never one that takes bytes slowly. Nothing when
//   the socket is closed or the kernel does not count them.
// - bytes_waiting: how many bytes written to the socket the client has not acknowledged yet, sent
//   or still queued: none means the client owes nothing, however long it takes to read.
// - since_last_ack: how long ago the client's system last acknowledged anything (a segment that
//   took bytes, or one that only carried its own bytes or a window update), to the kernel's tick:
//   when all is taken, the moment the last bytes were taken or later.
// - Failures to set an option are ignored: the connection goes on without it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick::api {

// What a client may leave waiting for it, untaken, for how long: and so how long a quiet client
// that has gone without a word keeps its connection.
inline constexpr std::chrono::milliseconds UNACKNOWLEDGED_LIMIT{60'000};
// Unanswered keepalive probes that find a quiet client gone.
inline constexpr int KEEPALIVE_PROBES = 3;

void probe_while_quiet(int fd, std::chrono::milliseconds limit);
void bound_unsent(int fd, std::uint32_t bytes);
std::optional<std::uint64_t> bytes_taken(int fd);
// Bytes the kernel still holds for the peer; nothing when the socket is closed or it does not say.
std::optional<std::uint64_t> bytes_waiting(int fd);
// Nothing when the socket is closed or the kernel does not say.
std::optional<std::chrono::milliseconds> since_last_ack(int fd);

}  // namespace tarnwick::api
