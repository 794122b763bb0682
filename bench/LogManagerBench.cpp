#include "TLogManager.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

DECLARE_LOG_CATEGORY(LogBenchHub, VeryVerbose);
DEFINE_LOG_CATEGORY(LogBenchHub, "bench-hub");

namespace
{
// A log manager with the console off whose dated file is /dev/null: the worker does all its
// work but the disk stays out of the measurement.
struct BenchLogManager
{
	BenchLogManager()
	{
		mDir = fs::temp_directory_path() / ("bench-logman-" + std::to_string(getpid()));
		fs::create_directories(mDir);
		mManager.SetSaveInterval(std::chrono::milliseconds(50)); // keeps the queue short
		const fs::path file = mDir / "hub.log";
		fs::create_symlink("/dev/null", mDir / ("hub_" + logs::FormatLocalTime(std::time(nullptr), "%F") + ".log"));
		mManager.Init(file.string());
	}
	~BenchLogManager()
	{
		mManager.Destroy();
		std::error_code ec;
		fs::remove_all(mDir, ec);
	}

	fs::path mDir;
	rtfwk_sdl2::TLogManager mManager;
};

std::unique_ptr<BenchLogManager> gManager;
} // namespace

// What a listener thread pays per logged connection: format, history, the manager's line and queue.
static void BM_LogThroughLogManager(benchmark::State& state)
{
	if (state.thread_index() == 0)
		gManager = std::make_unique<BenchLogManager>();
	for (auto _ : state)
		KEL_LOG(LogBenchHub, logs::Normal, "connection %d from %s closed", 1234, "127.0.0.1");
	if (state.thread_index() == 0)
		gManager.reset();
}
BENCHMARK(BM_LogThroughLogManager)->Threads(1)->Threads(2);
