// The keys of the simulated devices' and the bridge's interfaces are what the hub's history, its
// clients and the devices agree on, computed from the message descriptions at compile time. A
// change to a description that moves one of them fails the build here rather than in a peer.

#include "icd/bridging.h"
#include "icd/interface_tester.h"
#include "icd/sim.h"
#include "velloc_rpc/header.h"

namespace tarnwick_sim_icd {
namespace {

using velloc_rpc::header::VarKey;
using velloc_rpc::header::VarKeyKind;
using velloc_schema::key::Key;

constexpr bool folds_to(const Key& key, VarKeyKind width, std::array<std::uint8_t, 4> want) {
  const VarKey k = VarKey(key).shrunk_to(width);
  for (std::size_t i = 0; i < k.bytes().size(); ++i) {
    if (k.bytes()[i] != want[i]) return false;
  }
  return true;
}

static_assert(BootloaderResetEndpoint::REQ_KEY == Key::from_u64(0x2421af4654f6a68aull));
static_assert(BootloaderResetEndpoint::REQ_KEY == BootloaderResetEndpoint::RESP_KEY);
static_assert(folds_to(BootloaderResetEndpoint::REQ_KEY, VarKeyKind::Key4,
                       {0x2c, 0xa2, 0xe9, 0x05}));
static_assert(folds_to(BootloaderResetEndpoint::REQ_KEY, VarKeyKind::Key2, {0x8e, 0xec}));
static_assert(folds_to(BootloaderResetEndpoint::REQ_KEY, VarKeyKind::Key1, {0x62}));

static_assert(TemperatureTopic::TOPIC_KEY == Key::from_u64(0x583a352440d70716ull));
static_assert(folds_to(TemperatureTopic::TOPIC_KEY, VarKeyKind::Key1, {0xf5}));

// The 2-byte folds of the schema request and of two tester endpoints; the tester tells the first
// two apart although their folds share the leading byte.
static_assert(folds_to(velloc_rpc::standard_icd::GetAllSchemasEndpoint::REQ_KEY, VarKeyKind::Key2,
                       {0xf1, 0xef}));
static_assert(folds_to(interface_tester::I8ToU8Endpoint::REQ_KEY, VarKeyKind::Key2, {0xf1, 0x2d}));
static_assert(folds_to(interface_tester::EchoOneTupEndpoint::REQ_KEY, VarKeyKind::Key2,
                       {0xfb, 0x08}));

// Equal request and response types share one key.
static_assert(interface_tester::EchoEnumEndpoint::REQ_KEY ==
              interface_tester::EchoEnumEndpoint::RESP_KEY);
static_assert(interface_tester::SineNtEndpoint::REQ_KEY !=
              interface_tester::EchoOneTupStructEndpoint::REQ_KEY);

}  // namespace
}  // namespace tarnwick_sim_icd

namespace tarnwick_fw_icd::bridging {
namespace {

using velloc_schema::key::Key;

// The bridge interface's keys, which bridge firmware computes from the same descriptions.
static_assert(BridgeTableTopic::TOPIC_KEY == Key::from_u64(0xd57c5e7ef3dcc763ull));
static_assert(BridgeToHostTopic::TOPIC_KEY == Key::from_u64(0xc6876190c1eebac2ull));
static_assert(HostToBridgeEndpoint::REQ_KEY == Key::from_u64(0x4f8282d27426a9c2ull));
static_assert(HostToBridgeEndpoint::RESP_KEY == Key::from_u64(0x05163c4ac4553a0aull));

}  // namespace
}  // namespace tarnwick_fw_icd::bridging
