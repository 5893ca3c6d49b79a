// Per-node time of node-by-node runs: the scheduler's callback asks for every node and is called
// after each one is computed. Each node keeps its shortest time over the runs (a busy machine
// preempts some runs); `by_op` sums the nodes by their label.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct NodeProfile {
  std::string (*label)(const ggml_tensor*);
  std::vector<std::pair<std::string, double>> nodes;  // label, shortest ms
  size_t at = 0;
  std::chrono::steady_clock::time_point last;

  static bool step(ggml_tensor* t, bool ask, void* user) {
    auto* p = static_cast<NodeProfile*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (ask) {
      p->last = now;
      return true;
    }
    const double ms = std::chrono::duration<double, std::milli>(now - p->last).count();
    if (p->at == p->nodes.size()) p->nodes.emplace_back(p->label(t), ms);
    else p->nodes[p->at].second = std::min(p->nodes[p->at].second, ms);
    ++p->at;
    return true;
  }
  std::map<std::string, std::pair<int, double>> by_op() const {
    std::map<std::string, std::pair<int, double>> out;
    for (const auto& [op, ms] : nodes) {
      out[op].first += 1;
      out[op].second += ms;
    }
    return out;
  }
};
