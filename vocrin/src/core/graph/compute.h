#pragma once
// The one way a family computes a graph on its session's scheduler: a fresh compute context,
// the build, scheduler reset and allocation, the inputs, the computation (with the session's
// abort callback reaching into it) and the dumps of the tapped stages.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/graph/tap.h"
#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin::graph {

// True when the session's abort callback asks to stop; sets the session's aborted flag.
bool abort_requested(vocrin_session* s);

// Computes `g` with the session's scheduler. The model's CPU back ends ask the abort callback
// between operations, so a long computation stops early: VOCRIN_STATUS_ABORTED with the aborted
// flag set. Any other failure is VOCRIN_STATUS_BACKEND_ERROR; `raw` receives the back end's status.
// `threads` (at least 1) runs this graph with that count instead of the session's.
vocrin_status compute(vocrin_session* s, ggml_cgraph* g, ggml_status* raw = nullptr, int32_t threads = 0);

// A graph of `nodes` node capacity in ctx; null after the error line "<who>: ggml_new_graph_custom failed".
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who);

// A fresh no-alloc compute context of `bytes` in place of the session's one.
bool reset_compute_ctx(vocrin_session* s, size_t bytes);
// The session's compute context, reset, when it holds `bytes`; else a fresh one.
bool ensure_compute_ctx(vocrin_session* s, size_t bytes);
// The session's scheduler over its model's back ends (created once, with the session's threads).
bool ensure_scheduler(vocrin_session* s);

// Log lines of a failed step; null: none. `compute` receives the back end's status (%d).
struct GraphMessages {
  const char* context = nullptr;
  const char* scheduler = nullptr;
  const char* alloc = nullptr;
  const char* compute = nullptr;
};

struct GraphTimes {
  int64_t build_us = 0, alloc_us = 0, compute_us = 0;
};

// Microseconds since the last lap (or since construction).
struct Lap {
  int64_t t = ggml_time_us();
  int64_t operator()() {
    const int64_t now = ggml_time_us(), d = now - t;
    t = now;
    return d;
  }
};

struct GraphStep {
  size_t ctx_bytes = 0;
  // Builds into the context with the tap; sets the graph. A non-zero status ends the step with it;
  // no graph: VOCRIN_STATUS_GGUF_LOAD_ERROR.
  std::function<vocrin_status(ggml_context*, const Tap&, ggml_cgraph*&)> build;
  // Uploads the inputs once the graph is allocated.
  std::function<void()> inputs;
  // While dumping, the tapped stages these names list are written after the computation.
  const std::vector<DumpName>* dumps = nullptr;
  // A decoder step of one token: its thread count is the session's StepThreads choice.
  bool decoder_step = false;
  GraphMessages messages;
};

// Builds graphs in a scratch context and drops them, so that the kernels make the kept packed
// copies of the weights those graphs read now (on the loading thread) rather than in the first run.
// `build` gets a no-alloc context of `bytes`; false when the context cannot be made.
bool pack_weights_at_load(size_t bytes, const std::function<void(ggml_context*)>& build);

// Runs one step. Failures: the context or allocation VOCRIN_STATUS_OUT_OF_MEMORY, the scheduler
// VOCRIN_STATUS_BACKEND_ERROR, the computation as `compute` says.
vocrin_status run_step(vocrin_session* s, const GraphStep& step, GraphTimes* times = nullptr);

}  // namespace vocrin::graph
