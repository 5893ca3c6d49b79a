/*
 * Serves accessibility elements from attribute maps that a test sets, each element holding a copy
 * made at capture time, so later changes to the maps do not reach it.
 */
#include "platform/accessibility.h"

namespace platform {
namespace {
struct FakeElement : AxElement {
  FakeAccessibility::Attributes attributes;
};
}  // namespace

std::shared_ptr<AxElement> FakeAccessibility::focused_element() {
  ++captures;
  if (!focused) return nullptr;
  auto e = std::make_shared<FakeElement>();
  e->attributes = *focused;
  return e;
}

std::shared_ptr<AxElement> FakeAccessibility::focused_window() {
  if (!window) return nullptr;
  auto e = std::make_shared<FakeElement>();
  e->attributes = *window;
  return e;
}

// The cast requires an element made by this class; a name absent from its map gives nullopt.
std::optional<std::string> FakeAccessibility::string_attribute(const AxElement& element, const std::string& name) {
  const auto& a = static_cast<const FakeElement&>(element).attributes;
  auto it = a.find(name);
  if (it == a.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
