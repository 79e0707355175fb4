// Reading spans of JSON text as they stand, for values that must reach their consumer as they were
// written. The text must already be known to be valid JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvek::base::rawjson {

// The elements of an array, each as its own text (blanks around it removed).
std::vector<std::string_view> Elements(std::string_view array);
// The members of an object in text order: decoded key and value text.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object);
// `text` without the blanks outside strings.
std::string Compact(std::string_view text);

}  // namespace orvek::base::rawjson
