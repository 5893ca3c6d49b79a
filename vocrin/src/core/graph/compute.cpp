#include "core/graph/compute.h"

#include <ggml-cpu.h>

namespace vocrin::graph {
namespace {

bool ask(void* data) {
  auto* s = static_cast<vocrin_session*>(data);
  return s->abort_callback != nullptr && s->abort_callback(s->abort_user_data) != 0;
}

// Installs (or, with null, removes) the session's callback on every CPU back end of its model.
void route_abort(vocrin_session* s, vocrin_session* target) {
  if (s->model == nullptr) return;
  for (ggml_backend_t b : s->model->placement.backends)
    if (b != nullptr && ggml_backend_is_cpu(b)) ggml_backend_cpu_set_abort_callback(b, target ? ask : nullptr, target);
}

}  // namespace

bool abort_requested(vocrin_session* s) {
  if (!ask(s)) return false;
  s->aborted = 1;
  return true;
}

vocrin_status compute(vocrin_session* s, ggml_cgraph* g, ggml_status* raw) {
  const bool routed = s->abort_callback != nullptr;
  if (routed) route_abort(s, s);
  const ggml_status st = ggml_backend_sched_graph_compute(s->sched, g);
  if (routed) route_abort(s, nullptr);
  if (raw != nullptr) *raw = st;
  if (st == GGML_STATUS_SUCCESS) return VOCRIN_STATUS_OK;
  if (st == GGML_STATUS_ABORTED) {
    s->aborted = 1;
    return VOCRIN_STATUS_ABORTED;
  }
  return VOCRIN_STATUS_BACKEND_ERROR;
}

}  // namespace vocrin::graph
