#pragma once
// The one way a family computes a graph on its session's scheduler, with the session's abort
// callback reaching into the computation.
#include <ggml-backend.h>
#include <ggml.h>

#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin::graph {

// True when the session's abort callback asks to stop; sets the session's aborted flag.
bool abort_requested(vocrin_session* s);

// Computes `g` with the session's scheduler. The model's CPU back ends ask the abort callback
// between operations, so a long computation stops early: VOCRIN_STATUS_ABORTED with the aborted
// flag set. Any other failure is VOCRIN_STATUS_BACKEND_ERROR; `raw` receives the back end's status.
vocrin_status compute(vocrin_session* s, ggml_cgraph* g, ggml_status* raw = nullptr);

}  // namespace vocrin::graph
