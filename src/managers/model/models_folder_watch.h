#pragma once
// Watches the models folder: a model file written, moved in, moved out or deleted there calls
// `changed` once things are quiet again, so that a file the user drops in is listed without a
// restart. Our own unfinished downloads ("{}.partial", "{}.extracting") are not looked at.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace tivok {

class ModelsFolderWatch {
 public:
  ModelsFolderWatch(std::filesystem::path folder, std::function<void()> changed,
                    std::chrono::milliseconds quiet = std::chrono::milliseconds(400));
  ~ModelsFolderWatch();
  ModelsFolderWatch(const ModelsFolderWatch&) = delete;
  ModelsFolderWatch& operator=(const ModelsFolderWatch&) = delete;

  // False when the folder could not be watched (it is then simply not followed).
  bool watching() const { return inotify_ >= 0; }

 private:
  void run();

  std::filesystem::path folder_;
  std::function<void()> changed_;
  std::chrono::milliseconds quiet_;
  int inotify_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

// Whether a change to the entry `name` of the models folder can change the list of models.
bool is_watched_model_name(const std::string& name);

}  // namespace tivok
