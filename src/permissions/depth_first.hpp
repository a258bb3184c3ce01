#pragma once
// A depth-first, pre-order walk whose pending work lives on the heap. Group graphs come from the
// database file, where nothing bounds their depth: a walk that recursed once per level would end
// the process on a deep enough chain. Here a chain of any length costs memory, never stack.

#include <cstddef>
#include <utility>
#include <vector>

namespace orvo {

// What the visitor decides for one node.
template <typename Node>
struct WalkStep {
  std::vector<Node> children;  // walked next, before the node's later siblings; empty: none
  bool stop = false;           // ends the whole walk
};

// Hands each node of `roots`, and in turn every child that `enter` returns for a node, to
// `enter(const Node&, unsigned depth)` in depth-first pre-order, exactly as the recursive walk
// "for each node: enter it, then walk its children" would: the nodes of `roots` come with
// `depth`, their children with depth + 1, and so on. Skipping revisits and limiting the depth
// are the visitor's business (it returns no children). Returns true when `enter` stopped it.
template <typename Node, typename Enter>
bool walk_depth_first(std::vector<Node> roots, unsigned depth, Enter&& enter) {
  struct Level {
    std::vector<Node> nodes;
    std::size_t next;
    unsigned depth;
  };
  std::vector<Level> levels;
  levels.push_back({std::move(roots), 0, depth});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.nodes.size()) {
      levels.pop_back();
      continue;
    }
    const unsigned node_depth = level.depth;
    WalkStep<Node> step = enter(std::as_const(level.nodes[level.next++]), node_depth);
    if (step.stop) return true;
    if (!step.children.empty()) levels.push_back({std::move(step.children), 0, node_depth + 1});
  }
  return false;
}

}  // namespace orvo
