#pragma once
// The tiny model of every built-in family that the mutant and key-refusal sweeps spoil, from the
// family rows.
#include <functional>
#include <string>
#include <vector>

#include "core/key_table.h"
#include "moss/moss.h"
#include "qwen3_asr/qwen3_asr.h"
#include "sortformer/sortformer.h"
#include "voxtral/voxtral.h"
#include "voxtral_realtime/voxtral_realtime.h"

#include "vocrin/family_rows.h"

namespace vocrin_mutants {

struct Row {
  const char* arch;
  std::function<std::string()> write;
  // The family's key table, where it has one.
  std::function<std::vector<vocrin::KeySpec>()> keys = nullptr;
};

// The families whose keys are read through a key table, and their tables' rows.
inline std::vector<vocrin::KeySpec> (*key_specs_of(const std::string& arch))() {
  static const std::pair<const char*, std::vector<vocrin::KeySpec> (*)()> tables[] = {
      {"qwen3_asr", [] { return vocrin::qwen3_asr::key_table().specs(); }},
      {"voxtral", [] { return vocrin::voxtral::key_table().specs(); }},
      {"voxtral_realtime", [] { return vocrin::voxtral_realtime::key_table().specs(); }},
      {"sortformer", [] { return vocrin::sortformer::key_table().specs(); }},
      {"moss", [] { return vocrin::moss::key_table().specs(); }},
  };
  for (const auto& [name, specs] : tables)
    if (arch == name) return specs;
  return nullptr;
}

inline const std::vector<Row> kRows = [] {
  std::vector<Row> rows;
  for (const vocrin_test::FamilyRow& r : vocrin_test::family_rows()) {
    Row row{r.arch, r.mutant};
    if (auto specs = key_specs_of(r.arch)) row.keys = specs;
    rows.push_back(row);
  }
  return rows;
}();

}  // namespace vocrin_mutants
