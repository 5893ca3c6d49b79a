#pragma once
// The tiny model of every built-in family that the mutant and key-refusal sweeps spoil, from the
// family rows.
#include <functional>
#include <string>
#include <vector>

#include "vocrin/family_rows.h"

namespace vocrin_mutants {

struct Row {
  const char* arch;
  std::function<std::string()> write;
};

inline const std::vector<Row> kRows = [] {
  std::vector<Row> rows;
  for (const vocrin_test::FamilyRow& r : vocrin_test::family_rows()) rows.push_back({r.arch, r.mutant});
  return rows;
}();

}  // namespace vocrin_mutants
