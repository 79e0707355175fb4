#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mediaaudit/camera.h"

namespace orvek::mediaaudit {
namespace {

struct HandleDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
  void operator()(unsigned char* p) const { tjFree(p); }
};

struct Header {
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
};

base::Result<Header> ReadHeader(tjhandle h, const std::string& jpeg) {
  Header hd;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &hd.width, &hd.height, &hd.subsamp,
                          &hd.colorspace) != 0)
    return std::unexpected(base::Errorf("decode jpeg: {}", tjGetErrorStr2(h)));
  return hd;
}

// What decoding a JPEG would take, read from its markers alone: the frame (size, components and
// their sampling), how many scans follow and how many blocks they cover all told. The entropy-coded
// data is skipped, not decoded.
struct Shape {
  bool has_frame = false;
  int width = 0;
  int height = 0;
  bool progressive = false;
  struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
  };
  std::vector<Component> components;
  int scans = 0;
  // A scan covers fewer components than the frame: the decoder then keeps the coefficients of the
  // whole picture, as it does for a progressive one, even when no further scan comes.
  bool partial_scan = false;
  std::uint64_t block_reads = 0;  // blocks each scan walks, summed over the scans

  int MaxH() const {
    int m = 1;
    for (const auto& c : components) m = std::max(m, c.h);
    return m;
  }
  int MaxV() const {
    int m = 1;
    for (const auto& c : components) m = std::max(m, c.v);
    return m;
  }
  // Blocks of one component, as the decoder lays them out (rounded up to whole MCUs).
  std::uint64_t Blocks(const Component& c) const {
    const auto ceil_div = [](std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; };
    const std::uint64_t mcu_cols = ceil_div(static_cast<std::uint64_t>(width), 8u * MaxH());
    const std::uint64_t mcu_rows = ceil_div(static_cast<std::uint64_t>(height), 8u * MaxV());
    return mcu_cols * static_cast<std::uint64_t>(c.h) * mcu_rows * static_cast<std::uint64_t>(c.v);
  }
  // Memory the decode takes: the RGB picture and, when it comes in several scans, the coefficients
  // of the whole picture (64 of 2 bytes a block), which the decoder keeps until the last scan.
  std::uint64_t DecodeBytes() const {
    std::uint64_t bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3;
    if (progressive || partial_scan || scans > 1)
      for (const auto& c : components) bytes += Blocks(c) * 128;
    return bytes;
  }
};

std::uint16_t U16At(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

// Reads the markers up to the end of the picture (or of the bytes). A picture that breaks off
// gives what was read so far; the decoder judges the rest. Between segments the decoder skips
// whatever is not a marker (with only a warning) and would go on to segments this walk never saw,
// so such bytes, and a segment length too short to be one, refuse the picture.
base::Result<Shape> ReadShape(std::string_view b) {
  Shape shape;
  std::size_t i = 2;
  while (i + 1 < b.size()) {
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    if (static_cast<unsigned char>(b[i]) != 0xFF || marker == 0x00)
      return std::unexpected(base::Errorf("decode jpeg: stray data between segments at byte {}", i));
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xD9 || i + 3 >= b.size()) return shape;
    const std::size_t len = U16At(b, i + 2);
    if (len < 2) return std::unexpected(base::Errorf("decode jpeg: bad segment length at byte {}", i));
    if (i + 2 + len > b.size()) return shape;
    const std::string_view body = b.substr(i + 4, len - 2);
    i += 2 + len;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (shape.has_frame || body.size() < 6) continue;
      shape.has_frame = true;
      shape.height = U16At(body, 1);
      shape.width = U16At(body, 3);
      shape.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      const std::size_t n = static_cast<unsigned char>(body[5]);
      for (std::size_t k = 0; k < n && 6 + 3 * k + 2 < body.size(); ++k) {
        const auto sampling = static_cast<unsigned char>(body[6 + 3 * k + 1]);
        shape.components.push_back({.id = static_cast<unsigned char>(body[6 + 3 * k]),
                                    .h = std::clamp(sampling >> 4, 1, 4),
                                    .v = std::clamp(sampling & 0x0F, 1, 4)});
      }
      continue;
    }
    if (marker != 0xDA) continue;
    ++shape.scans;
    const std::size_t n = body.empty() ? 0 : static_cast<unsigned char>(body[0]);
    if (shape.has_frame && n < shape.components.size()) shape.partial_scan = true;
    for (std::size_t k = 0; k < n && 1 + 2 * k < body.size(); ++k) {
      const int id = static_cast<unsigned char>(body[1 + 2 * k]);
      for (const auto& c : shape.components)
        if (c.id == id) shape.block_reads += shape.Blocks(c);
    }
    // The entropy-coded data runs to the next marker that is neither a stuffed 0xFF nor a restart.
    while (i + 1 < b.size()) {
      if (static_cast<unsigned char>(b[i]) == 0xFF) {
        const auto next = static_cast<unsigned char>(b[i + 1]);
        if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
      }
      ++i;
    }
  }
  return shape;
}

// Refuses, before anything is decoded, a picture whose decode would cost more than a photo may.
base::Status CheckDecodeBounds(const Shape& shape) {
  if (!shape.has_frame) return {};
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(shape.width) * static_cast<std::uint64_t>(shape.height);
  if (pixels > kMaxPhotoPixels)
    return std::unexpected(base::Errorf("decode jpeg: image too large ({}x{})", shape.width, shape.height));
  if (shape.scans > kMaxPhotoScans)
    return std::unexpected(
        base::Errorf("decode jpeg: too many scans ({}, at most {})", shape.scans, kMaxPhotoScans));
  if (shape.block_reads > kMaxPhotoBlockReads)
    return std::unexpected(
        base::Errorf("decode jpeg: too much work to decode ({} scans over {}x{}: {} block "
                     "reads, at most {})",
                     shape.scans, shape.width, shape.height, shape.block_reads, kMaxPhotoBlockReads));
  if (const std::uint64_t bytes = shape.DecodeBytes(); bytes > kMaxPhotoDecodeBytes)
    return std::unexpected(base::Errorf("decode jpeg: too much memory to decode ({} MiB, at most {} MiB)",
                                        (bytes + (1 << 20) - 1) >> 20, kMaxPhotoDecodeBytes >> 20));
  return {};
}

}  // namespace

base::Result<std::string> EnsureJPEGUnderLimit(std::string jpeg, std::size_t limit) {
  // Whatever its size: a picture that is costly to decode is a bomb for whoever decodes it, here
  // or later.
  auto shape = ReadShape(jpeg);
  if (!shape) return std::unexpected(shape.error());
  if (auto st = CheckDecodeBounds(*shape); !st) return std::unexpected(st.error());
  if (jpeg.size() <= limit) return jpeg;

  Handle dec(tjInitDecompress());
  if (!dec) return std::unexpected(base::Error("decode jpeg: cannot start the decoder"));
  auto header = ReadHeader(dec.get(), jpeg);
  if (!header) return std::unexpected(header.error());
  if (static_cast<std::uint64_t>(header->width) * static_cast<std::uint64_t>(header->height) >
      kMaxPhotoPixels)
    return std::unexpected(
        base::Errorf("decode jpeg: image too large ({}x{})", header->width, header->height));

  const int w = header->width, h = header->height;
  std::string rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, '\0');
  // A warning means corrupt data the decoder went past, out of sight of the bounds above: the
  // photo fails, and the decoder stops at once rather than going on.
  if (tjDecompress2(dec.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                    static_cast<unsigned long>(jpeg.size()), reinterpret_cast<unsigned char*>(rgb.data()), w,
                    0, h, TJPF_RGB, TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0)
    return std::unexpected(base::Errorf("decode jpeg: {}", tjGetErrorStr2(dec.get())));
  jpeg.clear();
  jpeg.shrink_to_fit();

  Handle enc(tjInitCompress());
  if (!enc) return std::unexpected(base::Error("encode jpeg: cannot start the encoder"));
  unsigned long last = 0;
  for (int quality : {85, 70, 55, 40}) {
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(enc.get(), reinterpret_cast<const unsigned char*>(rgb.data()), w, 0, h,
                               TJPF_RGB, &raw, &size, TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, BufferDeleter> out(raw);
    if (rc != 0) return std::unexpected(base::Errorf("encode jpeg: {}", tjGetErrorStr2(enc.get())));
    last = size;
    if (size <= limit) return std::string(reinterpret_cast<const char*>(raw), size);
  }
  return std::unexpected(base::Errorf("jpeg still too large after compress: {}", last));
}

}  // namespace orvek::mediaaudit
