#pragma once

#include <variant>

#include "sedgeline/tree/tree.h"

namespace sedgeline::any_tree {

// What the database holds per partition. The key-value separated kind joins the variant when
// it exists.
struct AnyTree {
  std::variant<tree::Tree> kind;

  AnyTree(tree::Tree t) : kind(std::move(t)) {}
};

}  // namespace sedgeline::any_tree
