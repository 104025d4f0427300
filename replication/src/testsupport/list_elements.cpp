/*
 * Cuts a JSON array into the texts of its top-level objects in one scan that tracks brace depth
 * and strings, without parsing values.
 */
#include "testsupport/list_elements.h"

#include <algorithm>
#include <cstddef>

namespace repl::testing {

std::vector<std::string> listElements(const std::string& array) {
  std::vector<std::string> elements;
  std::size_t depth = 0, start = 0;
  bool inString = false;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const char c = array[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" doesn't end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' && depth++ == 0) {
      start = i;
    } else if (c == '}' && --depth == 0) {
      elements.push_back(array.substr(start, i + 1 - start));
    }
  }
  return elements;
}

std::vector<std::string> sortedListElements(const std::string& array) {
  std::vector<std::string> elements = listElements(array);
  std::ranges::sort(elements);
  return elements;
}

}  // namespace repl::testing
