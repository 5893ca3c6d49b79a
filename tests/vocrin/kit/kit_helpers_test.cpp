// The kit's own helpers: the load-refusal check holds only for the refusal it names.
#include <gtest/gtest.h>

#include <string>

#include "core/logging.h"
#include "kit/load_refused.h"
#include "test_family.h"

namespace {

using vocrin_test::Script;
using vocrin_test::script;

// The test family's script decides the status, whether a model is left and what is logged, so
// load_refused() is checked against loads with known outcomes.
TEST(KitLoadRefused, HoldsOnlyForALoadErrorThatLogsItsMessageAndLeavesNoModel) {
  vocrin_test::TestFamily family("parakeet");
  const std::string path = vocrin_test::write_gguf(vocrin_test::temp_path("kit_refused.gguf"), "parakeet");
  struct Case {
    const char* what;
    vocrin_status status;
    bool leaves_model;
    const char* message;
    bool holds;
  };
  // Only the first row meets all three conditions. The hook logs the same line in every row, so
  // the third row fails by its expected text alone.
  const Case cases[] = {
      {"refused with its message", VOCRIN_STATUS_GGUF_LOAD_ERROR, false, "testfamily: bad key", true},
      {"loaded", VOCRIN_STATUS_OK, true, "testfamily: bad key", false},
      {"refused with another message", VOCRIN_STATUS_GGUF_LOAD_ERROR, false, "testfamily: other", false},
      {"refused with another status", VOCRIN_STATUS_INVALID_ARGUMENT, false, "testfamily: bad key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script& sc = script();
    sc.load_status = c.status;
    sc.load_leaves_model = c.leaves_model;
    sc.load_hook = [] { vocrin::log_printf(VOCRIN_LOG_ERROR, "testfamily: bad key"); };
    // Converted to bool because a failed result is the expected outcome in three rows.
    EXPECT_EQ(bool(vocrin_kit::load_refused(path, c.message)), c.holds);
  }
  // An empty path is rejected before any load, so the script left by the last row plays no part.
  EXPECT_FALSE(vocrin_kit::load_refused("", "testfamily: bad key")) << "no file";
}

}  // namespace
