#pragma once
// The panel's fonts: the embedded Chinese face ("cjk", its bold face for headings) at every
// size the panel uses, with the symbol, Thai, Devanagari and emoji faces merged behind it,
// all sharing the one embedded copy of each file.
//
// The atlas holds only the characters seen so far: the UI texts and Latin-1 at start, then
// every new character of names and texts as it appears (request_glyphs), added by a
// rebuild between two frames. Owned and used by the GUI thread only.
#include <cstddef>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace bf {

class PanelFonts {
 public:
  // Sizes in points; the first one is the toolkit's default font (buttons, text box).
  static constexpr float DEFAULT_SIZE = 13.0f;

  // Builds the atlas with the seed characters. `atlas` must outlive this object.
  explicit PanelFonts(ImFontAtlas& atlas);
  PanelFonts(const PanelFonts&) = delete;
  PanelFonts& operator=(const PanelFonts&) = delete;

  // The font of the given size and weight, valid until the next rebuild.
  ImFont* font(float size, bool bold = false) const;

  // Notes the characters of `text`; those not drawn yet join the atlas at the next rebuild.
  void request_glyphs(std::string_view text);

  // Rebuilds the atlas when characters were requested since the last build; true when it
  // did, so the renderer uploads the atlas texture again.
  bool rebuild_if_needed();
  bool rebuild_pending() const { return pending_; }

  // Characters in the atlas (not all of them may exist in the fonts).
  std::size_t glyph_count() const { return wanted_count_; }

 private:
  void build();

  // A peer could send a text made of tens of thousands of distinct characters; beyond this
  // many (twice what everyday Chinese uses) the atlas stops growing, so its texture stays
  // near 50 MiB instead of hundreds, and further new characters draw as the fallback glyph.
  static constexpr std::size_t MAX_GLYPHS = 8192;

  ImFontAtlas& atlas_;
  // Indexed by code point, U+0000 to U+10FFFF.
  std::vector<bool> wanted_;  // characters of the atlas
  std::vector<bool> tried_;   // characters already requested, so none rebuilds twice
  std::size_t wanted_count_ = 0;
  bool pending_ = false;
  ImVector<ImWchar> ranges_;  // must stay alive while the atlas refers to it
};

}  // namespace bf
