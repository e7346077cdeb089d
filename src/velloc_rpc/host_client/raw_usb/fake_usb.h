#pragma once
// A scripted USB bus for tests of the transport and of whatever watches the bus. Not for
// production code.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velloc_rpc/host_client/raw_usb/usb_access.h"

namespace velloc_rpc::host_client::raw_usb::fake {

// The transfers of one endpoint. Thread-safe: the test scripts and completes while a worker waits.
class FakeQueue final : public TransferQueue {
 public:
  struct Shared;  // what the test sees of a queue, alive as long as either side holds it

  FakeQueue(std::shared_ptr<void> device, std::shared_ptr<Shared> shared)
      : device_(std::move(device)), shared_(std::move(shared)) {}
  ~FakeQueue() override { cancel_all(); }

  void submit(std::vector<std::uint8_t> data) override;
  void submit_in(std::size_t length) override;
  std::size_t pending() const override;
  rt::awaitable<Completion> next_complete() override;
  void cancel_all() override;
  std::expected<void, IoError> clear_halt() override;

 private:
  std::shared_ptr<void> device_;  // keeps the fake device open
  std::shared_ptr<Shared> shared_;
};

struct FakeQueue::Shared {
  mutable std::mutex mutex;
  TransferSlots slots;
  // OUT: the bytes of each transfer submitted; IN: the buffer length asked for.
  std::vector<std::vector<std::uint8_t>> out_submitted;
  std::vector<std::size_t> in_submitted;
  // OUT transfers complete at once with success unless this is set.
  std::optional<UsbTransferError> out_fails;
  // Outcomes for the oldest unfinished transfer, taken one by one whenever the queue is awaited
  // and the oldest has not finished; with none left the wait lasts until the test completes it.
  std::deque<Completion> script;
  // Outcomes of transfers that finish just before a cancel reaches them, oldest first.
  std::deque<Completion> finish_before_cancel;
  std::size_t cancels = 0;
  std::size_t clear_halts = 0;
  std::optional<IoError> clear_halt_fails;

  // Finishes the oldest unfinished transfer; false when there is none.
  bool complete_oldest(Completion c);
  // Finishes every unfinished transfer with `kind` (an unplug: Disconnected).
  void fail_all(UsbTransferError kind);
  std::size_t in_count() const {
    std::lock_guard lock(mutex);
    return in_submitted.size();
  }
};

// One device of the fake bus.
struct FakeDevice {
  UsbDeviceInfo info;
  std::vector<ConfigDescriptor> configs;
  std::uint8_t active_config = 1;
  std::optional<IoError> open_fails;
  std::optional<IoError> claim_fails;

  // Filled in while the device is used.
  struct State {
    std::mutex mutex;
    int opens = 0;
    int closes = 0;  // an open device closes once nothing holds it (its queues included)
    std::vector<std::uint8_t> claimed;
    std::map<std::uint8_t, std::shared_ptr<FakeQueue::Shared>> queues;  // by endpoint
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  std::shared_ptr<FakeQueue::Shared> queue(std::uint8_t endpoint) const {
    std::lock_guard lock(state->mutex);
    auto it = state->queues.find(endpoint);
    return it == state->queues.end() ? nullptr : it->second;
  }
};

class FakeBus final : public UsbBus {
 public:
  std::vector<FakeDevice> devices;
  std::optional<IoError> list_fails;

  std::expected<std::vector<UsbDeviceInfo>, IoError> list_devices() override;
  std::expected<std::unique_ptr<OpenDevice>, IoError> open(const UsbDeviceInfo& device) override;
};

}  // namespace velloc_rpc::host_client::raw_usb::fake
