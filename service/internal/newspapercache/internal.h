// Reading the cloud's post lists: the few keys the cache relies on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "newspapercache/cache.h"

namespace orvek::newspapercache::internal {

// The first of `a`, `b` whose value is present, not null and not blank, in its text form, trimmed.
std::string FirstString(const nlohmann::json& media, const char* a, const char* b = nullptr);
// The post's media objects: "media_list", or "mediaList" when that holds no array; objects only.
std::vector<const nlohmann::json*> MediaList(const nlohmann::json& post);
// Every media object of every post of a post list, in order.
void ForEachMedia(const nlohmann::json& posts, const std::function<void(const nlohmann::json&)>& fn);
// id + "." + the MIME type's extension (or "jpg"); "" without an id.
std::string MediaFileName(const nlohmann::json& media);
// The address a media object's picture is downloaded from: its minio address (its remote one when
// it has none) when that is http or https, else its remote address; "" when there is none.
// `first_is_http` tells whether the first case held.
std::string ImageAddress(const nlohmann::json& media, bool* first_is_http = nullptr);
// In the posts, the cloud address of the first media object whose MediaFileName is `file_name`
// and whose remote (else minio) address is http or https.
std::optional<std::string> RemoteURLForMediaFile(std::string_view posts, std::string_view file_name);

}  // namespace orvek::newspapercache::internal
