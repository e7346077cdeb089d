#pragma once
// The peer row beside the service's: mosquitto, the MQTT broker, carrying one publisher's messages
// at QoS 1 (each acknowledged by the broker) to a subscriber at QoS 1 that writes each message to a
// file, a line a message, as fast as the broker acknowledges them: the service's one fast device,
// with a file in place of the history. The broker and the subscriber are Debian's mosquitto and
// mosquitto_sub, child processes that end with the benchmark however it ends; the publisher is
// the benchmark's own, on Debian's libmosquitto (scripts/install-deps has all three).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace device_recording_bench {

struct PeerRates {
  double published = 0;  // messages the broker acknowledged to the publisher per second
  double recorded = 0;   // messages the subscriber wrote to its file per second
};

// Runs broker, subscriber and publisher in `dir` (for the broker's configuration and the
// subscriber's file) and measures `length` after a warm-up; the error says why it could not.
std::expected<PeerRates, std::string> measure_mosquitto(const std::filesystem::path& dir,
                                                        std::chrono::seconds length);

}  // namespace device_recording_bench
