#include <turbojpeg.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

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

// The size the frame header declares, read by walking the markers up to the first frame header
// (the decoder's own header reader refuses some sizes with a message that hides them).
std::optional<std::pair<int, int>> DeclaredSize(std::string_view b) {
  std::size_t i = 2;
  while (i + 1 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA || i + 3 >= b.size()) return std::nullopt;
    const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[i + 2])) << 8) |
                            static_cast<unsigned char>(b[i + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (len < 7 || i + 8 >= b.size()) return std::nullopt;
      auto u16 = [&](std::size_t at) {
        return (static_cast<int>(static_cast<unsigned char>(b[at])) << 8) |
               static_cast<unsigned char>(b[at + 1]);
      };
      return std::make_pair(u16(i + 7), u16(i + 5));
    }
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> EnsureJPEGUnderLimit(std::string jpeg, std::size_t limit) {
  // Whatever its size: a header declaring a huge picture is a decompression bomb for whoever
  // decodes it, here or later.
  if (auto size = DeclaredSize(jpeg);
      size &&
      static_cast<std::uint64_t>(size->first) * static_cast<std::uint64_t>(size->second) > kMaxPhotoPixels)
    return std::unexpected(base::Errorf("decode jpeg: image too large ({}x{})", size->first, size->second));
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
  if (tjDecompress2(dec.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                    static_cast<unsigned long>(jpeg.size()), reinterpret_cast<unsigned char*>(rgb.data()), w,
                    0, h, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(dec.get()) != TJERR_WARNING)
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
