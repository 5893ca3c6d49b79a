// The rest of the Objective-C side of the Metal back end: never called by the tests, present only
// so that the portable files link. Each one stops the process if it is reached.
#include <cstdio>
#include <cstdlib>

// Expands a name into a C-linkage function that prints that name to stderr and then aborts, giving
// the linker a definition for each symbol listed below. The functions take and return nothing,
// whatever their callers expect. That still links because C-linkage symbols carry no parameter
// types. For the same reason, a header that declares one of these names with other parameters
// can't be included here: the two declarations would conflict.
#define UNREACHABLE(name)                                         \
  extern "C" void name() {                                        \
    std::fprintf(stderr, "Metal stand-in %s was called\n", #name); \
    std::abort();                                                 \
  }

UNREACHABLE(ggml_metal_buffer_clear)
UNREACHABLE(ggml_metal_buffer_cpy_tensor)
UNREACHABLE(ggml_metal_buffer_free)
UNREACHABLE(ggml_metal_buffer_get_base)
UNREACHABLE(ggml_metal_buffer_get_tensor)
UNREACHABLE(ggml_metal_buffer_init)
UNREACHABLE(ggml_metal_buffer_is_shared)
UNREACHABLE(ggml_metal_buffer_map)
UNREACHABLE(ggml_metal_buffer_memset_tensor)
UNREACHABLE(ggml_metal_buffer_set_tensor)
UNREACHABLE(ggml_metal_capture_next_compute)
UNREACHABLE(ggml_metal_cpy_tensor_async)
UNREACHABLE(ggml_metal_device_event_free)
UNREACHABLE(ggml_metal_device_event_init)
UNREACHABLE(ggml_metal_device_event_synchronize)
UNREACHABLE(ggml_metal_device_get_memory)
UNREACHABLE(ggml_metal_device_supports_op)
UNREACHABLE(ggml_metal_event_record)
UNREACHABLE(ggml_metal_event_wait)
UNREACHABLE(ggml_metal_free)
UNREACHABLE(ggml_metal_get_name)
UNREACHABLE(ggml_metal_get_tensor_async)
UNREACHABLE(ggml_metal_graph_compute)
UNREACHABLE(ggml_metal_graph_optimize)
UNREACHABLE(ggml_metal_init)
UNREACHABLE(ggml_metal_op_flash_attn_ext_extra_blk)
UNREACHABLE(ggml_metal_op_flash_attn_ext_extra_idx)
UNREACHABLE(ggml_metal_op_flash_attn_ext_extra_kv_f16)
UNREACHABLE(ggml_metal_op_flash_attn_ext_extra_pad)
UNREACHABLE(ggml_metal_op_flash_attn_ext_extra_tmp)
UNREACHABLE(ggml_metal_op_mul_mat_id_extra_ids)
UNREACHABLE(ggml_metal_op_mul_mat_id_extra_tpe)
UNREACHABLE(ggml_metal_set_abort_callback)
UNREACHABLE(ggml_metal_set_n_cb)
UNREACHABLE(ggml_metal_set_tensor_async)
UNREACHABLE(ggml_metal_supports_family)
UNREACHABLE(ggml_metal_synchronize)
