/*
 * Lists the addresses of this machine's network interfaces and watches them for a change.
 * query_local_ips walks the system's list and passes the result through without_link_local.
 * get_local_ips turns a failed query into a loopback answer, while wait_ip_change asks its source
 * directly, so that it can tell a failure from a real change. The watch compares sets: the order
 * and the duplicates of a poll's answer do not count.
 */
#include "tarnwick/local_ips.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "tarnwick/trace_target.h"
#include "trace/trace.h"

namespace tarnwick {
namespace {

bool is_link_local(const IpAddress& address) {
  // to_v6 throws on an IPv4 address, so the family is checked first.
  if (!address.is_v6()) return false;
  const auto bytes = address.to_v6().to_bytes();
  // The range is given by the first ten bits, so the mask keeps only the top two of the second
  // byte: febf gives 0xBF & 0xC0 = 0x80 and matches, fec0 gives 0xC0 and does not.
  return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

}  // namespace

std::vector<IpAddress> without_link_local(std::span<const IpAddress> addresses) {
  std::vector<IpAddress> kept;
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(kept),
               [](const IpAddress& a) { return !is_link_local(a); });
  return kept;
}

std::expected<std::vector<IpAddress>, std::error_code> query_local_ips() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // Frees the list on every way out, an exception from the vector included.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  std::vector<IpAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may be listed without an address; its family can't be read then.
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the bytes in network order, so they are copied without a swap.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  return without_link_local(addresses);
}

std::vector<IpAddress> get_local_ips() {
  auto addresses = query_local_ips();
  if (addresses) return std::move(*addresses);
  std::cout << "Error getting network interfaces!" << std::endl;
  return {boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::address_v6::loopback()};
}

boost::asio::awaitable<IpSet> wait_ip_change(IpSet known,
                                             std::chrono::steady_clock::duration period,
                                             IpSource source) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The first tick is already due, so the first wait ends at once and the first poll does not wait
  // for a period.
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(tick);
    // A cancelled wait throws operation_aborted, which leaves the loop and reaches whoever awaits
    // the watch.
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (auto addresses = source()) {
      IpSet current(addresses->begin(), addresses->end());
      if (current != known) co_return current;
    } else {
      TRACE_WARN("Error getting network interfaces, keeping the known addresses",
                 ("error", addresses.error()));
    }
    // After a stall (a suspended machine) poll once at once instead of catching up tick by tick.
    tick = std::max(tick + period, std::chrono::steady_clock::now());
  }
}

}  // namespace tarnwick
