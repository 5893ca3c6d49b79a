/*
 * Takes a session's graph from build to result. run_step prepares the compute context, lets the
 * step build into it, creates the scheduler on first use, allocates, uploads the inputs and hands
 * over to compute, which sets the threads and routes the abort callback around the run. Context
 * and scheduler stay in the session between steps, so tensors built by one step are invalid once
 * the next begins.
 */
#include "core/graph/compute.h"

#include <ggml-cpu.h>

#include "core/debug_dump.h"
#include "core/graph_common.h"
#include "core/logging.h"

namespace vocrin::graph {
namespace {

// Asked during the computation with the session as its data; without a callback it answers false
// and the run goes on.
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

// Graph nodes the scheduler is sized for.
constexpr size_t kSchedulerNodes = 16384;

void say(const char* line) {
  if (line != nullptr) log_printf(VOCRIN_LOG_ERROR, "%s", line);
}

}  // namespace

bool abort_requested(vocrin_session* s) {
  if (!ask(s)) return false;
  s->aborted = 1;
  return true;
}

vocrin_status compute(vocrin_session* s, ggml_cgraph* g, ggml_status* raw, int32_t threads) {
  // At the default, each run takes the threads the machine can give it now. The back ends are the
  // model's, shared by its sessions: each run sets its own count.
  if (threads >= 1) set_backend_threads(s->sched, threads);
  else set_backend_threads(s->sched, s->n_threads >= 1 ? s->n_threads : default_threads_now());
  // Remembered so that removal matches installation. The back ends are shared by the model's
  // sessions, so a callback left behind would be asked in another session's run.
  const bool routed = s->abort_callback != nullptr;
  if (routed) route_abort(s, s);
  const ggml_status st = ggml_backend_sched_graph_compute(s->sched, g);
  if (routed) route_abort(s, nullptr);
  // Undoes the override of this one run. Without a count in the session nothing is restored, since
  // the next compute sets its own.
  if (threads >= 1 && s->n_threads >= 1) set_backend_threads(s->sched, s->n_threads);
  if (raw != nullptr) *raw = st;
  if (st == GGML_STATUS_SUCCESS) return VOCRIN_STATUS_OK;
  if (st == GGML_STATUS_ABORTED) {
    s->aborted = 1;
    return VOCRIN_STATUS_ABORTED;
  }
  return VOCRIN_STATUS_BACKEND_ERROR;
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
  ggml_cgraph* g = ggml_new_graph_custom(ctx, nodes, false);
  if (g == nullptr) log_printf(VOCRIN_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
  return g;
}

bool reset_compute_ctx(vocrin_session* s, size_t bytes) {
  // Frees every tensor made in the old context. Pointer and capacity are cleared before ggml_init,
  // so a failure leaves no dangling context.
  if (s->compute_ctx != nullptr) ggml_free(s->compute_ctx);
  s->compute_ctx = nullptr;
  s->compute_capacity = 0;
  ggml_init_params ip{bytes, nullptr, true};
  s->compute_ctx = ggml_init(ip);
  if (s->compute_ctx == nullptr) return false;
  s->compute_capacity = bytes;
  return true;
}

bool ensure_compute_ctx(vocrin_session* s, size_t bytes) {
  // A larger context is kept: after a step of 8 MB, one of 2 MB reuses it and the capacity stays 8
  // MB.
  if (s->compute_ctx != nullptr && s->compute_capacity >= bytes) {
    ggml_reset(s->compute_ctx);
    return true;
  }
  return reset_compute_ctx(s, bytes);
}

bool ensure_scheduler(vocrin_session* s) {
  if (s->sched != nullptr) return true;
  if (s->model == nullptr || s->model->placement.backends.empty()) return false;
  std::vector<ggml_backend_t> backends = s->model->placement.backends;
  s->sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), kSchedulerNodes, false, true);
  if (s->sched == nullptr) return false;
  set_backend_threads(s->sched, s->n_threads);
  return true;
}

bool pack_weights_at_load(size_t bytes, const std::function<void(ggml_context*)>& build) {
  ggml_init_params p{bytes, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  if (ctx == nullptr) return false;
  build(ctx);
  ggml_free(ctx);
  return true;
}

vocrin_status run_step(vocrin_session* s, const GraphStep& step, GraphTimes* times) {
  GraphTimes local;
  GraphTimes& t = times != nullptr ? *times : local;
  Lap lap;
  if (!ensure_compute_ctx(s, step.ctx_bytes)) {
    say(step.messages.context);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  TapList taps;
  const bool dump = step.dumps != nullptr && vocrin::debug::dump_active();
  const Tap tap = dump ? taps.tap() : Tap{};
  ggml_cgraph* graph = nullptr;
  if (vocrin_status st = step.build(s->compute_ctx, tap, graph); st != VOCRIN_STATUS_OK) return st;
  if (graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  t.build_us = lap();
  if (!ensure_scheduler(s)) {
    say(step.messages.scheduler);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // Drops the previous graph's allocation so that the scheduler can take the new one.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, graph)) {
    say(step.messages.alloc);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // The context is no-alloc, so input tensors have no memory to write to before this point.
  if (step.inputs) step.inputs();
  t.alloc_us = lap();
  ggml_status raw = GGML_STATUS_SUCCESS;
  // 0 leaves the choice to compute: the session's count or the current default.
  const int32_t threads =
      step.decoder_step ? s->step_threads.next(s->n_threads >= 1 ? s->n_threads : default_threads_now()) : 0;
  const vocrin_status st = compute(s, graph, &raw, threads);
  t.compute_us = lap();
  // Microseconds become milliseconds, 2500 to 2.5. A failed step is not recorded, so the next one
  // repeats its phase.
  if (step.decoder_step && st == VOCRIN_STATUS_OK) s->step_threads.record(double(t.compute_us) / 1e3);
  if (st == VOCRIN_STATUS_BACKEND_ERROR && step.messages.compute != nullptr)
    log_printf(VOCRIN_LOG_ERROR, step.messages.compute, int(raw));
  if (st != VOCRIN_STATUS_OK) return st;
  if (dump) dump_taps(taps, *step.dumps);
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::graph
