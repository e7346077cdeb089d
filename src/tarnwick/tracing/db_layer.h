#pragma once
// The layer that keeps the service's own tracing in the registry: every span callback and every
// event, of every level, becomes one record of the "tracing" table, queued before the callback
// returns and committed shortly after by the registry's trace store (which batches them). It takes
// no filter, so while the store keeps up the history holds exactly what happened, in the order the
// callbacks ran (each record's id is taken at its callback). When the store falls behind, it drops
// records and stores how many (see state::TraceStore); the layer then builds no record at all.

#include <memory>

#include "trace/layer.h"

namespace tarnwick::state {
class Devices;
}

namespace tarnwick::tracing {

class DbLayer final : public trace::Layer {
 public:
  explicit DbLayer(std::shared_ptr<const state::Devices> devices) : devices_(std::move(devices)) {}

  void on_new_span(const trace::Attributes& attributes, trace::SpanRef span,
                   trace::Context ctx) override;
  void on_record(trace::SpanRef span, trace::Fields values, trace::Context ctx) override;
  void on_follows_from(trace::SpanRef span, trace::SpanRef follows, trace::Context ctx) override;
  void on_event(const trace::Event& event, trace::Context ctx) override;
  void on_enter(trace::SpanRef span, trace::Context ctx) override;
  void on_exit(trace::SpanRef span, trace::Context ctx) override;
  void on_close(trace::SpanRef span, trace::Context ctx) override;
  void on_id_change(trace::SpanId before, trace::SpanId after, trace::Context ctx) override;

 private:
  std::shared_ptr<const state::Devices> devices_;
};

}  // namespace tarnwick::tracing
