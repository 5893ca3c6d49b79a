// The tray icon stand-in at start-up: the idle image by appearance, a broken image is an error,
// a desktop without a tray host runs without an icon.
#include <gtest/gtest.h>

#include <fstream>

#include "fw/app.h"
#include "temp_dir.h"
#include "tray/tray.h"
#include "utils/resources.h"

namespace tivok {
namespace {

TEST(TrayIcon, ImageByAppearanceAndTheFailuresOfItsCreation) {
  fw::App app;
  app.manage(std::make_shared<ResourceDir>(ResourceDir{TIVOK_SOURCE_DIR}));
  auto light = create_tray_icon(app, true, true);
  ASSERT_TRUE(light.ok()) << light.error();
  ASSERT_TRUE(*light);
  EXPECT_EQ((*light)->image.filename(), "tray_idle_dark.png");
  EXPECT_EQ((*light)->tooltip, "Tivok Derizur v1.0.30");
  auto dark = create_tray_icon(app, false, true);
  ASSERT_TRUE(dark.ok());
  EXPECT_EQ((*dark)->image.filename(), "tray_idle.png");

  auto no_host = create_tray_icon(app, false, false);
  ASSERT_TRUE(no_host.ok()) << "a desktop without a tray host stopped the start";
  EXPECT_FALSE(*no_host);

  startup_test::TempDir dir;
  std::filesystem::create_directories(dir.path / "resources");
  std::ofstream(dir.path / "resources" / "tray_idle.png") << "not an image";
  fw::App broken;
  broken.manage(std::make_shared<ResourceDir>(ResourceDir{dir.path}));
  EXPECT_FALSE(create_tray_icon(broken, false, true).ok());
  EXPECT_FALSE(create_tray_icon(broken, true, true).ok()) << "a missing image";
  fw::App no_resources;
  EXPECT_FALSE(create_tray_icon(no_resources, false, true).ok()) << "an unresolvable path";
}

}  // namespace
}  // namespace tivok
