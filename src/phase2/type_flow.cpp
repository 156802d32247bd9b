#include "phase2/type_flow.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "utilities/error.hpp"

namespace lomvar {
namespace {

struct Arc {
  std::uint32_t to;
  std::uint64_t capacity;  // residual
};

// Adjacency in one array: arcs of node v at [first[v], first[v + 1]); arc a's reverse
// is partner[a].
struct Network {
  std::vector<std::uint32_t> first;
  std::vector<Arc> arcs;
  std::vector<std::uint32_t> partner;
};

class Dinic {
 public:
  explicit Dinic(Network& net) : net_(net), level_(net.first.size() - 1), next_(level_.size()) {}

  std::uint64_t run(std::uint32_t source, std::uint32_t sink) {
    std::uint64_t total = 0;
    while (levels(source, sink)) {
      for (std::size_t v = 0; v < next_.size(); ++v) next_[v] = net_.first[v];
      total += blocking_flow(source, sink);
    }
    return total;
  }

 private:
  // One blocking flow of the level graph by an explicit depth-first path (no
  // recursion, whatever the depth): advance along admissible arcs, augment at the sink
  // and retreat to the tail of the first saturated arc; a node without admissible arcs
  // is left out of the level graph.
  std::uint64_t blocking_flow(std::uint32_t source, std::uint32_t sink) {
    std::uint64_t total = 0;
    path_.clear();
    std::uint32_t v = source;
    while (true) {
      if (v == sink) {
        std::uint64_t bottleneck = std::numeric_limits<std::uint64_t>::max();
        for (const std::uint32_t a : path_) bottleneck = std::min(bottleneck, net_.arcs[a].capacity);
        std::size_t cut = path_.size();
        for (std::size_t i = 0; i < path_.size(); ++i) {
          net_.arcs[path_[i]].capacity -= bottleneck;
          net_.arcs[net_.partner[path_[i]]].capacity += bottleneck;
          if (net_.arcs[path_[i]].capacity == 0 && cut == path_.size()) cut = i;
        }
        total += bottleneck;
        path_.resize(cut);
        v = path_.empty() ? source : net_.arcs[path_.back()].to;
        continue;
      }
      std::uint32_t& a = next_[v];
      while (a < net_.first[v + 1] &&
             (net_.arcs[a].capacity == 0 || level_[net_.arcs[a].to] != level_[v] + 1)) {
        ++a;
      }
      if (a < net_.first[v + 1]) {
        path_.push_back(a);
        v = net_.arcs[a].to;
        continue;
      }
      if (v == source) return total;
      level_[v] = -1;  // a dead end for the rest of this phase
      path_.pop_back();
      v = path_.empty() ? source : net_.arcs[path_.back()].to;
      ++next_[v];
    }
  }

  bool levels(std::uint32_t source, std::uint32_t sink) {
    std::fill(level_.begin(), level_.end(), -1);
    queue_.assign(1, source);
    level_[source] = 0;
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      const std::uint32_t v = queue_[head];
      for (std::uint32_t a = net_.first[v]; a < net_.first[v + 1]; ++a) {
        const Arc& arc = net_.arcs[a];
        if (arc.capacity > 0 && level_[arc.to] < 0) {
          level_[arc.to] = level_[v] + 1;
          queue_.push_back(arc.to);
        }
      }
    }
    return level_[sink] >= 0;
  }

  Network& net_;
  std::vector<std::int64_t> level_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> queue_;
  std::vector<std::uint32_t> path_;  // arcs from the source to the current node
};

}  // namespace

TypeFlow type_flow(std::span<const std::uint64_t> types, std::span<const std::uint64_t> counts,
                   std::uint64_t m, std::uint64_t L) {
  const std::size_t W = std::max<std::size_t>(1, (m + 63) / 64);
  const std::size_t T = counts.size();
  if (types.size() != T * W) {
    fail("a type table of " + std::to_string(T) + " types of " + std::to_string(m) +
         " centers needs " + std::to_string(T * W) + " words, got " +
         std::to_string(types.size()));
  }
  const std::uint64_t total = m * L;
  // Nodes: 0 source, 1..T types, T+1..T+m centers, T+m+1 sink.
  const std::size_t nodes = T + m + 2;
  if (nodes + types.size() * 64 >= std::numeric_limits<std::uint32_t>::max() / 4) {
    fail("a type table of " + std::to_string(T) + " types is too large for one flow");
  }
  const auto sink = static_cast<std::uint32_t>(T + m + 1);
  // Arcs with their capacities, as (from, to, capacity), forward arcs only.
  struct Edge {
    std::uint32_t from, to;
    std::uint64_t capacity;
  };
  std::vector<Edge> edges;
  edges.reserve(T + m);
  std::vector<std::size_t> bit_edges;  // index into edges of every type → center arc
  for (std::size_t t = 0; t < T; ++t) {
    edges.push_back({0, static_cast<std::uint32_t>(1 + t), std::min(counts[t], total)});
    for (std::size_t w = 0; w < W; ++w) {
      for (std::uint64_t bits = types[t * W + w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t j = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
        if (j >= m) fail("a type has center " + std::to_string(j) + " of " + std::to_string(m));
        bit_edges.push_back(edges.size());
        edges.push_back({static_cast<std::uint32_t>(1 + t), static_cast<std::uint32_t>(1 + T + j),
                         std::min(counts[t], L)});
      }
    }
  }
  for (std::uint64_t j = 0; j < m; ++j) {
    edges.push_back({static_cast<std::uint32_t>(1 + T + j), sink, L});
  }
  Network net;
  net.first.assign(nodes + 1, 0);
  for (const Edge& e : edges) {
    ++net.first[e.from + 1];
    ++net.first[e.to + 1];
  }
  for (std::size_t v = 0; v < nodes; ++v) net.first[v + 1] += net.first[v];
  net.arcs.resize(2 * edges.size());
  net.partner.resize(2 * edges.size());
  std::vector<std::uint32_t> fill(net.first.begin(), net.first.end() - 1);
  std::vector<std::uint32_t> forward(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    const std::uint32_t a = fill[e.from]++, b = fill[e.to]++;
    net.arcs[a] = {e.to, e.capacity};
    net.arcs[b] = {e.from, 0};
    net.partner[a] = b;
    net.partner[b] = a;
    forward[i] = a;
  }
  TypeFlow out;
  out.value = Dinic(net).run(0, sink);
  out.served.reserve(bit_edges.size());
  for (const std::size_t i : bit_edges) {
    out.served.push_back(edges[i].capacity - net.arcs[forward[i]].capacity);
  }
  return out;
}

}  // namespace lomvar
