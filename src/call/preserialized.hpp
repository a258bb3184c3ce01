#pragma once
// A result that is already JSON text, written into the response as it stands: for answers that
// pass stored records through without decoding and encoding them again.

#include <string>

namespace orvo {

struct PreserializedText {
  std::string text;  // one valid JSON value
};

}  // namespace orvo
