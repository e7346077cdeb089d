/*
 * Stands in for a USB bus in memory, so that a test decides how each transfer ends. Opening a
 * device makes a shared handle, which the open device and its queues hold; its destructor counts
 * the close. Each queue also shares its transfer record with the device's state, where the test
 * finds it by endpoint. OUT transfers finish inside submit, while IN transfers wait for the
 * script, a cancel or the test.
 */
#include "velloc_rpc/host_client/raw_usb/fake_usb.h"

#include <algorithm>

namespace velloc_rpc::host_client::raw_usb::fake {

// Takes no lock itself: the queue methods call it with the mutex held, and locking again would
// deadlock.
bool FakeQueue::Shared::complete_oldest(Completion c) {
  std::optional<std::uint64_t> id = slots.oldest_unfinished();
  if (!id) return false;
  slots.complete(*id, std::move(c));
  return true;
}

void FakeQueue::Shared::fail_all(UsbTransferError kind) {
  while (complete_oldest(Completion{{}, std::unexpected(kind)})) {
  }
}

void FakeQueue::submit(std::vector<std::uint8_t> data) {
  std::lock_guard lock(shared_->mutex);
  // The slot is added before it is completed, and completed by id, so an older unfinished transfer
  // is left alone.
  const std::uint64_t id = shared_->slots.add();
  shared_->out_submitted.push_back(std::move(data));
  TransferStatus status;
  if (shared_->out_fails) status = std::unexpected(*shared_->out_fails);
  shared_->slots.complete(id, Completion{{}, status});
}

void FakeQueue::submit_in(std::size_t length) {
  std::lock_guard lock(shared_->mutex);
  shared_->slots.add();
  shared_->in_submitted.push_back(length);
}

std::size_t FakeQueue::pending() const { return shared_->slots.pending(); }

rt::awaitable<Completion> FakeQueue::next_complete() {
  // A local copy keeps the record alive if the queue is destroyed during the wait.
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    // A scripted outcome is spent only if the oldest transfer is unfinished, so results already
    // there come out first.
    if (!shared->slots.front_done() && !shared->script.empty()) {
      Completion c = std::move(shared->script.front());
      shared->script.pop_front();
      shared->complete_oldest(std::move(c));
    }
  }
  co_return co_await shared->slots.next();
}

void FakeQueue::cancel_all() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->cancels;
  // With three transfers unfinished and two outcomes here, the two oldest take them and the third
  // ends as Cancelled. Outcomes beyond the unfinished transfers are dropped.
  while (!shared_->finish_before_cancel.empty()) {
    shared_->complete_oldest(std::move(shared_->finish_before_cancel.front()));
    shared_->finish_before_cancel.pop_front();
  }
  shared_->fail_all(UsbTransferError::Cancelled);
}

std::expected<void, IoError> FakeQueue::clear_halt() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->clear_halts;
  if (shared_->clear_halt_fails) return std::unexpected(*shared_->clear_halt_fails);
  return {};
}

namespace {

// The open handle: counted as closed once the device object and every queue have let go.
struct Handle {
  std::shared_ptr<FakeDevice::State> state;
  ~Handle() {
    std::lock_guard lock(state->mutex);
    ++state->closes;
  }
};

class FakeOpenDevice final : public OpenDevice {
 public:
  // Copies the settings at open, so later changes to the FakeDevice don't reach a device already
  // open.
  FakeOpenDevice(const FakeDevice& d, std::shared_ptr<Handle> handle)
      : configs_(d.configs),
        active_(d.active_config),
        claim_fails_(d.claim_fails),
        handle_(std::move(handle)) {}

  std::expected<std::uint8_t, IoError> active_configuration() override { return active_; }
  const std::vector<ConfigDescriptor>& configurations() const override { return configs_; }
  std::expected<void, IoError> claim_interface(std::uint8_t number) override {
    if (claim_fails_) return std::unexpected(*claim_fails_);
    std::lock_guard lock(handle_->state->mutex);
    handle_->state->claimed.push_back(number);
    return {};
  }
  std::unique_ptr<TransferQueue> bulk_queue(std::uint8_t, std::uint8_t endpoint) override {
    auto shared = std::make_shared<FakeQueue::Shared>();
    {
      std::lock_guard lock(handle_->state->mutex);
      // A second queue on the same endpoint replaces the first in the map; the first keeps its own
      // record.
      handle_->state->queues[endpoint] = shared;
    }
    return std::make_unique<FakeQueue>(handle_, std::move(shared));
  }

 private:
  std::vector<ConfigDescriptor> configs_;
  std::uint8_t active_;
  std::optional<IoError> claim_fails_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace

std::expected<std::vector<UsbDeviceInfo>, IoError> FakeBus::list_devices() {
  if (list_fails) return std::unexpected(*list_fails);
  std::vector<UsbDeviceInfo> out;
  for (const FakeDevice& d : devices) out.push_back(d.info);
  return out;
}

std::expected<std::unique_ptr<OpenDevice>, IoError> FakeBus::open(const UsbDeviceInfo& info) {
  auto d = std::find_if(devices.begin(), devices.end(), [&](const FakeDevice& d) {
    return d.info.busnum == info.busnum && d.info.devnum == info.devnum;
  });
  if (d == devices.end()) return std::unexpected(IoError{"No such device"});
  // A refused open returns before the counter, so opens counts successes only.
  if (d->open_fails) return std::unexpected(*d->open_fails);
  {
    std::lock_guard lock(d->state->mutex);
    ++d->state->opens;
  }
  auto handle = std::make_shared<Handle>();
  handle->state = d->state;
  return std::make_unique<FakeOpenDevice>(*d, std::move(handle));
}

}  // namespace velloc_rpc::host_client::raw_usb::fake
