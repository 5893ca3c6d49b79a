#pragma once
// Mutants of a valid GGUF model file, numbered and reproducible from (file, seed, number): first
// every numeric key value set in place to each of its type's extremes (and one above and below
// itself), then random ones (bytes of the head or anywhere spoiled, header values set at random).
// A mutant keeps the file's length, so tensor offsets stay where they were.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vocrin_mutants {

enum Type : uint32_t { U8, I8, U16, I16, U32, I32, F32, BOOL, STRING, ARRAY, U64, I64, F64 };

// A numeric value of the head: where it sits, its type and the key it belongs to ("[i]" added for
// an array element).
struct Value {
  std::string key;
  Type type;
  size_t offset;
  bool tensor = false;  // a dimension or type of a tensor record
};

struct Head {
  std::vector<Value> values;
  size_t end = 0;  // where the key/value pairs and tensor records end
  bool ok = false;
};

inline size_t type_size(Type t) {
  switch (t) {
    case U8: case I8: case BOOL: return 1;
    case U16: case I16: return 2;
    case U32: case I32: case F32: return 4;
    case U64: case I64: case F64: return 8;
    default: return 0;
  }
}

// The numeric values of the file's key/value pairs and of its tensor records (each dimension and
// type), with the first and last element of every numeric array.
inline Head parse_head(const std::string& b) {
  Head h;
  size_t at = 0;
  auto need = [&](size_t n) { return at + n <= b.size(); };
  auto u32 = [&](uint32_t* v) { return need(4) && (std::memcpy(v, b.data() + at, 4), at += 4, true); };
  auto u64 = [&](uint64_t* v) { return need(8) && (std::memcpy(v, b.data() + at, 8), at += 8, true); };
  auto str = [&](std::string* s) {
    uint64_t n = 0;
    if (!u64(&n) || n > b.size() - at) return false;
    if (s != nullptr) s->assign(b.data() + at, size_t(n));
    at += size_t(n);
    return true;
  };
  uint32_t magic = 0, version = 0;
  uint64_t n_tensors = 0, n_kv = 0;
  if (!u32(&magic) || std::memcmp(&magic, "GGUF", 4) != 0 || !u32(&version) || !u64(&n_tensors) || !u64(&n_kv))
    return h;
  h.values.push_back({"<tensor count>", U64, 8});
  h.values.push_back({"<key count>", U64, 16});
  for (uint64_t i = 0; i < n_kv; ++i) {
    std::string key;
    uint32_t type = 0;
    if (!str(&key) || !u32(&type)) return h;
    if (type == STRING) {
      if (!str(nullptr)) return h;
    } else if (type == ARRAY) {
      uint32_t et = 0;
      uint64_t n = 0;
      if (!u32(&et)) return h;
      h.values.push_back({key + "<count>", U64, at});
      if (!u64(&n)) return h;
      if (et == STRING) {
        for (uint64_t k = 0; k < n; ++k)
          if (!str(nullptr)) return h;
      } else {
        const size_t s = type_size(Type(et));
        if (s == 0 || n > (b.size() - at) / s) return h;
        if (n > 0 && et != BOOL) {
          h.values.push_back({key + "[0]", Type(et), at});
          if (n > 1) h.values.push_back({key + "[" + std::to_string(n - 1) + "]", Type(et), at + s * size_t(n - 1)});
        }
        at += s * size_t(n);
      }
    } else {
      const size_t s = type_size(Type(type));
      if (s == 0 || !need(s)) return h;
      h.values.push_back({key, Type(type), at});
      at += s;
    }
  }
  for (uint64_t i = 0; i < n_tensors; ++i) {
    std::string name;
    uint32_t dims = 0, type = 0;
    uint64_t off = 0;
    if (!str(&name) || !u32(&dims) || dims > 4) return h;
    for (uint32_t d = 0; d < dims; ++d) {
      h.values.push_back({name + "<ne" + std::to_string(d) + ">", I64, at, true});
      if (!u64(&off)) return h;
    }
    h.values.push_back({name + "<type>", U32, at, true});
    if (!u32(&type)) return h;
    if (!u64(&off)) return h;
  }
  h.end = at;
  h.ok = true;
  return h;
}

// The extremes a value of `type` is set to, as raw 8-byte patterns (the low bytes are written),
// given its present bytes.
inline std::vector<uint64_t> extremes(Type type, uint64_t present) {
  auto f32 = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return uint64_t(u);
  };
  auto f64 = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
  };
  switch (type) {
    case BOOL: return {present == 0 ? 1u : 0u, 2};
    case U8: case I8: return {0, 1, 0x7f, 0x80, 0xff, (present + 1) & 0xff, (present - 1) & 0xff};
    case U16: case I16: return {0, 1, 0x7fff, 0x8000, 0xffff, (present + 1) & 0xffff, (present - 1) & 0xffff};
    case U32: case I32:
      return {0, 1, 1000000, 0x7fffffff, 0x80000000, 0xffffffff, (present + 1) & 0xffffffff, (present - 1) & 0xffffffff};
    case U64: case I64:
      return {0, 1, 1000000, 0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull, present + 1, present - 1};
    case F32: {
      float v;
      const uint32_t p = uint32_t(present);
      std::memcpy(&v, &p, 4);
      return {f32(0.0f), f32(-1.0f), f32(1e-30f), f32(1e30f), f32(-1e30f), f32(std::numeric_limits<float>::quiet_NaN()),
              f32(std::numeric_limits<float>::infinity()), f32(-v)};
    }
    case F64: {
      double v;
      std::memcpy(&v, &present, 8);
      return {f64(0.0), f64(-1.0), f64(1e300), f64(std::numeric_limits<double>::quiet_NaN()), f64(-v)};
    }
    default: return {};
  }
}

inline uint64_t read_value(const std::string& b, const Value& v) {
  uint64_t x = 0;
  std::memcpy(&x, b.data() + v.offset, type_size(v.type));
  return x;
}

inline void write_value(std::string* b, const Value& v, uint64_t x) {
  std::memcpy(b->data() + v.offset, &x, type_size(v.type));
}

// What a mutant changed, for the report.
struct Mutant {
  std::string bytes;
  std::string what;
};

class Mutants {
 public:
  // `per_value` extremes of each key's value (0: all of them), taken in turn so that every
  // extreme of a type is met across the keys.
  Mutants(std::string base, uint32_t seed, int n_random, int per_value = 0)
      : base_(std::move(base)), seed_(seed), n_random_(n_random) {
    head_ = parse_head(base_);
    size_t turn = 0;
    for (size_t i = 0; i < head_.values.size(); ++i) {
      if (head_.values[i].tensor) continue;
      const uint64_t present = read_value(base_, head_.values[i]);
      std::vector<uint64_t> xs;
      for (uint64_t x : extremes(head_.values[i].type, present))
        if (x != present) xs.push_back(x);
      const size_t take = per_value > 0 ? std::min(xs.size(), size_t(per_value)) : xs.size();
      for (size_t k = 0; k < take; ++k) fixed_.push_back({i, xs[per_value > 0 ? (turn + k) % xs.size() : k]});
      turn += take;
    }
  }

  bool ok() const { return head_.ok; }
  int size() const { return int(fixed_.size()) + n_random_; }
  int n_fixed() const { return int(fixed_.size()); }

  Mutant make(int index) const {
    Mutant m{base_, {}};
    if (index < int(fixed_.size())) {
      const auto& [i, x] = fixed_[size_t(index)];
      set(&m, head_.values[i], x);
      return m;
    }
    std::mt19937_64 rng(uint64_t(seed_) * 0x9e3779b97f4a7c15ull + uint64_t(index));
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const uint64_t kind = rng() % 10;
      if (kind < 4 && !head_.values.empty()) {
        // A header value set to a random one of its extremes or to random bits.
        const Value& v = head_.values[rng() % head_.values.size()];
        const auto xs = extremes(v.type, read_value(base_, v));
        set(&m, v, (rng() % 2 == 0 && !xs.empty()) ? xs[rng() % xs.size()] : rng());
      } else {
        // A spoiled byte, mostly in the head.
        const size_t span = kind < 8 && head_.end > 0 ? head_.end : m.bytes.size();
        const size_t at = rng() % span;
        const uint8_t old = uint8_t(m.bytes[at]);
        const uint8_t now = rng() % 2 == 0 ? uint8_t(old ^ (1u << (rng() % 8))) : uint8_t(rng());
        m.bytes[at] = char(now);
        m.what += "byte " + std::to_string(at) + " " + std::to_string(old) + "->" + std::to_string(now) + "; ";
      }
    }
    return m;
  }

 private:
  static void set(Mutant* m, const Value& v, uint64_t x) {
    write_value(&m->bytes, v, x);
    char text[64];
    std::snprintf(text, sizeof text, "=0x%llx; ", static_cast<unsigned long long>(x & (type_size(v.type) == 8 ? ~0ull : ((1ull << (8 * type_size(v.type))) - 1))));
    m->what += v.key + text;
  }

  std::string base_;
  uint32_t seed_;
  int n_random_;
  Head head_;
  std::vector<std::pair<size_t, uint64_t>> fixed_;
};

}  // namespace vocrin_mutants
