// The catalog document, placed into the program's constant data as it is.
#include <string_view>

#include "catalog/catalog.h"

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl tivok_catalog_json_begin\n"
    ".hidden tivok_catalog_json_begin\n"
    "tivok_catalog_json_begin:\n"
    ".incbin \"" TIVOK_CATALOG_JSON "\"\n"
    ".globl tivok_catalog_json_end\n"
    ".hidden tivok_catalog_json_end\n"
    "tivok_catalog_json_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char tivok_catalog_json_begin[];
extern "C" const char tivok_catalog_json_end[];

namespace tivok {

std::string_view embedded_catalog_json() {
  return {tivok_catalog_json_begin, static_cast<size_t>(tivok_catalog_json_end - tivok_catalog_json_begin)};
}

}  // namespace tivok
