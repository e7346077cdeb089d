#pragma once
// The simulated devices of a running service, as its clients find them through the socket API:
// what the soak's clients call and follow.

#include <cstdint>
#include <string>
#include <vector>

#include "live/service.h"
#include "velloc_rpc/host_client/schema_report.h"

namespace soak {

// A device call the clients make, and its REST form.
struct Call {
  std::uint64_t serial = 0;
  std::string serial_text;  // as the REST API writes it
  velloc_rpc::host_client::EndpointReport endpoint;
  std::vector<std::uint8_t> body;  // velloc
  std::string json_body;           // the same value in JSON
};

struct Fleet {
  // Per device, in serial order: the Simulators' status-LED set and get, the testers' invert.
  std::vector<Call> calls;
  // The Simulators' temperature topics.
  struct Topic {
    std::uint64_t serial = 0;
    std::string serial_text;
    velloc_rpc::host_client::TopicReport report;
    std::string listen_target() const;  // the REST websocket's
  };
  std::vector<Topic> temperatures;
};

// Every connected Simulator and interface tester, with the schema it reported.
Fleet find_fleet(const live::Service& service);

// The requests the clients send. Every device call of the run takes its own sequence number, so
// that none is refused as one in use.
std::uint32_t next_seq();
std::string sdk_proxy(const Call& call, std::uint32_t seq);
std::string rest_proxy(const Call& call, std::uint16_t port, std::uint32_t seq);
// A stream start of every temperature topic, in one write.
std::string sdk_starts(const Fleet& fleet);
std::string listen_upgrade(const Fleet::Topic& topic, std::uint16_t port);

}  // namespace soak
