/*
 * Turns a plain `Graph` description into the bytes of an ONNX model. `model_bytes` walks the graph
 * and builds a `Message` for each part, with `value_info` and `attribute` as helpers, and
 * `write_model` puts the result in a file. A nested message is copied into its parent as a length
 * and bytes, so it must be complete before it is added. The numbers passed to `Message` calls are
 * the field numbers of the ONNX schema, and neither names nor shapes are checked against each
 * other.
 */
#pragma once
// Writes small ONNX models by hand: the protobuf encoding of ModelProto, GraphProto, NodeProto,
// TensorProto, AttributeProto and ValueInfoProto, enough for float graphs of standard operators.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tivok::test::onnx {

// One protobuf message under construction.
class Message {
 public:
  Message& varint(uint32_t field, uint64_t v) {
    key(field, 0);
    raw_varint(v);
    return *this;
  }
  Message& f32(uint32_t field, float v) {
    key(field, 5);
    char b[4];
    std::memcpy(b, &v, 4);
    bytes_.append(b, 4);
    return *this;
  }
  Message& bytes(uint32_t field, const std::string& v) {
    key(field, 2);
    raw_varint(v.size());
    bytes_ += v;
    return *this;
  }
  Message& message(uint32_t field, const Message& m) { return bytes(field, m.bytes_); }
  Message& packed_f32(uint32_t field, const std::vector<float>& v) {
    std::string b(v.size() * 4, '\0');
    // The floats are copied in the host's byte order, which matches protobuf's on a little-endian
    // machine. The guard keeps `memcpy` from getting the null pointer an empty vector may return.
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return bytes(field, b);
  }
  Message& packed_i64(uint32_t field, const std::vector<int64_t>& v) {
    Message m;
    // The cast keeps the two's complement bits, so a negative number such as -1 takes the full ten
    // varint bytes.
    for (int64_t x : v) m.raw_varint(static_cast<uint64_t>(x));
    return bytes(field, m.bytes_);
  }
  const std::string& str() const { return bytes_; }

 private:
  // The low three bits hold the wire type: 0 for a varint, 2 for length and bytes, 5 for four
  // fixed bytes. Field 1 with wire type 2 gives 1 * 8 + 2 = 10.
  void key(uint32_t field, uint32_t wire) { raw_varint((uint64_t{field} << 3) | wire); }
  void raw_varint(uint64_t v) {
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. Testing at the end makes zero still produce one byte.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if (v) b |= 0x80;
      bytes_.push_back(static_cast<char>(b));
    } while (v);
  }
  std::string bytes_;
};

// The values are ONNX's own tensor element codes and are written out unchanged.
enum ElemType : int { FLOAT = 1, INT32 = 6, INT64 = 7, BOOL = 9 };

struct Attribute {
  std::string name;
  std::variant<int64_t, float, std::vector<int64_t>, std::vector<float>> value;
};

struct Node {
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes = {};
};

// A dimension: a fixed size, or a named free one.
struct Dim {
  // An empty `param` is what marks a dimension as fixed; `value_info` then writes `value` and
  // otherwise only the name.
  Dim(int64_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  Dim(const char* p) : param(p) {}  // NOLINT(google-explicit-constructor)
  int64_t value = -1;
  std::string param;
};

struct ValueInfo {
  std::string name;
  std::vector<Dim> shape;
  ElemType type = FLOAT;
};

struct Initializer {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float> values;
  std::vector<int64_t> ints = {};  // an INT64 tensor when `values` is empty and this is not
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Initializer> initializers;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  std::vector<std::pair<std::string, std::string>> metadata = {};  // the model's custom metadata
};

inline Message value_info(const ValueInfo& v) {
  Message shape;
  for (const Dim& d : v.shape) {
    Message dim;
    if (d.param.empty()) dim.varint(1, static_cast<uint64_t>(d.value));
    else dim.bytes(2, d.param);
    shape.message(1, dim);
  }
  Message tensor;
  // The shape is added even when it has no dimensions, which declares a scalar rather than leaving
  // the rank unknown.
  tensor.varint(1, static_cast<uint64_t>(v.type)).message(2, shape);
  Message type;
  type.message(1, tensor);
  Message out;
  out.bytes(1, v.name).message(2, type);
  return out;
}

inline Message attribute(const Attribute& a) {
  Message m;
  m.bytes(1, a.name);
  // The type held by the variant picks both the value's field and the code in field 20 that tells
  // a reader which field to use: 2 for an integer, 1 for a float, 7 and 6 for lists of them.
  if (auto i = std::get_if<int64_t>(&a.value)) m.varint(3, static_cast<uint64_t>(*i)).varint(20, 2);
  else if (auto f = std::get_if<float>(&a.value)) m.f32(2, *f).varint(20, 1);
  else if (auto is = std::get_if<std::vector<int64_t>>(&a.value)) m.packed_i64(8, *is).varint(20, 7);
  else m.packed_f32(7, std::get<std::vector<float>>(a.value)).varint(20, 6);
  return m;
}

// The serialised model: IR version 8, the default domain at opset 17.
inline std::string model_bytes(const Graph& g, int64_t opset = 17) {
  Message graph;
  int n = 0;
  for (const Node& node : g.nodes) {
    Message m;
    for (const auto& i : node.inputs) m.bytes(1, i);
    for (const auto& o : node.outputs) m.bytes(2, o);
    // The counter runs over all nodes, not per operator, so names stay distinct: Add, Relu, Add
    // become Add_0, Relu_1, Add_2.
    m.bytes(3, node.op + "_" + std::to_string(n++)).bytes(4, node.op);
    for (const auto& a : node.attributes) m.message(5, attribute(a));
    graph.message(1, m);
  }
  graph.bytes(2, "tiny");
  for (const Initializer& t : g.initializers) {
    Message m;
    // `values` wins when both lists are filled, and an initializer with neither becomes a FLOAT
    // tensor without data. The dims are written as given, so they have to match the number of
    // elements.
    if (t.values.empty() && !t.ints.empty()) m.packed_i64(1, t.dims).varint(2, INT64).packed_i64(7, t.ints).bytes(8, t.name);
    else m.packed_i64(1, t.dims).varint(2, FLOAT).packed_f32(4, t.values).bytes(8, t.name);
    graph.message(5, m);
  }
  for (const auto& v : g.inputs) graph.message(11, value_info(v));
  for (const auto& v : g.outputs) graph.message(12, value_info(v));
  Message opset_id;
  opset_id.bytes(1, "").varint(2, static_cast<uint64_t>(opset));
  Message model;
  model.varint(1, 8).bytes(2, "tivok-tests").message(7, graph).message(8, opset_id);
  for (const auto& [key, value] : g.metadata) {
    Message entry;
    entry.bytes(1, key).bytes(2, value);
    model.message(14, entry);
  }
  return model.str();
}

inline void write_model(const std::filesystem::path& path, const Graph& g, int64_t opset = 17) {
  // Streaming a `std::string` writes its whole length, zero bytes included, and binary mode keeps
  // newline bytes as they are.
  std::ofstream(path, std::ios::binary) << model_bytes(g, opset);
}

}  // namespace tivok::test::onnx
