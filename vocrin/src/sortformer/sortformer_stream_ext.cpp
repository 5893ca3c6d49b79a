// The sortformer family's run extension record.
#include <cstring>

#include "vocrin.h"

extern "C" void vocrin_sortformer_stream_ext_init(vocrin_sortformer_stream_ext* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof *p);
  p->struct_size = sizeof *p;
  p->tag = VOCRIN_EXT_SORTFORMER;
}
