#include "common/AsyncTaskRunner.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

DEFINE_LOG_CATEGORY(LogTasks, "tasks");

namespace
{
// The pool job that the calling thread runs, so that a clearing can leave its own result alone.
struct RunningJob
{
	const void* Pool = nullptr;
	uint64_t Job = 0;
};
thread_local RunningJob tRunning;
} // namespace

// Worker threads of one runner. Submit queues a job and starts a thread when none is idle and
// fewer than the maximum exist. A worker takes jobs until it has waited IdleThreadTimeout for
// one, then hands its own thread object to mEnded, which the next Submit or Stop joins. Each
// worker holds the pool, so Stop may be called from a worker: that thread is detached instead of
// joined and ends after its job. Each job has a number, which JobHere gives on its thread.
class AsyncTaskRunner::Pool : public std::enable_shared_from_this<Pool>
{
public:
	Pool(size_t maxThreads, std::chrono::milliseconds idleTimeout) : mMaxThreads(maxThreads), mIdleTimeout(idleTimeout)
	{
	}

	Started Submit(const std::function<void()>& task)
	{
		Job job{task, {}, 0};
		Started result{job.Done.get_future(), 0};
		std::vector<std::thread> ended;
		{
			std::unique_lock<std::mutex> lock(mMutex);
			job.Id = result.Job = ++mLastJob;
			if (mStopping)
			{
				// The runner is being destroyed: no new thread would ever be joined.
				lock.unlock();
				Run(job);
				return result;
			}
			ended.swap(mEnded);
			mJobs.push_back(std::move(job));
			if (mIdle < mJobs.size() && mThreads.size() < mMaxThreads)
			{
				try
				{
					mThreads.emplace_back(&Pool::WorkerMain, shared_from_this());
				}
				catch (const std::system_error&)
				{
					// The threads there are will get to it; with none, nothing would.
					if (mThreads.empty())
					{
						mJobs.pop_back();
						throw;
					}
				}
			}
		}
		mWork.notify_one();
		for (std::thread& t : ended)
			t.join();
		return result;
	}

	// The job of this pool that the calling thread runs; 0 for none.
	uint64_t JobHere() const { return tRunning.Pool == this ? tRunning.Job : 0; }

	// Ends the idle threads and joins every thread once its job is done.
	void Stop()
	{
		std::vector<std::thread> threads;
		{
			std::lock_guard<std::mutex> lock(mMutex);
			mStopping = true;
			threads.swap(mEnded);
			for (std::thread& t : mThreads)
				threads.push_back(std::move(t));
			mThreads.clear();
		}
		mWork.notify_all();
		for (std::thread& t : threads)
		{
			if (t.get_id() == std::this_thread::get_id())
				t.detach();
			else
				t.join();
		}
	}

private:
	struct Job
	{
		std::function<void()> Fn;
		std::promise<void> Done;
		uint64_t Id;
	};

	// The function's captures are released before its result is given, so that whoever waits
	// for the result may rely on them being gone.
	void Run(Job& job)
	{
		// Saved and restored: a job may run inside another one's Submit when stopping.
		const RunningJob outer = tRunning;
		tRunning = {this, job.Id};
		std::exception_ptr error;
		try
		{
			job.Fn();
		}
		catch (...)
		{
			error = std::current_exception();
		}
		tRunning = outer;
		job.Fn = nullptr;
		if (error)
			job.Done.set_exception(error);
		else
			job.Done.set_value();
	}

	static void WorkerMain(const std::shared_ptr<Pool>& self) { self->Work(); }

	void Work()
	{
		std::unique_lock<std::mutex> lock(mMutex);
		for (;;)
		{
			if (mJobs.empty())
			{
				if (mStopping)
					return;
				++mIdle;
				const bool woken = mWork.wait_for(lock, mIdleTimeout, [this] { return !mJobs.empty() || mStopping; });
				--mIdle;
				if (!woken)
					break;
				continue;
			}
			Job job = std::move(mJobs.front());
			mJobs.pop_front();
			lock.unlock();
			Run(job);
			lock.lock();
		}
		for (auto it = mThreads.begin(); it != mThreads.end(); ++it)
			if (it->get_id() == std::this_thread::get_id())
			{
				mEnded.push_back(std::move(*it));
				mThreads.erase(it);
				break;
			}
	}

	const size_t mMaxThreads;
	const std::chrono::milliseconds mIdleTimeout;
	std::mutex mMutex;
	std::condition_variable mWork;
	std::deque<Job> mJobs;
	std::list<std::thread> mThreads;
	std::vector<std::thread> mEnded;
	size_t mIdle = 0;
	bool mStopping = false;
	uint64_t mLastJob = 0;
};

namespace
{
using SteadyClock = std::chrono::steady_clock;

enum class EOrigin
{
	OneOff,
	Queued
};

void LogFailure(EOrigin origin, const char* what) noexcept
{
	if (origin == EOrigin::OneOff)
		KEL_LOG(LogTasks, logs::Error, "Async task unhandled exception...%s", what);
	else
		KEL_LOG(LogTasks, logs::Error, "Async queue task unhandled exception...%s", what);
}

bool IsReady(const std::future<void>& f)
{
	return f.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
}

// Waits for the function if needed; its exception ends here, logged.
void TakeResult(std::future<void>& f, EOrigin origin) noexcept
{
	if (!f.valid())
		return;
	// Held until the handler below is done: a pool thread may drop the function's side of the
	// result only then, so the exception cannot be freed there while it is read here.
	const std::shared_future<void> result = f.share();
	try
	{
		result.get();
	}
	catch (const std::exception& e)
	{
		LogFailure(origin, e.what());
	}
	catch (...)
	{
		LogFailure(origin, "unknown exception");
	}
}

// As TakeResult, but gives up at deadline; false (and f dropped) when it was not ready by then.
bool TakeResultBy(std::future<void>& f, EOrigin origin, SteadyClock::time_point deadline) noexcept
{
	if (f.valid() && f.wait_until(deadline) == std::future_status::timeout)
	{
		// A pool future does not wait for its function when dropped.
		f = {};
		return false;
	}
	TakeResult(f, origin);
	return true;
}

void RunHere(const std::function<void()>& task) noexcept
{
	if (!task)
		return;
	try
	{
		task();
	}
	catch (const std::exception& e)
	{
		LogFailure(EOrigin::Queued, e.what());
	}
	catch (...)
	{
		LogFailure(EOrigin::Queued, "unknown exception");
	}
}

} // namespace

// ---- TaskQueue ----

AsyncTaskRunner::TaskQueue::~TaskQueue()
{
	ScopedLock lock(this);
	TakeResult(mLastQueuedTask.Result, EOrigin::Queued);
	while (!empty())
	{
		std::function<void()> task = std::move(front());
		pop();
		RunHere(task);
	}
}

void AsyncTaskRunner::TaskQueue::Add(const std::function<void()>& task)
{
	ScopedLock lock(this);
	if (mLastQueuedTask.Result.valid())
		push(task);
	else
		mLastQueuedTask = mPool ? mPool->Submit(task) : Started{std::async(std::launch::async, task), 0};
}

bool AsyncTaskRunner::TaskQueue::Check()
{
	ScopedLock lock(this);
	if (mLastQueuedTask.Result.valid() && !IsReady(mLastQueuedTask.Result))
		return true;
	TakeResult(mLastQueuedTask.Result, EOrigin::Queued);
	if (empty())
		return false;
	// Popped only once started: a failed start leaves it pending.
	mLastQueuedTask = mPool ? mPool->Submit(front()) : Started{std::async(std::launch::async, front()), 0};
	pop();
	return true;
}

size_t AsyncTaskRunner::TaskQueue::Pending() const
{
	ScopedLock lock(this);
	return size();
}

// ---- AsyncTaskRunner ----

AsyncTaskRunner::AsyncTaskRunner() : mPool(std::make_shared<Pool>(MaxThreads, IdleThreadTimeout))
{
}

AsyncTaskRunner::~AsyncTaskRunner()
{
	ClearAllTasks();
	mPool->Stop();
	// Destroyed by one of its own functions, whose result the clearing left here: nobody will reap
	// it, and the queue's destructor would wait for it.
	ScopedLock lock(mTaskQueues);
	for (auto& entry : &mTaskQueues)
	{
		ScopedLock queueLock(entry.second);
		entry.second.mLastQueuedTask = {};
	}
}

void AsyncTaskRunner::DoAsyncTask(const std::function<void()>& task)
{
	if (!task)
		return;
	Started started = mPool->Submit(task);
	ScopedLock lock(mAsyncTasks);
	mAsyncTasks->push_back(std::move(started));
}

void AsyncTaskRunner::QueueAsyncTask(const std::function<void()>& task, const std::string& queue_id, size_t maxTasks)
{
	if (!task)
		return;
	ScopedLock lock(mTaskQueues);
	TaskQueue& queue = (&mTaskQueues)[queue_id];
	queue.mPool = mPool;
	if (maxTasks == 0 || queue.Pending() < maxTasks)
		queue.Add(task);
}

void AsyncTaskRunner::CheckAsyncTasks()
{
	// Results are taken after the list lock is released, so a slow or failing one blocks nobody.
	std::list<Started> finished;
	{
		ScopedLock lock(mAsyncTasks);
		auto& tasks = &mAsyncTasks;
		for (auto it = tasks.begin(); it != tasks.end();)
		{
			auto next = std::next(it);
			if (!it->Result.valid())
				tasks.erase(it);
			else if (IsReady(it->Result))
				finished.splice(finished.end(), tasks, it);
			it = next;
		}
	}
	for (auto& f : finished)
		TakeResult(f.Result, EOrigin::OneOff);

	ScopedLock lock(mTaskQueues);
	auto& queues = &mTaskQueues;
	for (auto it = queues.begin(); it != queues.end();)
	{
		if (it->second.Check())
			++it;
		else
			it = queues.erase(it);
	}
}

void AsyncTaskRunner::ClearAsyncTaskQueue(const std::string& id)
{
	// Destroyed after the map lock is released: runs the moved functions on this thread.
	TaskQueue moved;
	{
		ScopedLock lock(mTaskQueues);
		auto it = mTaskQueues->find(id);
		if (it == mTaskQueues->end())
			return;
		ScopedLock queueLock(it->second);
		static_cast<std::queue<std::function<void()>>&>(moved).swap(it->second);
	}
}

void AsyncTaskRunner::TakeAllTasks(std::list<Started>& futures, std::map<std::string, TaskQueue>& queues)
{
	// Called from one of this runner's functions, that function's result stays: it cannot be ready
	// before the clearing returns.
	const uint64_t own = mPool->JobHere();
	const auto isOwn = [own](const Started& task) { return own != 0 && task.Job == own && task.Result.valid(); };
	{
		ScopedLock lock(mAsyncTasks);
		futures.swap(&mAsyncTasks);
		for (auto it = futures.begin(); it != futures.end(); ++it)
			if (isOwn(*it))
			{
				mAsyncTasks->splice(mAsyncTasks->end(), futures, it);
				break;
			}
	}
	ScopedLock lock(mTaskQueues);
	queues.swap(&mTaskQueues);
	for (auto& entry : queues)
	{
		ScopedLock queueLock(entry.second);
		if (!isOwn(entry.second.mLastQueuedTask))
			continue;
		// The queue stays with its running function, so later ones still wait for it; its pending
		// functions are cleared with the rest.
		TaskQueue& kept = (&mTaskQueues)[entry.first];
		kept.mPool = mPool;
		kept.mLastQueuedTask = std::move(entry.second.mLastQueuedTask);
		entry.second.mLastQueuedTask = {};
		break;
	}
}

void AsyncTaskRunner::ClearAllTasks()
{
	std::list<Started> futures;
	std::map<std::string, TaskQueue> queues;
	TakeAllTasks(futures, queues);
	queues.clear();
	for (auto& f : futures)
		TakeResult(f.Result, EOrigin::OneOff);
}

bool AsyncTaskRunner::ClearAllTasks(std::chrono::steady_clock::time_point deadline)
{
	std::list<Started> futures;
	std::map<std::string, TaskQueue> queues;
	TakeAllTasks(futures, queues);
	bool complete = true;
	for (auto& entry : queues)
	{
		TaskQueue& queue = entry.second;
		ScopedLock lock(queue);
		complete = TakeResultBy(queue.mLastQueuedTask.Result, EOrigin::Queued, deadline) && complete;
		if (!queue.empty())
		{
			complete = false;
			std::queue<std::function<void()>>().swap(queue);
		}
	}
	for (auto& f : futures)
		complete = TakeResultBy(f.Result, EOrigin::OneOff, deadline) && complete;
	return complete;
}
