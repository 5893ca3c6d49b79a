#pragma once
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo_keys/hotkey.h"

namespace kelvo {

struct KeyRow {
  std::string name;
  std::string display;
  std::vector<std::string> aliases;  // the first is the binding-text form
};

// Indexed by the key's byte.
const std::array<KeyRow, kKeyCount>& key_rows();
// Every alias, lower-case, to its key.
const std::unordered_map<std::string, Key>& key_aliases();

}  // namespace kelvo
