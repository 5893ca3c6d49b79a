#pragma once
// Reading what is on screen through the desktop's accessibility tree: the focused element, a few
// of its attributes, and the title of the focused window.
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// One element of the tree; released when the last reference goes.
class AxElement {
 public:
  virtual ~AxElement() = default;
};

// Attribute names: "AXRole" ("AXTextField", "AXTextArea", "AXComboBox", or another role),
// "AXSubrole" ("AXSecureTextField" for password fields), "AXValue" (the text), "AXTitle",
// "AXSelectedTextRange" ("<location> <length>" of the selection or caret, in characters).
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element that has the keyboard focus, whatever it is.
  virtual std::shared_ptr<AxElement> focused_element() = 0;
  virtual std::optional<std::string> string_attribute(const AxElement& element, const std::string& name) = 0;
  // The focused window of the focused application.
  virtual std::shared_ptr<AxElement> focused_window() = 0;
};

// AT-SPI over the session bus; without a reachable registry every read gives nothing.
std::shared_ptr<Accessibility> make_atspi_accessibility();

// A scriptable tree for tests: one focused element and one focused window, each a set of attributes.
class FakeAccessibility : public Accessibility {
 public:
  using Attributes = std::map<std::string, std::string>;
  std::shared_ptr<AxElement> focused_element() override;
  std::optional<std::string> string_attribute(const AxElement& element, const std::string& name) override;
  std::shared_ptr<AxElement> focused_window() override;

  std::optional<Attributes> focused;  // nothing: no focused element
  std::optional<Attributes> window;
  int captures = 0;  // calls of focused_element
};

}  // namespace platform
