// The system's USB bus: devices listed from sysfs, opened and driven through libusb.
//
// One libusb context serves the process; an event thread of its own reaps transfer completions
// and hands each to its queue's TransferSlots, which wakes the task waiting on the runtime. An
// in-flight transfer owns what it needs (its buffer, its queue's slots, the device handle), so a
// queue or device dropped while transfers are still pending stays alive until the last one has
// completed; only then are the claimed interfaces released and the device closed.

#include <libusb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "rt/task.h"
#include "velloc_rpc/host_client/raw_usb/sysfs.h"
#include "velloc_rpc/host_client/raw_usb/usb_access.h"

namespace velloc_rpc::host_client::raw_usb {

namespace {

IoError io_error(int code) { return IoError{libusb_strerror(code)}; }

// libusb reports fewer completion kinds than the kernel's URB statuses: ERROR and OVERFLOW are
// faults, STALL a stall, NO_DEVICE a disconnection, CANCELLED and TIMED_OUT (no time-out is ever
// set) a cancellation, anything else unknown.
TransferStatus map_status(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
      return {};
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW:
      return std::unexpected(UsbTransferError::Fault);
    case LIBUSB_TRANSFER_STALL:
      return std::unexpected(UsbTransferError::Stall);
    case LIBUSB_TRANSFER_NO_DEVICE:
      return std::unexpected(UsbTransferError::Disconnected);
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_TIMED_OUT:
      return std::unexpected(UsbTransferError::Cancelled);
  }
  return std::unexpected(UsbTransferError::Unknown);
}

class Context {
 public:
  Context() {
    if (int rc = libusb_init(&ctx_); rc != 0) {
      ctx_ = nullptr;
      error_ = io_error(rc);
      return;
    }
    // Never joined: like the runtime's workers it lives as long as the process.
    std::thread([ctx = ctx_] {
      for (;;) libusb_handle_events(ctx);
    }).detach();
  }

  libusb_context* get() const { return ctx_; }
  const std::optional<IoError>& error() const { return error_; }

 private:
  libusb_context* ctx_ = nullptr;
  std::optional<IoError> error_;
};

Context& context() {
  static Context* c = new Context();  // never destroyed: the event thread uses it to the end
  return *c;
}

// An open device handle; releases its claimed interfaces and closes when the last holder goes.
// That may be the event thread finishing a transfer, which must not close handles itself: the
// release goes to the blocking pool.
struct Handle {
  libusb_device_handle* h = nullptr;
  std::mutex mutex;
  std::vector<int> claimed;

  ~Handle() {
    rt::spawn_blocking([h = h, claimed = std::move(claimed)] {
      for (int i : claimed) libusb_release_interface(h, i);
      libusb_close(h);
    });
  }
};

struct QueueState;

struct Inflight {
  libusb_transfer* transfer = nullptr;
  std::vector<std::uint8_t> buffer;
  std::uint64_t slot = 0;
  std::shared_ptr<QueueState> queue;
  std::shared_ptr<Handle> handle;
};

struct QueueState {
  TransferSlots slots;
  std::mutex mutex;
  std::set<Inflight*> inflight;
};

void LIBUSB_CALL on_complete(libusb_transfer* t) {
  std::unique_ptr<Inflight> f(static_cast<Inflight*>(t->user_data));
  Completion c;
  c.status = map_status(t->status);
  if (c.status && (t->endpoint & LIBUSB_ENDPOINT_IN)) {
    f->buffer.resize(static_cast<std::size_t>(t->actual_length));
    c.data = std::move(f->buffer);
  }
  {
    std::lock_guard lock(f->queue->mutex);
    f->queue->inflight.erase(f.get());
  }
  f->queue->slots.complete(f->slot, std::move(c));
  libusb_free_transfer(t);
}

class LibusbQueue final : public TransferQueue {
 public:
  LibusbQueue(std::shared_ptr<Handle> handle, std::uint8_t endpoint)
      : handle_(std::move(handle)), endpoint_(endpoint), state_(std::make_shared<QueueState>()) {}
  ~LibusbQueue() override { cancel_all(); }

  void submit(std::vector<std::uint8_t> data) override {
    const std::size_t length = data.size();
    start(std::move(data), length);
  }
  void submit_in(std::size_t length) override { start(std::vector<std::uint8_t>(length), length); }
  std::size_t pending() const override { return state_->slots.pending(); }
  rt::awaitable<Completion> next_complete() override {
    std::shared_ptr<QueueState> state = state_;
    co_return co_await state->slots.next();
  }
  void cancel_all() override {
    std::lock_guard lock(state_->mutex);
    for (Inflight* f : state_->inflight) libusb_cancel_transfer(f->transfer);
  }
  std::expected<void, IoError> clear_halt() override {
    if (int rc = libusb_clear_halt(handle_->h, endpoint_); rc != 0) {
      return std::unexpected(io_error(rc));
    }
    return {};
  }

 private:
  void start(std::vector<std::uint8_t> buffer, std::size_t length) {
    auto f = std::make_unique<Inflight>();
    f->transfer = libusb_alloc_transfer(0);
    if (f->transfer == nullptr) throw std::bad_alloc();
    f->buffer = std::move(buffer);
    f->slot = state_->slots.add();
    f->queue = state_;
    f->handle = handle_;
    libusb_fill_bulk_transfer(f->transfer, handle_->h, endpoint_, f->buffer.data(),
                              static_cast<int>(length), &on_complete, f.get(), 0);
    std::lock_guard lock(state_->mutex);
    if (int rc = libusb_submit_transfer(f->transfer); rc != 0) {
      libusb_free_transfer(f->transfer);
      state_->slots.complete(
          f->slot,
          Completion{{},
                     std::unexpected(rc == LIBUSB_ERROR_NO_DEVICE ? UsbTransferError::Disconnected
                                                                  : UsbTransferError::Fault)});
      return;
    }
    state_->inflight.insert(f.release());
  }

  std::shared_ptr<Handle> handle_;
  std::uint8_t endpoint_;
  std::shared_ptr<QueueState> state_;
};

class LibusbDevice final : public OpenDevice {
 public:
  LibusbDevice(std::shared_ptr<Handle> handle, std::vector<ConfigDescriptor> configs)
      : handle_(std::move(handle)), configs_(std::move(configs)) {}

  std::expected<std::uint8_t, IoError> active_configuration() override {
    int value = 0;
    if (int rc = libusb_get_configuration(handle_->h, &value); rc != 0) {
      return std::unexpected(io_error(rc));
    }
    return static_cast<std::uint8_t>(value);
  }
  const std::vector<ConfigDescriptor>& configurations() const override { return configs_; }
  std::expected<void, IoError> claim_interface(std::uint8_t number) override {
    if (int rc = libusb_claim_interface(handle_->h, number); rc != 0) {
      return std::unexpected(io_error(rc));
    }
    std::lock_guard lock(handle_->mutex);
    handle_->claimed.push_back(number);
    return {};
  }
  std::unique_ptr<TransferQueue> bulk_queue(std::uint8_t, std::uint8_t endpoint) override {
    return std::make_unique<LibusbQueue>(handle_, endpoint);
  }

 private:
  std::shared_ptr<Handle> handle_;
  std::vector<ConfigDescriptor> configs_;
};

std::vector<ConfigDescriptor> read_configs(libusb_device* dev) {
  std::vector<ConfigDescriptor> out;
  libusb_device_descriptor dd{};
  if (libusb_get_device_descriptor(dev, &dd) != 0) return out;
  for (std::uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
    libusb_config_descriptor* cd = nullptr;
    if (libusb_get_config_descriptor(dev, i, &cd) != 0) continue;
    ConfigDescriptor c;
    c.value = cd->bConfigurationValue;
    for (int n = 0; n < cd->bNumInterfaces; ++n) {
      const libusb_interface& iface = cd->interface[n];
      for (int a = 0; a < iface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = iface.altsetting[a];
        InterfaceDescriptor d{alt.bInterfaceNumber,   alt.bAlternateSetting,  alt.bInterfaceClass,
                              alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          d.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].wMaxPacketSize});
        }
        c.interfaces.push_back(std::move(d));
      }
    }
    libusb_free_config_descriptor(cd);
    out.push_back(std::move(c));
  }
  return out;
}

class SystemBus final : public UsbBus {
 public:
  std::expected<std::vector<UsbDeviceInfo>, IoError> list_devices() override {
    return list_sysfs_devices();
  }

  std::expected<std::unique_ptr<OpenDevice>, IoError> open(const UsbDeviceInfo& info) override {
    Context& ctx = context();
    if (ctx.error()) return std::unexpected(*ctx.error());
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx.get(), &list);
    if (n < 0) return std::unexpected(io_error(static_cast<int>(n)));
    std::unique_ptr<libusb_device*, void (*)(libusb_device**)> guard(
        list, [](libusb_device** l) { libusb_free_device_list(l, 1); });
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device* dev = list[i];
      if (libusb_get_bus_number(dev) != info.busnum ||
          libusb_get_device_address(dev) != info.devnum) {
        continue;
      }
      libusb_device_handle* h = nullptr;
      if (int rc = libusb_open(dev, &h); rc != 0) return std::unexpected(io_error(rc));
      auto handle = std::make_shared<Handle>();
      handle->h = h;
      return std::make_unique<LibusbDevice>(std::move(handle), read_configs(dev));
    }
    return std::unexpected(io_error(LIBUSB_ERROR_NO_DEVICE));
  }
};

}  // namespace

UsbBus& system_bus() {
  static SystemBus bus;
  return bus;
}

}  // namespace velloc_rpc::host_client::raw_usb
