#pragma once
// Checks shared by the run and stream entry points.
#include "core/model_session_base.h"

namespace vocrin {

// Task, timestamps and control ranges (1), timestamp granularity against the model (12),
// language and translation target and pair against the model's lists (10). Needs session->model.
vocrin_status validate_run_params(const vocrin_session* session, const vocrin_run_params* params);

// One warning per requested pnc/itn/diarize control that the model's feature mask lacks.
void warn_unsupported_controls(const vocrin_model* model, const vocrin_run_params* params);

}  // namespace vocrin
