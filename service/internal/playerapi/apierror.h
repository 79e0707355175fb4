// The error of a player-API reply outside 2xx, and the rules that turn a reply body into a short
// message a person can read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvek::playerapi {

// A non-2xx reply: its HTTP status (429 also for a local cooldown refusal) and message.
struct APIError {
  int status = 0;
  std::string message;

  // `message`, or "player api error <status>" when it is empty.
  std::string Text() const;
  // An error whose text is Text() and whose HTTP status is `status`, so that wrapping keeps both
  // reachable (IsRateLimited, IsUnauthorized, AsAPIError).
  base::Error ToError() const;
};

// The APIError inside `err` (wrapped or not): the innermost cause that carries an HTTP status.
std::optional<APIError> AsAPIError(const base::Error& err);
// The error or one of its causes is a reply with status 429 / 401.
bool IsRateLimited(const base::Error& err);
bool IsUnauthorized(const base::Error& err);

// The message of an error reply body: the "detail", "message" or "error" of a JSON object, the
// exception text of an HTML error page, or the body itself, shortened to its last ": " part and cut
// to 200 bytes. Never empty; never throws. Cuts never split a UTF-8 character.
std::string ParseAPIErrorBody(std::string_view body);

}  // namespace orvek::playerapi
