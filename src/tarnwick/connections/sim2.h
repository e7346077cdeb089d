#pragma once
// The interface tester: a simulated velloc-rpc device whose endpoints cover every kind of the data
// model, each answering with a fixed, checkable function of its request, so that the hub's
// schema-driven parts (JSON conversion, both APIs, the terminal UI) can be tried on every kind of
// value without hardware. It publishes nothing and keeps no state but its serial.
//
//   HostClient client = sim2::new_device(serial);   // on the runtime; the device runs from here on
//
// The device ends when its reset endpoint closes its own stop signal, when its host client is
// gone, or when the process-wide stop signal closes; the client's connection then ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "icd/interface_tester.h"
#include "tarnwick/connections/channel_device.h"
#include "velloc_rpc/host_client/host_client.h"

namespace tarnwick::connections::sim2 {

// Builds a tester with the given serial, starts its server task through the stop-signal starter
// and returns the host client connected to it. Call it on the runtime.
velloc_rpc::host_client::HostClient new_device(std::uint64_t serial);

// The Unicode default lower-case form of the whole text (full mappings, final sigma included).
std::string handle_stringtolower(std::string text);
// The number a text holds (parse_number); absent for absent or unparsable text.
std::optional<double> handle_optionstrnum(std::optional<std::string> text);
// The numbers of the texts that parse, in order; the others are left out.
std::vector<double> handle_seqstrnum(std::vector<std::string> texts);
// Every value replaced by its text (format_number).
std::unordered_map<std::string, std::string> handle_mapstrnum(
    std::unordered_map<std::string, double> values);
// Wrapping and saturating sums and differences of the two records, field by field, and whether
// any field overflowed (sum) or went below zero (difference).
tarnwick_sim_icd::interface_tester::Delta handle_structmath(
    const tarnwick_sim_icd::interface_tester::Beta& in);
// Unit as is; a newtype's f32 through sine; a tuple's byte complemented, flag negated and text in
// upper case; a struct's byte complemented and flag negated.
tarnwick_sim_icd::interface_tester::ExampleEnum handle_enumecho(
    tarnwick_sim_icd::interface_tester::ExampleEnum value);

// An f64 from text: an optional sign, then digits with an optional point and an optional
// exponent (at least one digit before the exponent), or inf, infinity or nan in any case. Nothing
// else: no blanks, separators or hexadecimal. Rounded to nearest; beyond the range an infinity,
// below it a zero, either with the sign.
std::optional<double> parse_number(std::string_view text);
// The shortest text that reads back as the same f64, in plain decimal (never an exponent, no point
// for whole values): 1, 0.1, -0, 1000000000000000000000, 0.0000001; "NaN", "inf", "-inf".
std::string format_number(double value);

namespace impls {

template <std::size_t KeyWidth>
struct SimulatorApp;

// new_device without the client: the host's ends of the running device's link.
HostEnds spawn_device(std::uint64_t serial);

}  // namespace impls

// The reset: closes the device's stop signal, which ends its link.
void handle_bootloader(const impls::SimulatorApp<2>& app);

}  // namespace tarnwick::connections::sim2
