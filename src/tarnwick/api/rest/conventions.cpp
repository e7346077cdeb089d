/*
 * Builds the replies and errors that REST endpoints share and turns a path's device id into a
 * registry record. Errors start in Context::bail, which alone decides whether they carry the
 * cross-origin header, and become replies in render_error, where the request id joins both body
 * and headers. Request ids come from a per-thread pool of random bytes that is refilled when used
 * up or after a fork. Query strings are split here into decoded pairs.
 */
#include "tarnwick/api/rest/conventions.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "icd/rest.h"
#include "tarnwick/api/rest/path.h"
#include "tarnwick/state/devices.h"

namespace tarnwick::api::rest {
namespace {

constexpr std::string_view ALLOW_HEADERS =
    "Accept-Encoding, Connection, Host, Origin, Referer, Sec-Fetch-Dest, Sec-Fetch-Mode, "
    "Sec-Fetch-Site, User-Agent, Content-Type";

Headers preflight_set(std::string_view methods) {
  // The age is in seconds: 86400 lets a browser reuse the answer for up to a day.
  return {{std::string(ALLOW_ORIGIN), "*"},
          {"Access-Control-Allow-Methods", std::string(methods)},
          {"Access-Control-Allow-Headers", std::string(ALLOW_HEADERS)},
          {"Access-Control-Max-Age", "86400"}};
}

// Bumped in the child of a fork: random bytes drawn before it must not be handed out twice.
std::atomic<std::uint64_t> REQUEST_ID_FORKS{0};

// The generator's bytes are drawn for many ids at once: each draw costs a lock, a fork check and
// the generator's set-up, far more than its bytes. Kept per thread, so no lock of our own.
class RequestIdBytes {
 public:
  // The static registers the fork handler once per process, on the first id asked for. A full pool
  // serves 64 ids of 16 bytes before the next draw.
  std::array<unsigned char, 16> next() {
    static const bool registered =
        ::pthread_atfork(nullptr, nullptr, [] { REQUEST_ID_FORKS.fetch_add(1); }) == 0;
    (void)registered;
    // Relaxed order is enough: the handler runs in the child's only thread, which therefore sees
    // its own increment.
    const std::uint64_t forks = REQUEST_ID_FORKS.load(std::memory_order_relaxed);
    if (used_ == pool_.size() || forks != forks_) {
      // On failure used_ and forks_ stay as they were, so the next call draws again instead of
      // handing out stale bytes.
      if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
        throw std::runtime_error("no random bytes for an id");
      }
      used_ = 0;
      forks_ = forks;
    }
    std::array<unsigned char, 16> b;
    std::memcpy(b.data(), pool_.data() + used_, b.size());
    used_ += b.size();
    return b;
  }

 private:
  std::array<unsigned char, 16 * 64> pool_{};
  // Starts at the end, so the first call finds the pool used up and fills it.
  std::size_t used_ = pool_.size();
  std::uint64_t forks_ = 0;
};

}  // namespace

HandlerError Context::bail(std::string message) const {
  HandlerError e{400, std::move(message), {}};
  if (decors) e.extra_headers.push_back({std::string(ALLOW_ORIGIN), "*"});
  return e;
}

Reply Context::maybe_decors_resp(std::string json) const {
  Reply r{200, {{"content-type", "application/json"}}, std::move(json)};
  if (decors) r.headers.push_back({std::string(ALLOW_ORIGIN), "*"});
  return r;
}

Headers Context::maybe_decors_get_options() const {
  // With an empty set a browser finds no permission and withholds the cross-origin request.
  return decors ? preflight_set("GET, OPTIONS") : Headers{};
}

Headers Context::maybe_decors_post_options() const {
  return decors ? preflight_set("POST, OPTIONS") : Headers{};
}

std::string new_request_id() {
  thread_local RequestIdBytes id_bytes;
  std::array<unsigned char, 16> b = id_bytes.next();
  // The high half of byte 6 is the version, that of byte 8 begins with the variant bits 10: 0xAB
  // becomes 0x4B here, 0xFF becomes 0xBF below. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes fill the
    // 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 0xF]);
  }
  return out;
}

std::string error_body(std::string_view request_id, std::string_view message) {
  std::string out = "{\n  \"request_id\": ";
  tarnwick_api_icd::rest::append_json_string(out, request_id);
  out += ",\n  \"message\": ";
  tarnwick_api_icd::rest::append_json_string(out, message);
  out += "\n}";
  return out;
}

Reply render_error(const HandlerError& e, std::string_view request_id) {
  Reply r{e.status, e.extra_headers, error_body(request_id, e.message)};
  r.headers.push_back({"content-type", "application/json"});
  add_request_id(r, request_id);
  return r;
}

void add_request_id(Reply& reply, std::string_view request_id) {
  reply.headers.push_back({std::string(REQUEST_ID_HEADER), std::string(request_id)});
}

std::optional<std::uint64_t> parse_devid(std::string_view devid) {
  return tarnwick_api_icd::rest::parse_hex64(devid);
}

std::expected<std::pair<state::state_types::Serial64, state::state_types::DeviceState>,
              HandlerError>
check_device(const Context& ctx, std::string_view devid, std::string_view unknown_message) {
  const std::optional<std::uint64_t> serial = parse_devid(devid);
  if (!serial) return std::unexpected(ctx.bail("Bad device ID"));
  const auto key = state::state_types::Serial64::from_u64(*serial);
  // Two layers: an empty outer one means the read failed, an empty inner one that no such device
  // is held.
  auto device = ctx.devices->try_get_device(key);
  if (!device) {
    HandlerError e = ctx.bail("Unable to read the device from storage");
    // Taken from bail and then raised from 400, so the error keeps its cross-origin header.
    e.status = 500;
    return std::unexpected(std::move(e));
  }
  if (!*device) return std::unexpected(ctx.bail(std::string(unknown_message)));
  return std::pair{key, std::move(**device)};
}

Reply preflight(Headers set) { return Reply{204, std::move(set), {}}; }

// Splitting comes before decoding, so an escaped separator stays data: "a=1&&b=x%26y&c" gives (a,
// 1), (b, x&y) and (c, empty). Repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> read_query_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates: "a=b=c" has the value "b=c".
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    out.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return out;
}

HandlerError query_error(std::string_view what) {
  return HandlerError{400, "unable to parse query string: " + std::string(what), {}};
}

}  // namespace tarnwick::api::rest
