#pragma once
// The jobs of a run without a window: the compute-device listing, the model listing and the
// transcription of one WAV file, with their printed results and exit codes.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "base/result.h"
#include "managers/model/model_info.h"
#include "vocrin_cpp/vocrin_binding.h"

namespace fw {
class App;
}

namespace tivok {

// "index={} kind={} name={} vram={}MB"; a processor has no "vram" (its memory is the machine's).
std::string device_line(const vocrin_cpp::VocrinDeviceInfo& device);
// The lines of the device listing, without their line breaks.
std::vector<std::string> device_listing(const std::vector<vocrin_cpp::VocrinDeviceInfo>& devices);
// The lines of the plain model listing, without their line breaks.
std::vector<std::string> model_listing(const std::vector<ModelInfo>& models);

struct HeadlessStreams {
  std::ostream& out;
  std::ostream& err;
};

// Runs the requested jobs in order (devices, models, transcription); 0, 1 or 2.
int32_t run_headless(fw::App& app, const CliArgs& args);
int32_t run_headless(fw::App& app, const CliArgs& args, HeadlessStreams streams);

// The job thread's body: runs the jobs, unloads the model, flushes both streams and ends the run
// with the jobs' exit code.
void headless_job(fw::App& app, CliArgs args);
// The exit code of the job once it ended: a quit by a signal ends the loop before the job has
// said how it went, and the job's own code is the process's.
std::optional<int32_t> headless_job_code();
// Asks the running job to end before its next run (the quit's stopper; it also cancels the run).
void stop_headless_job();

}  // namespace tivok
