// Installs the test family before main; never torn down, so a model still loaded at exit keeps
// its table.
#include "dictation/known_text_family.h"
#include "vocrin/test_family.h"

namespace {

[[maybe_unused]] const bool installed = [] {
  static auto* family = new vocrin_test::TestFamily(known_text::kArch);
  vocrin_test::script().run_text = known_text::kText;
  vocrin_test::script().streaming = 0;
  return family != nullptr;
}();

}  // namespace
