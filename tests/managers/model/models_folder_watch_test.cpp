// The models-folder watch: a model file dropped in, or taken out, is listed without a restart;
// our own unfinished downloads are left alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "managers/model/model_manager.h"
#include "managers/model/models_folder_watch.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ModelsFolderWatch, NamesThatCanChangeTheList) {
  const std::pair<const char*, bool> cases[] = {
      {"my-model.bin", true},        {"whisper-small-q5_1.gguf", true}, {"bundle", true},
      {"m.gguf.partial", false},     {"bundle.extracting", false},       {".hidden.gguf", false},
      {"", false},
  };
  for (const auto& [name, watched] : cases) EXPECT_EQ(is_watched_model_name(name), watched) << name;
}

struct Listing {
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  // Waits for the `n`th "models-updated"; false after a generous cap.
  bool wait(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return updates >= n; });
  }
};

TEST(ModelsFolderWatch, AFileDroppedInOrTakenOutChangesTheListing) {
  test::TempDir dir;
  auto listing = std::make_shared<Listing>();
  ModelManagerOptions o;
  o.app_data_dir = [&]() -> fw::Result<fs::path> { return dir.path / "data"; };
  o.hf_cache_dir = dir.path / "hub";
  o.emit = [listing](const std::string& name, const nlohmann::json&) {
    if (name != "models-updated") return;
    {
      std::lock_guard lock(listing->mu);
      ++listing->updates;
    }
    listing->cv.notify_all();
  };
  o.catalog = std::make_shared<Catalog>();
  auto created = ModelManager::create(std::move(o));
  ASSERT_TRUE(created.ok()) << created.error();
  auto manager = created.value();
  auto watch = std::make_unique<ModelsFolderWatch>(manager->models_dir, [manager] { manager->rescan(); }, 50ms);
  ASSERT_TRUE(watch->watching());

  // An unfinished download first, then a finished file: only the finished one is listed.
  std::ofstream(manager->models_dir / "half.bin.partial") << "part";
  std::ofstream(manager->models_dir / "notebook-voice.bin") << "not a model";
  ASSERT_TRUE(listing->wait(1));
  auto found = manager->get_model_info("notebook-voice");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_custom);
  EXPECT_TRUE(found->is_downloaded);
  EXPECT_FALSE(manager->get_model_info("half"));

  // Taken out again: it is no longer offered as downloaded.
  const int before = [&] {
    std::lock_guard lock(listing->mu);
    return listing->updates;
  }();
  fs::remove(manager->models_dir / "notebook-voice.bin");
  ASSERT_TRUE(listing->wait(before + 1));
  auto gone = manager->get_model_info("notebook-voice");
  EXPECT_TRUE(!gone || !gone->is_downloaded);

  // Ends promptly, with nothing pending.
  watch.reset();
}

}  // namespace
}  // namespace tivok
