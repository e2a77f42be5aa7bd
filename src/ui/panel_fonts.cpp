#include "ui/panel_fonts.h"

#include <imgui_freetype.h>

#include <array>
#include <cstring>

#include "ui/embedded_assets.h"
#include "ui/ui_texts.h"
#include "ui/utf8.h"

namespace bf {
namespace {

struct FontStyle {
  float size;
  bool bold;
};

// Atlas index i holds FONT_STYLES[i]; merged faces add no entries. Index 0 is the default.
constexpr std::array<FontStyle, 8> FONT_STYLES{{{PanelFonts::DEFAULT_SIZE, false},
                                                {10.0f, false},
                                                {11.0f, false},
                                                {12.0f, false},
                                                {12.0f, true},
                                                {14.0f, true},
                                                {17.0f, false},
                                                {18.0f, false}}};

ImFontConfig font_config(const char* name, bool bold, bool merge) {
  ImFontConfig config;
  // This toolkit version copies font data it is told it does not own, once per size (two
  // faces of 16 MB and 0.7 MB, eight sizes). Claimed as owned it is used in place; the
  // claim is withdrawn right after adding (add_font), so nothing frees the embedded bytes.
  config.FontDataOwnedByAtlas = true;
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.MergeMode = merge;
  config.FontBuilderFlags = bold ? ImGuiFreeTypeBuilderFlags_Bold : 0;
  std::strncpy(config.Name, name, sizeof(config.Name) - 1);
  return config;
}

void add_font(ImFontAtlas& atlas, std::span<const unsigned char> file, float size,
              const ImFontConfig& config, const ImWchar* ranges) {
  // The builders only read the font data.
  atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data()), static_cast<int>(file.size()),
                             size, &config, ranges);
  atlas.ConfigData.back().FontDataOwnedByAtlas = false;
}

}  // namespace

PanelFonts::PanelFonts(ImFontAtlas& atlas) : atlas_(atlas) {
  for (std::uint32_t c = 0x20; c <= 0xFF; ++c) wanted_.set(c);
  for (const TextPair& pair : texts::ALL_PAIRS) {
    request_glyphs(pair.zh);
    request_glyphs(pair.en);
  }
  request_glyphs(texts::OPEN_MISSING);
  request_glyphs(texts::OPEN_NO_APP);
  request_glyphs(texts::SYMBOLS);
  request_glyphs("0123456789 Brackenfly");
  build();
}

ImFont* PanelFonts::font(float size, bool bold) const {
  for (std::size_t i = 0; i < FONT_STYLES.size(); ++i) {
    if (FONT_STYLES[i].size == size && FONT_STYLES[i].bold == bold &&
        i < static_cast<std::size_t>(atlas_.Fonts.Size)) {
      return atlas_.Fonts[static_cast<int>(i)];
    }
  }
  return atlas_.Fonts.Size > 0 ? atlas_.Fonts[0] : nullptr;
}

void PanelFonts::request_glyphs(std::string_view text) {
  for_each_codepoint(text, [this](std::uint32_t c, std::size_t) {
    // ImWchar is 16 bits in this toolkit build: nothing beyond the BMP can be drawn.
    if (c < 0x20 || c >= wanted_.size() || tried_.test(c)) return;
    tried_.set(c);
    if (wanted_.test(c) || wanted_.count() >= MAX_GLYPHS) return;
    wanted_.set(c);
    pending_ = true;
  });
}

bool PanelFonts::rebuild_if_needed() {
  if (!pending_) return false;
  build();
  return true;
}

void PanelFonts::build() {
  pending_ = false;
  ranges_.clear();
  for (std::size_t c = 1; c < wanted_.size(); ++c) {
    if (!wanted_.test(c)) continue;
    std::size_t last = c;
    while (last + 1 < wanted_.size() && wanted_.test(last + 1)) ++last;
    ranges_.push_back(static_cast<ImWchar>(c));
    ranges_.push_back(static_cast<ImWchar>(last));
    c = last;
  }
  ranges_.push_back(0);

  atlas_.Clear();
  atlas_.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const auto cjk = embedded_cjk_font();
  const auto symbols = embedded_symbol_font();
  for (const FontStyle& style : FONT_STYLES) {
    add_font(atlas_, cjk, style.size, font_config("cjk", style.bold, false), ranges_.Data);
    // Merged behind: it only fills characters the Chinese face lacks.
    add_font(atlas_, symbols, style.size, font_config("symbols", style.bold, true), ranges_.Data);
  }
  atlas_.Build();
}

}  // namespace bf
