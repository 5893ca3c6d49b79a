#pragma once
// The refusal of a damaged model file.
//
//   EXPECT_TRUE(vocrin_kit::load_refused(write_model("bad.gguf", g), "cohere: missing tensor \"x\"")) << c.what;
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_family.h"
#include "vocrin.h"

namespace vocrin_kit {

// Loading `path` (with `params`, or the defaults) fails with the load error, leaves no model and
// logs a line that contains `message`.
inline ::testing::AssertionResult load_refused(const std::string& path, const std::string& message,
                                               const vocrin_model_load_params* params = nullptr) {
  if (path.empty()) return ::testing::AssertionFailure() << "no model file was written";
  vocrin_test::LogCapture log;
  vocrin_model* model = nullptr;
  const vocrin_status st = vocrin_model_load_file(path.c_str(), params, &model);
  if (model != nullptr) {
    vocrin_model_free(model);
    return ::testing::AssertionFailure() << "the load left a model (status " << st << ")";
  }
  if (st != VOCRIN_STATUS_GGUF_LOAD_ERROR)
    return ::testing::AssertionFailure() << "status " << st << ", not the load error " << VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!log.contains(message)) {
    auto failure = ::testing::AssertionFailure() << "no logged line contains \"" << message << "\"; logged:";
    for (const auto& line : log.lines()) failure << "\n  " << line.text;
    return failure;
  }
  return ::testing::AssertionSuccess();
}

// A damaged tiny model: its geometry, its key edit, the tensors it leaves out, and the text of the
// refusal.
template <typename Geometry, typename KeyEdit>
struct BadFile {
  const char* label;
  Geometry geometry;
  KeyEdit edit;
  std::set<std::string> leave_out;
  std::string message;
};

// Each case's file, written by write(prefix + label + ".gguf", geometry, 7, edit, leave_out), is
// refused with its text.
template <typename Case, size_t N, typename Write>
void expect_refused(const Case (&cases)[N], const std::string& prefix, const Write& write) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(load_refused(write(prefix + c.label + ".gguf", c.geometry, 7, c.edit, c.leave_out), c.message));
  }
}

// A change of a tiny model's default geometry and the text of the refusal it brings.
template <typename Geometry>
struct Change {
  const char* what;
  std::function<void(Geometry&)> change;
  std::string message;
};

// Each case's geometry, written by write(prefix + index + ".gguf", geometry), is refused with its
// text.
template <typename Geometry, typename Write>
void expect_changes_refused(const std::vector<Change<Geometry>>& cases, const std::string& prefix, const Write& write) {
  for (size_t i = 0; i < cases.size(); ++i) {
    Geometry g;
    cases[i].change(g);
    EXPECT_TRUE(load_refused(write(prefix + std::to_string(i) + ".gguf", g), cases[i].message)) << cases[i].what;
  }
}

}  // namespace vocrin_kit
