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

constexpr std::size_t CODE_POINTS = 0x110000;

ImFontConfig font_config(const char* name, bool merge) {
  ImFontConfig config;
  // This toolkit version copies font data it is told it does not own, once per size (a
  // face of 16 MB and several smaller ones, eight sizes). Claimed as owned it is used in place; the
  // claim is withdrawn right after adding (add_font), so nothing frees the embedded bytes.
  config.FontDataOwnedByAtlas = true;
  config.OversampleH = 1;
  config.OversampleV = 1;
  config.MergeMode = merge;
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

PanelFonts::PanelFonts(ImFontAtlas& atlas)
    : atlas_(atlas), wanted_(CODE_POINTS), tried_(CODE_POINTS) {
  for (std::uint32_t c = 0x20; c <= 0xFF; ++c) wanted_[c] = true;
  wanted_count_ = 0xFF - 0x20 + 1;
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
    if (c < 0x20 || c >= CODE_POINTS || tried_[c]) return;
    tried_[c] = true;
    if (wanted_[c] || wanted_count_ >= MAX_GLYPHS) return;
    wanted_[c] = true;
    ++wanted_count_;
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
  for (std::size_t c = 1; c < CODE_POINTS; ++c) {
    if (!wanted_[c]) continue;
    std::size_t last = c;
    while (last + 1 < CODE_POINTS && wanted_[last + 1]) ++last;
    ranges_.push_back(static_cast<ImWchar>(c));
    ranges_.push_back(static_cast<ImWchar>(last));
    c = last;
  }
  ranges_.push_back(0);

  atlas_.Clear();
  atlas_.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const auto cjk = embedded_cjk_font();
  // Merged behind the main face, in this order: each fills only characters that the faces
  // before it lack.
  const std::array<std::pair<const char*, std::span<const unsigned char>>, 4> merged{{
      {"symbols", embedded_symbol_font()},
      {"thai", embedded_thai_font()},
      {"devanagari", embedded_devanagari_font()},
      {"emoji", embedded_emoji_font()},
  }};
  for (const FontStyle& style : FONT_STYLES) {
    if (style.bold) {
      // The bold face holds the panel's fixed texts only; anything else falls back to the
      // regular face rather than to "?".
      add_font(atlas_, embedded_cjk_bold_font(), style.size, font_config("cjk-bold", false),
               ranges_.Data);
      add_font(atlas_, cjk, style.size, font_config("cjk", true), ranges_.Data);
    } else {
      add_font(atlas_, cjk, style.size, font_config("cjk", false), ranges_.Data);
    }
    for (const auto& [name, file] : merged) {
      add_font(atlas_, file, style.size, font_config(name, true), ranges_.Data);
    }
  }
  atlas_.Build();
}

}  // namespace bf
