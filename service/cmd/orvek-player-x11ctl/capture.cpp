#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "x11ctl.h"

namespace orvek::x11ctl {
namespace {

int Shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// A channel of `bits` width scaled to 8 bits.
unsigned char Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  const int shift = Shift(mask);
  const unsigned long max = mask >> shift;
  return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

bool WriteAll(const unsigned char* data, unsigned long size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<unsigned long>(n);
  }
  return true;
}

}  // namespace

int CaptureJPEG(Display* dpy, int quality) {
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const int width = DisplayWidth(dpy, screen);
  const int height = DisplayHeight(dpy, screen);
  XImage* image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (!image) {
    Complain("capture: the X server returned no image");
    return kExitFailed;
  }

  // The usual 24-bit TrueColor layout is handed to the encoder as it is; anything else is
  // converted pixel by pixel.
  const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image->data);
  int pitch = image->bytes_per_line;
  int format = -1;
  if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
      image->blue_mask == 0xff) {
    format = image->byte_order == LSBFirst ? TJPF_BGRX : TJPF_XRGB;
  }
  std::vector<unsigned char> rgb;
  if (format < 0) {
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        rgb[i++] = Channel(p, image->red_mask);
        rgb[i++] = Channel(p, image->green_mask);
        rgb[i++] = Channel(p, image->blue_mask);
      }
    }
    pixels = rgb.data();
    pitch = width * 3;
    format = TJPF_RGB;
  }

  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc =
      tj ? tjCompress2(tj, pixels, width, pitch, height, format, &jpeg, &size, TJSAMP_420, quality, 0) : -1;
  int exit_code = kExitOK;
  if (rc != 0) {
    Complain(std::string("capture: encode: ") + (tj ? tjGetErrorStr2(tj) : "no encoder"));
    exit_code = kExitFailed;
  } else if (!WriteAll(jpeg, size)) {
    Complain("capture: write: standard output closed");
    exit_code = kExitFailed;
  }
  if (jpeg) tjFree(jpeg);
  if (tj) tjDestroy(tj);
  XDestroyImage(image);
  return exit_code;
}

}  // namespace orvek::x11ctl
