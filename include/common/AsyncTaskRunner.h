#pragma once
// One-off functions, and named queues whose functions run one after another, on a small pool of
// threads owned by the runner: at most MaxThreads run at once and further work waits for a free
// thread, so a burst cannot exhaust the process. A thread idle for IdleThreadTimeout ends.
// Nothing runs the next queued function or collects results by itself: the owner polls
// CheckAsyncTasks() (the main loop, once per iteration).
//
// Exceptions of the functions never escape: they are logged under "tasks" where the result is
// taken (CheckAsyncTasks, or the clearing thread).
//
// A function of the runner may clear it: its own result is not waited for (it cannot finish
// before the clearing returns) but stays in the runner, to be reaped like any other.

#include "common/Logger.h"
#include "common/ThreadSafeProperty.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

// The timed tasks' category; here because the runner sits below the framework and logs under it.
DECLARE_LOG_CATEGORY(LogTasks, Verbose);

class AsyncTaskRunner
{
	class Pool;

public:
	static constexpr size_t MaxThreads = 8;
	static constexpr std::chrono::milliseconds IdleThreadTimeout{2000};

	// A started function's result, and its job in the pool (0: none) to tell the caller's own.
	struct Started
	{
		std::future<void> Result;
		uint64_t Job = 0;
	};

	// Pending functions, and the future of the one started last.
	class TaskQueue : public std::queue<std::function<void()>>, public Lockable<std::recursive_mutex>
	{
	public:
		TaskQueue() = default;
		TaskQueue(const TaskQueue&) = delete;
		TaskQueue& operator=(const TaskQueue&) = delete;
		// Waits for the running function, then runs the pending ones on this thread.
		virtual ~TaskQueue();

		// Starts task now when nothing of this queue is unreaped, else appends it.
		void Add(const std::function<void()>& task);
		// Reaps the running function and starts the next one; false when the queue is done.
		bool Check();
		// Pending functions, the running one not counted.
		size_t Pending() const;

	protected:
		friend class AsyncTaskRunner;

		// Valid until the function started last has been reaped.
		Started mLastQueuedTask;
		// Where its functions run; null for a queue that is only emptied on the destroying thread.
		std::shared_ptr<Pool> mPool;
	};

	AsyncTaskRunner();
	AsyncTaskRunner(const AsyncTaskRunner&) = delete;
	AsyncTaskRunner& operator=(const AsyncTaskRunner&) = delete;
	virtual ~AsyncTaskRunner();

	void DoAsyncTask(const std::function<void()>& task);
	// maxTasks 0: no limit; otherwise a task beyond maxTasks pending ones is dropped.
	void QueueAsyncTask(const std::function<void()>& task, const std::string& queue_id, size_t maxTasks);
	// Reaps finished work; a failed function is logged at Error, never rethrown.
	void CheckAsyncTasks();
	// Runs the queue's pending functions on the calling thread; the running one is left alone.
	void ClearAsyncTaskQueue(const std::string& id);
	// Returns when every started and queued function has finished, the calling one excepted.
	void ClearAllTasks();
	// For the crash path, where a function may never return: waits for running functions until
	// deadline, leaves behind those still running then and drops queued ones that have not
	// started. False when anything was left behind or dropped. The calling function is not waited for.
	bool ClearAllTasks(std::chrono::steady_clock::time_point deadline);

protected:
	ThreadSafeProperty<std::list<Started>, std::mutex> mAsyncTasks;
	ThreadSafeProperty<std::map<std::string, TaskQueue>, std::mutex> mTaskQueues;

private:
	// Moves every started one-off and every queue out of the runner, but for the calling
	// function's own result (and its queue, with no pending functions), which stays.
	void TakeAllTasks(std::list<Started>& futures, std::map<std::string, TaskQueue>& queues);

	const std::shared_ptr<Pool> mPool;
};
