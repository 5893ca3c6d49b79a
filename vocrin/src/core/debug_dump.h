#pragma once
// Developer dumps of intermediate values: with VOCRIN_DUMP_DIR set, each dump writes <stem>.f32
// (raw float32) and <stem>.json (name, shape, statistics) there. Without it nothing happens.
// Diagnostics go to standard error with the prefix "vocrin-debug: ".
#include <ggml.h>

#include <cstdint>

namespace vocrin::debug {

bool dump_dir_enabled();
bool dump_active();
inline bool trace_enabled() { return false; }
inline const char* trace_filter() { return nullptr; }

// The innermost scope text prefixes dump file names.
const char* push_scope(const char* name);
void pop_scope();

// Marks the tensor and its view sources as outputs so their data outlives the graph run.
ggml_tensor* keep_for_dump(ggml_tensor* tensor);

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage = nullptr);
void dump_host_f32(const char* name, const float* data, int64_t n_elements, const int64_t* shape, int n_dims,
                   const char* stage = nullptr);

}  // namespace vocrin::debug
