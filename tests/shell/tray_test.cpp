/*
 * Checks the tray's icon and its refusal to start: the embedded PNG is decoded from memory and
 * probed at four pixels, and Tray::start, called in a child process without a display, must return
 * null and leave the action cell at 0.
 */
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdlib>
#include <memory>

#include "shell/tray.h"
#include "shell/tray_icon.h"

namespace bf {
namespace {

TEST(TrayIcon, IsA128PixelParachuteOnTransparentGround) {
  const auto png = embedded_tray_icon_png();
  int width = 0;
  int height = 0;
  int channels = 0;
  std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels,
                            4),
      &stbi_image_free);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(width, 128);
  EXPECT_EQ(height, 128);
  EXPECT_EQ(channels, 4);
  // The decoder was asked for four bytes per pixel with alpha last, so (64, 40) reads byte (40 *
  // 128 + 64) * 4 + 3 = 20739.
  auto alpha = [&](int x, int y) { return pixels.get()[(y * width + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(127, 127), 0);
  EXPECT_EQ(alpha(64, 40), 255);   // canopy
  EXPECT_EQ(alpha(64, 106), 255);  // box
}

TEST(Tray, WithoutADisplayThereIsNoTray) {
  // The toolkit starts once per process: check in a fresh one, whatever ran here before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        TrayActionCell cell{0};
        const bool no_tray = Tray::start(cell) == nullptr;
        std::exit(no_tray && cell.load() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bf
