#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vantir/DataType.h"

namespace VANTIR {

// One agreed set of controller variables for one direction: the ordered
// names, the id the controller assigned, and one current value per name.
// Every operation on the values takes the recipe's own mutex, so values may be
// read and written from other threads while the client parses or packs.
class RavixRecipe {
 public:
  virtual ~RavixRecipe();
  RavixRecipe(const RavixRecipe&) = delete;
  RavixRecipe& operator=(const RavixRecipe&) = delete;

  // The variable names in wire order.
  const std::vector<std::string>& getRecipe() const;
  // The id the controller assigned (0 until the set-up answer is parsed).
  int getID() const;

  // Copies the value of `name` into `out` under the recipe's lock. Returns
  // false, leaving `out` untouched, when there is no such variable or when its
  // stored type is not exactly T.
  template <typename T>
  bool getValue(const std::string& name, T& out) const;

  // Stores `value` into `name` under the recipe's lock, converted to the type
  // the controller declared for it. Returns false, storing nothing, when there
  // is no such variable or when a scalar meets an array type (or an array a
  // different array type).
  template <typename T>
  bool setValue(const std::string& name, const T& value);

 protected:
  RavixRecipe();

  std::vector<std::string> recipe_list_;
  std::unordered_map<std::string, RavixTypeVariant> value_table_;  // guarded by update_mutex_
  std::atomic<int> recipe_id_{0};
  mutable std::mutex update_mutex_;

 private:
  static bool setVariantValue(RavixTypeVariant& stored, const vector3d_t& value);
  static bool setVariantValue(RavixTypeVariant& stored, const vector6d_t& value);
  static bool setVariantValue(RavixTypeVariant& stored, const vector6int32_t& value);
  static bool setVariantValue(RavixTypeVariant& stored, const vector6uint32_t& value);
};

using RavixRecipeSharedPtr = std::shared_ptr<RavixRecipe>;

}  // namespace VANTIR
