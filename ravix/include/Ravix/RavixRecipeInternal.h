#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Ravix/RavixRecipe.h"

namespace VANTIR {

// The protocol side of a recipe: decoding the controller's set-up answer and
// data packages, and packing outgoing data packages. Works on byte buffers
// only, never on a socket. Each operation holds update_mutex_ throughout, so
// values may be read and written from other threads meanwhile.
class RavixRecipeInternal : public RavixRecipe {
 public:
  explicit RavixRecipeInternal(const std::vector<std::string>& list);

  RavixRecipeInternal* asInternal() override { return this; }

  // Parses a set-up answer frame of `package_len` bytes at the front of
  // `package`. Throws VantirException RAVIX_RECIPE_PARSER_FAIL when the frame
  // has no id byte or does not fit `package` (nothing changed), or lists
  // another number of types than the recipe has names (the id is already
  // set); RAVIX_UNKNOW_VARIABLE_TYPE for a type name outside the protocol's
  // table (entries for the names before it remain).
  void parserTypePackage(int package_len, const std::vector<uint8_t>& package);
  // The same for the `frame_len` bytes of one frame at `frame`.
  void parserTypePackage(const uint8_t* frame, std::size_t frame_len);

  // Parses a data package frame of `package_len` bytes at the front of
  // `package` into the values. Returns false, changing nothing, when the frame
  // carries another recipe id. Throws VantirException RAVIX_RECIPE_PARSER_FAIL,
  // changing nothing, when the frame is shorter than the recipe's values or
  // does not fit `package`. Bytes of the frame past the values are ignored.
  bool parserDataPackage(int package_len, const std::vector<uint8_t>& package);
  // The same for the `frame_len` bytes of one frame at `frame`.
  bool parserDataPackage(const uint8_t* frame, std::size_t frame_len);

  // The payload of an outgoing data package: the recipe id's low byte, then
  // every value in wire order. Throws VantirException RAVIX_RECIPE_PARSER_FAIL
  // ("bad recipe") when a name has no value.
  std::vector<uint8_t> packToBytes();
  // Appends the same bytes to `out`; on a throw `out` is left as it was.
  void packTo(std::vector<uint8_t>& out);
};

}  // namespace VANTIR
