#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace tarnwick {

using IpAddress = boost::asio::ip::address;
using IpSet = std::unordered_set<IpAddress>;

// Where the addresses come from: the interface query, or a stand-in in tests.
using IpSource = std::function<std::expected<std::vector<IpAddress>, std::error_code>()>;

// Every IPv4 and IPv6 address of every interface, in the system's order, except IPv6 link-local
// ones (fe80::/10). Loopback addresses and duplicates stay.
std::expected<std::vector<IpAddress>, std::error_code> query_local_ips();

// The addresses that should go into the leaf certificates (query_local_ips without its error):
// when the interface query fails, prints "Error getting network interfaces!" on standard output
// and returns 127.0.0.1 and ::1.
std::vector<IpAddress> get_local_ips();

// Drops IPv6 link-local addresses and keeps the rest in order.
std::vector<IpAddress> without_link_local(std::span<const IpAddress> addresses);

// Polls `source` every `period`, the first time at once, and completes with the new set of
// addresses the first time it differs from `known`. A failed query counts as no change (it is
// traced at WARN): answering it with the loopback fallback would make both API servers
// restart with loopback-only certificates. Cancelling the awaiting operation (racing it against
// the stop signal) ends the watch.
boost::asio::awaitable<IpSet> wait_ip_change(IpSet known,
                                             std::chrono::steady_clock::duration period,
                                             IpSource source = query_local_ips);

}  // namespace tarnwick
