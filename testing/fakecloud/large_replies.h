// Cloud replies at their caps, in the shapes of the cloud's own replies or built to cost a parser
// the most: for tests and benchmarks of what the service's memory does with them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvek::fakecloud {

inline constexpr std::size_t kMiB = 1 << 20;
// Stream items of PlaylistOfStreams that fit just under the 8 MiB playlist cap.
inline constexpr int kStreamItemsAtCap = 111'800;

// A playlist "PL" of `count` stream items (about 69 bytes each) or images (about 135 bytes each,
// whose files come from port 9 of loopback, which refuses: each download fails at once).
inline std::string PlaylistOfStreams(int count) {
  std::string out = R"({"id":"PL","name":"Bench","media_objects":[)";
  char buf[128];
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    std::snprintf(buf, sizeof buf, R"({"id":"mo-%06d","type":"stream","config":{"stream":"rtsp://cam/%06d"}})", i, i);
    out += buf;
  }
  return out + "]}";
}

inline std::string PlaylistOfImages(int count) {
  std::string out = R"({"id":"PL","name":"Bench","media_objects":[)";
  char buf[256];
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    std::snprintf(buf, sizeof buf,
                  R"({"id":"mo-%06d","type":"image","media":{"id":"m-%06d","minio_url":)"
                  R"("http://127.0.0.1:9/m/%06d.png","mime_type":"image/png"}})",
                  i, i, i);
    out += buf;
  }
  return out + "]}";
}

// Arrays nested `depth` deep, joined by commas, up to `bytes`: the most tree a parser builds per
// byte of text.
inline std::string DeepArrays(std::size_t bytes, int depth) {
  const std::string one = std::string(depth, '[') + std::string(depth, ']');
  std::string out;
  while (out.size() + one.size() + 1 <= bytes) {
    if (!out.empty()) out += ',';
    out += one;
  }
  return out;
}

// The same of arrays and objects in turn, each object of one member ([{"a":[{"a":[]}]}]): a tree
// of both kinds of container.
inline std::string DeepArraysAndObjects(std::size_t bytes, int depth) {
  std::string open;
  std::string close;
  for (int level = 0; level + 1 < depth; ++level) {
    open += level % 2 == 0 ? "[" : R"({"a":)";
    close.insert(0, level % 2 == 0 ? "]" : "}");
  }
  const std::string one = open + (depth % 2 == 1 ? "[]" : "{}") + close;
  std::string out;
  while (out.size() + one.size() + 1 <= bytes) {
    if (!out.empty()) out += ',';
    out += one;
  }
  return out;
}

// The record of player `id` just under its 4 MiB cap, with a member whose arrays reach 62 levels
// (the bound is 64) and `slots` as its schedule.
inline std::string PlayerWithDeepMember(std::string_view id, std::string_view slots = "[]") {
  const std::string head = R"({"id":")" + std::string(id) + R"(","name":"Hall","schedule_slots":)" +
                           std::string(slots) + R"(,"layout":[)";
  return head + DeepArrays(4 * kMiB - head.size() - 2, 60) + "]}";
}

// A playlist "PL" just under its 8 MiB cap, of one stream item with a member whose arrays reach 62
// levels.
inline std::string PlaylistWithDeepMember() {
  const std::string head =
      R"({"id":"PL","name":"Bench","media_objects":[{"id":"mo-1","type":"stream","config":{"stream":"rtsp://cam/1"},)"
      R"("layout":[)";
  return head + DeepArrays(8 * kMiB - head.size() - 4, 58) + "]}]}";
}

// The same playlist with that member inside the item's configuration, which the service keeps and
// passes on to the display (63 levels counted from the playlist, still inside the bound).
inline std::string PlaylistWithDeepConfig() {
  std::string out = PlaylistWithDeepMember();
  constexpr std::string_view kMember = R"(},"layout":)";
  out.replace(out.find(kMember), kMember.size(), R"(,"layout":)");
  out.insert(out.size() - 2, "}");
  return out;
}

// Newspaper posts just under their 8 MiB cap that are one post, with a member whose containers
// reach 63 levels counted from the posts (the bound is 64): arrays, or arrays and objects in turn;
// a member of the post, or of the one picture of its media list (which has no address, so nothing
// is downloaded). Written compact with sorted keys, as the service stores posts.
inline std::string NewspaperPostWithDeepMember(bool with_objects, bool in_picture) {
  const std::string head = in_picture ? R"({"data":[{"post":{"id":1,"media_list":[{"id":"m-1","layout":[)"
                                      : R"({"data":[{"post":{"id":1,"layout":[)";
  const std::string tail = in_picture ? "]}]}}]}" : "]}}]}";
  const int depth = in_picture ? 56 : 58;
  const std::size_t room = 8 * kMiB - head.size() - tail.size();
  return head + (with_objects ? DeepArraysAndObjects(room, depth) : DeepArrays(room, depth)) + tail;
}

}  // namespace orvek::fakecloud
