// The elements of a list answer (a compact JSON array of objects), each as
// it is written, for comparing lists whose order may differ. Stateless;
// thread-safe.
#pragma once

#include <string>
#include <vector>

namespace repl::testing {

// Each object of `array`, byte for byte, in its order.
std::vector<std::string> listElements(const std::string& array);

// The same, sorted: equal for two lists of the same elements in any order.
std::vector<std::string> sortedListElements(const std::string& array);

}  // namespace repl::testing
