// Kluva's application icon, drawn without a graphics library: a rounded tile
// in a violet-to-blue gradient with the five white bars of a level meter (the
// picture the Linux tray draws with cairo). Written as PNG images and packed
// into the macOS icon container (.icns) when the application bundle is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kluva::icon {

// `size` × `size` pixels, 8-bit RGBA, not premultiplied, rows top to bottom.
std::vector<std::uint8_t> draw(int size);

// A PNG file (8-bit RGBA, no interlacing) of `rgba`, `size` pixels square.
std::string png(std::vector<std::uint8_t> const& rgba, int size);

// An .icns file holding the icon at every size the Finder and the Dock ask
// for, 16 to 1024 pixels, each as a PNG entry.
std::string icns();

}
