// Stand-ins for the Objective-C side of the Metal back end, so that its portable C++ files link on
// Linux. Every device is named "Apple M3 Pro"; nothing else of it is called by the tests.
#include <cstring>

#include "ggml-metal-device.h"

namespace {
struct stub_device {
  ggml_metal_device_props props;
};
stub_device g_stub[16];
}  // namespace

extern "C" ggml_metal_device_t ggml_metal_device_get(int device, int) {
  stub_device & d = g_stub[device];
  memset(&d.props, 0, sizeof(d.props));
  strncpy(d.props.name, "Apple M3 Pro", sizeof(d.props.name) - 1);
  d.props.device = device;
  d.props.device_id = ggml_metal_device_token(d.props.name);
  return reinterpret_cast<ggml_metal_device_t>(&d);
}

extern "C" const ggml_metal_device_props * ggml_metal_device_get_props(ggml_metal_device_t dev) {
  return &reinterpret_cast<stub_device *>(dev)->props;
}
