/*
 * Turns transfer results into debug text and hands out transfer completions in submission order.
 * Each submitted transfer gets a slot with a running number; any thread may fill it, and one task
 * takes finished slots from the front. A mutex guards the slots, and a channel of depth one
 * carries the wake-ups.
 */
#include "velloc_rpc/host_client/raw_usb/usb_access.h"

#include <stdexcept>

namespace velloc_rpc::host_client::raw_usb {

std::string_view debug_name(UsbTransferError e) {
  switch (e) {
    case UsbTransferError::Cancelled:
      return "Cancelled";
    case UsbTransferError::Stall:
      return "Stall";
    case UsbTransferError::Disconnected:
      return "Disconnected";
    case UsbTransferError::Fault:
      return "Fault";
    case UsbTransferError::Unknown:
      break;
  }
  return "Unknown";
}

std::string debug_string(const TransferStatus& s) {
  if (s) return "Ok(())";
  return "Err(" + std::string(debug_name(s.error())) + ")";
}

std::string debug_string(const IoError& e) { return "IoError(\"" + e.message + "\")"; }

TransferSlots::TransferSlots() : TransferSlots(rt::mpsc::channel<char>(1)) {}

TransferSlots::TransferSlots(std::pair<rt::mpsc::Sender<char>, rt::mpsc::Receiver<char>> notify)
    : notify_tx_(std::move(notify.first)), notify_rx_(std::move(notify.second)) {}

std::uint64_t TransferSlots::add() {
  std::lock_guard lock(mutex_);
  slots_.emplace_back();
  // With first_ at 5 and three slots after the append, the new one is number 7.
  return first_ + slots_.size() - 1;
}

void TransferSlots::complete(std::uint64_t id, Completion c) {
  {
    std::lock_guard lock(mutex_);
    // A number already taken, or not yet handed out, is ignored, and so is a second result for a
    // finished slot.
    if (id < first_ || id - first_ >= slots_.size()) return;
    Slot& slot = slots_[id - first_];
    if (slot.done) return;
    slot.done.emplace(std::move(c));
  }
  // One pending wake-up is enough: the waiter re-reads the slots when it runs.
  char token = 0;
  (void)notify_tx_.try_send(std::move(token));
}

std::size_t TransferSlots::pending() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

bool TransferSlots::front_done() const {
  std::lock_guard lock(mutex_);
  return !slots_.empty() && slots_.front().done.has_value();
}

std::optional<std::uint64_t> TransferSlots::oldest_unfinished() const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].done) return first_ + i;
  }
  return std::nullopt;
}

std::optional<Completion> TransferSlots::try_take() {
  std::lock_guard lock(mutex_);
  if (slots_.empty()) throw std::logic_error("TransferSlots::next: no transfer is pending");
  if (!slots_.front().done) return std::nullopt;
  Completion c = std::move(*slots_.front().done);
  slots_.pop_front();
  ++first_;
  return c;
}

// Looks at the slots before waiting, so an earlier completion is not missed, and again after each
// wake-up, which may have come from a transfer that is not the oldest.
rt::awaitable<Completion> TransferSlots::next() {
  for (;;) {
    if (std::optional<Completion> c = try_take()) co_return std::move(*c);
    co_await notify_rx_.recv();
  }
}

}  // namespace velloc_rpc::host_client::raw_usb
