// The five artwork images of the launcher's Steam shortcuts: PNG files made
// the same way, byte for byte, every time they are asked for.
#pragma once

#include <string>
#include <string_view>

namespace launcher {

enum class ArtworkKind { wide, portrait, hero, logo, icon };

struct ArtworkFile {
  ArtworkKind kind;
  std::string_view suffix;  // after the app id: ".png", "p.png", ...
  int width;
  int height;
};

inline constexpr ArtworkFile kArtworkFiles[] = {
    {ArtworkKind::wide, ".png", 920, 430},     {ArtworkKind::portrait, "p.png", 600, 900},
    {ArtworkKind::hero, "_hero.png", 1920, 620}, {ArtworkKind::logo, "_logo.png", 1280, 486},
    {ArtworkKind::icon, "_icon.png", 256, 256},
};

// The PNG of that kind; the icon differs between the two channels.
const std::string& artwork_png(ArtworkKind kind, bool testing);

// A PNG of one colour with a band of another (RGB, 8 bits).
std::string make_png(int width, int height, unsigned rgb, unsigned band_rgb);

}  // namespace launcher
