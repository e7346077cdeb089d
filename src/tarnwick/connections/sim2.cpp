/*
 * Puts the interface tester together: a compile-time schema table, a dispatch object with one
 * answer overload per endpoint, and the start of its server task. A request passes from the server
 * task through handle and dispatch to the overload for its endpoint tag. Simple answers are
 * computed in place, while text, number and record work goes to the handle_ functions declared in
 * the header. new_device wraps the host end that spawn_device returns in a client. There is no
 * publishing task, so the server task alone keeps the device's side of the link.
 */
#include "tarnwick/connections/sim2.h"

#include <cmath>

#include "velloc_rpc/server/dispatch.h"

namespace tarnwick::connections::sim2 {

namespace {

namespace it = tarnwick_sim_icd::interface_tester;
using velloc::i128;
using velloc::u128;
using velloc::Unit;
using velloc_rpc::header::VarKeyKind;
using velloc_rpc::server::DeviceSchemaTable;

// Two-byte keys are chosen here; the SimulatorApp argument and the sender's width in spawn_device
// follow from it.
constexpr DeviceSchemaTable TABLE =
    velloc_rpc::server::make_table<it::Types, it::Endpoints, it::TopicsIn, it::TopicsOut>(
        VarKeyKind::Key2);
static_assert(TABLE.endpoints.data() == it::Endpoints::ENTRIES.data());
static_assert(TABLE.types.size() == 24 && TABLE.endpoints.size() == 33 &&
              TABLE.topics_out.size() == 2);
// One byte is not enough for this device: its 33 request keys fold to 31 different bytes. At two
// bytes they all differ.
static_assert(velloc_rpc::server::distinct_request_folds(TABLE, VarKeyKind::Key1) == 31);
// If a new endpoint made two keys collide at two bytes, the build would stop here instead of
// requests reaching the wrong answer.
static_assert(velloc_rpc::server::request_keys_distinct(TABLE));

}  // namespace

namespace impls {

// The tester's dispatch object. Every answer depends on the request alone (or the serial), so
// nothing here changes after construction but the state of the stop signal.
template <std::size_t KeyWidth>
struct SimulatorApp {
  // Ties the template argument to the table, so SimulatorApp<2> stops compiling if the table's
  // width changes.
  static_assert(KeyWidth == velloc_rpc::header::key_width(TABLE.min_key_width));

  velloc_rpc::host_client::util::Stopper stop_cell;  // the device's own stop signal
  std::uint64_t serial = 0;

  template <velloc_rpc::server::WireTx Tx>
  rt::awaitable<std::expected<void, typename Tx::Error>> handle(
      velloc_rpc::server::Sender<Tx>& sender, const velloc_rpc::header::VarHeader& h,
      std::span<const std::uint8_t> body) {
    // Not a coroutine: the awaitable from dispatch is passed on, and h and body must outlive it.
    return velloc_rpc::server::dispatch(it::Endpoints{}, *this, sender, TABLE, h, body);
  }

  std::uint32_t answer(velloc_rpc::standard_icd::PingEndpoint, std::uint32_t v) const { return v; }
  std::uint64_t answer(tarnwick_fw_icd::GetUniqueIdEndpoint, Unit) const { return serial; }
  Unit answer(tarnwick_sim_icd::BootloaderResetEndpoint, Unit) const {
    // handle_bootloader takes a SimulatorApp<2>, the only width the assertion above lets through.
    handle_bootloader(*this);
    return {};
  }
  bool answer(it::InvertEndpoint, bool v) const { return !v; }
  // Conversions keep the bits and read them with the other signedness.
  std::int8_t answer(it::U8ToI8Endpoint, std::uint8_t v) const {
    // For example 200 becomes -56 and 127 stays 127.
    return static_cast<std::int8_t>(v);
  }
  std::int16_t answer(it::U16ToI16Endpoint, std::uint16_t v) const {
    // For example 65535 becomes -1.
    return static_cast<std::int16_t>(v);
  }
  std::int32_t answer(it::U32ToI32Endpoint, std::uint32_t v) const {
    return static_cast<std::int32_t>(v);
  }
  std::int64_t answer(it::U64ToI64Endpoint, std::uint64_t v) const {
    return static_cast<std::int64_t>(v);
  }
  i128 answer(it::U128ToI128Endpoint, u128 v) const { return static_cast<i128>(v); }
  std::uint8_t answer(it::I8ToU8Endpoint, std::int8_t v) const {
    // The reverse direction: -1 becomes 255 and -128 becomes 128, so a round trip through both
    // endpoints gives back the first value.
    return static_cast<std::uint8_t>(v);
  }
  std::uint16_t answer(it::I16ToU16Endpoint, std::int16_t v) const {
    return static_cast<std::uint16_t>(v);
  }
  std::uint32_t answer(it::I32ToU32Endpoint, std::int32_t v) const {
    return static_cast<std::uint32_t>(v);
  }
  std::uint64_t answer(it::I64ToU64Endpoint, std::int64_t v) const {
    return static_cast<std::uint64_t>(v);
  }
  u128 answer(it::I128ToU128Endpoint, i128 v) const { return static_cast<u128>(v); }
  // The float overload of std::sin is used, so the result is computed as an f32 and not rounded
  // down from a double. An infinite input gives NaN.
  float answer(it::SineF32Endpoint, float v) const { return std::sin(v); }
  // The f64 endpoint answers the cosine, as its clients expect.
  double answer(it::SineF64Endpoint, double v) const { return std::cos(v); }
  std::string answer(it::LowercaseEndpoint, std::string v) const {
    return handle_stringtolower(std::move(v));
  }
  // Absent and unparsable text give the same absent answer, so a client cannot tell them apart
  // from the reply.
  std::optional<double> answer(it::OptStrNumEndpoint, std::optional<std::string> v) const {
    return handle_optionstrnum(std::move(v));
  }
  // The echo endpoints return the decoded value untouched, so a difference seen by the client
  // comes from encoding or decoding, not from the handler.
  Unit answer(it::EchoUnitEndpoint, Unit v) const { return v; }
  it::MyUnitStruct answer(it::EchoUnitStructEndpoint, it::MyUnitStruct v) const { return v; }
  it::MyNtStruct answer(it::SineNtEndpoint, it::MyNtStruct v) const {
    // The reply is wrapped in the same newtype as the request; only the number inside changes.
    return it::MyNtStruct{std::sin(v.value)};
  }
  // The reply may be shorter than the request: {"1", "x", "2.5"} gives {1, 2.5}, so positions need
  // not match.
  std::vector<double> answer(it::SeqStrNumEndpoint, std::vector<std::string> v) const {
    return handle_seqstrnum(std::move(v));
  }
  std::tuple<double> answer(it::EchoOneTupEndpoint, std::tuple<double> v) const { return v; }
  std::tuple<bool, std::string> answer(it::EchoTwoTupEndpoint,
                                       std::tuple<bool, std::string> v) const {
    return v;
  }
  std::tuple<std::int8_t, std::uint16_t, std::int32_t> answer(
      it::EchoThreeTupEndpoint, std::tuple<std::int8_t, std::uint16_t, std::int32_t> v) const {
    return v;
  }
  it::OneTupStruct answer(it::EchoOneTupStructEndpoint, it::OneTupStruct v) const { return v; }
  it::TwoTupStruct answer(it::EchoTwoTupStructEndpoint, it::TwoTupStruct v) const { return v; }
  it::ThreeTupStruct answer(it::EchoThreeTupStructEndpoint, it::ThreeTupStruct v) const {
    return v;
  }
  // The keys are kept and only the values change type: {"a": 0.1} gives {"a": "0.1"}.
  std::unordered_map<std::string, std::string> answer(
      it::MapStrNumEndpoint, std::unordered_map<std::string, double> v) const {
    return handle_mapstrnum(std::move(v));
  }
  // The same bit-keeping conversion for each field on its own: a = 255 becomes -1 and b = 32768
  // becomes -32768.
  it::AlphaSigned answer(it::StructUToIEndpoint, it::AlphaUnsigned v) const {
    return it::AlphaSigned{static_cast<std::int8_t>(v.a), static_cast<std::int16_t>(v.b),
                           static_cast<std::int32_t>(v.c), static_cast<std::int64_t>(v.d),
                           static_cast<i128>(v.e)};
  }
  it::Delta answer(it::StructMathEndpoint, it::Beta v) const { return handle_structmath(v); }
  it::ExampleEnum answer(it::EchoEnumEndpoint, it::ExampleEnum v) const {
    return handle_enumecho(std::move(v));
  }
};

HostEnds spawn_device(std::uint64_t serial) {
  auto [host, device] = make_link();
  // The server's sender holds the only sending transport: the host sees the link closed as soon
  // as the server task ends.
  DeviceSender sender(std::move(device.tx), TABLE.min_key_width);
  // The app receives a copy of the stop signal, while the sender and the receiving end are moved,
  // so nothing but the server task owns them afterwards.
  spawn_server(std::move(sender), std::move(device.rx), SimulatorApp<2>{device.stop, serial});
  return std::move(host);
}

}  // namespace impls

// Defined after the template because it needs the complete type; the header only declares
// SimulatorApp in advance.
void handle_bootloader(const impls::SimulatorApp<2>& app) { app.stop_cell.stop(); }

velloc_rpc::host_client::HostClient new_device(std::uint64_t serial) {
  return connect(impls::spawn_device(serial));
}

}  // namespace tarnwick::connections::sim2
