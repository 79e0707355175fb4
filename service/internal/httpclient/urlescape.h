// Percent-encoding of values placed into URLs, so that an id from the cloud or a request stays one
// path segment or one query value and can't reach another route.
#pragma once

#include <string>
#include <string_view>

namespace orvek::httpclient {

// `s` as one path segment: letters, digits and "-._~" stay, every other byte becomes %XX (upper
// case), so "/", "?", "#" and "%" can't leave the segment. A segment of only "." or ".." has its
// dots encoded too, so it can't climb a level.
std::string EscapePathSegment(std::string_view s);

// `s` as a query value: letters, digits and "-._~" stay, a blank becomes "+", every other byte
// becomes %XX (upper case).
std::string QueryEscape(std::string_view s);

}  // namespace orvek::httpclient
