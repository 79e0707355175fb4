// Answers shared by the fake's route tables.
#pragma once

#include <nlohmann/json.hpp>

#include "fakecloud/fakecloud.h"

namespace orvek::fakecloud::internal {

inline Reply Json(int status, const nlohmann::json& body) {
  return Reply{.status = status, .body = body.dump()};
}

}  // namespace orvek::fakecloud::internal
