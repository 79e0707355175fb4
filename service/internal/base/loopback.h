// Whether a host names this machine's loopback interface, for the rules that trust only callers
// and peers on this machine.
#pragma once

#include <string_view>

namespace orvek::base {

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8, the IPv6 loopback address in
// any spelling, and an IPv4-mapped IPv6 address in 127.0.0.0/8; an IPv6 address may stand in
// brackets. `host` carries no port. Anything else, names that merely resolve to loopback included,
// is false.
bool IsLoopbackHost(std::string_view host);

}  // namespace orvek::base
