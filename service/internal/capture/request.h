// What the local API hands the development capture for each shown media object or newspaper post.
// Kept apart from the uploader so that the API needs nothing else of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvek::capture {

// Request kinds.
inline constexpr std::string_view kKindMO = "mo";
inline constexpr std::string_view kKindNewspaperPost = "newspaper_post";

// One capture request: a shown playlist item (kind "mo") or newspaper post ("newspaper_post").
// Indexes count from 0.
struct Request {
  std::string player_id;
  std::string kind;
  std::string media_object_id;
  std::string media_type;
  std::int64_t playlist_index = 0;
  std::int64_t playlist_total = 0;
  std::string post_id;
  std::int64_t post_index = 0;
  std::int64_t posts_total = 0;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace orvek::capture
