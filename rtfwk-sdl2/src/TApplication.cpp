/*
 * Takes the process from start-up through the main loop to an orderly exit, and acts as the global
 * module host, parameter manager, action manager and task runner. Everything follows one state
 * value that can only rise; other threads wait on it or raise it to end the program. Run performs
 * the start-up steps, paces MainLoop and goes through OnExitMainLoop even when start-up is
 * cancelled. In each pass the application lock covers logic, events and normal actions, while
 * saving, thread-safe work and sleeping happen outside it.
 */
#include "TApplication.h"

#include "Platform.h"
#include "Signals.h"

#include "common/Cryptography.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

DEFINE_LOG_CATEGORY(LogLoading, "loading");

namespace rtfwk_sdl2
{
TApplication* pApp = nullptr;

std::chrono::milliseconds TApplication::SignalShutdownTimeout{30000};
std::chrono::milliseconds TApplication::CrashShutdownTimeout{5000};

namespace
{
using Clock = std::chrono::steady_clock;

// Truncates to whole microseconds before scaling: 1500 microseconds give 1.5.
float MsSince(Clock::time_point from, Clock::time_point to)
{
	return static_cast<float>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count()) * 0.001f;
}
} // namespace

unsigned TApplication::ParseTargetFrequency(const char* text, bool& ok)
{
	ok = false;
	if (text == nullptr)
		return DefaultTargetFrequency;
	std::string value(text);
	MyUtils::trimString(value);
	// Nine digits at most keep strtoul within range, and the digit test rejects signs, which
	// strtoul would accept. So " 60 " gives 60, while "-5" and "60Hz" give the default with ok
	// false.
	if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
		return DefaultTargetFrequency;
	const unsigned long parsed = std::strtoul(value.c_str(), nullptr, 10);
	if (parsed == 0 || parsed > MaxTargetFrequency)
		return DefaultTargetFrequency;
	ok = true;
	return static_cast<unsigned>(parsed);
}

TApplication::TApplication(const std::string& type)
    : Started(Clock::now()), ThreadID_MainThread(std::this_thread::get_id()), mMainThreadHandle(pthread_self()),
      ClientType(type)
{
	ResetFrameTimes();
	if (const char* logFile = std::getenv("LOG_FILENAME"))
	{
		mLogFile = logFile;
		MyUtils::trimString(mLogFile);
	}
	else
		KEL_LOG(LogApp, logs::Warning, "No Log file set! Writing to %s", mLogFile.c_str());

	// Reboot-on-exit only when asked for explicitly: unset leaves it off.
	if (const char* disable = std::getenv("DISABLE_REBOOT_ON_EXIT"))
	{
		// Only an empty value or "0" turns the reboot on; other text, even "false", leaves it off.
		if (disable[0] == '\0' || std::strcmp(disable, "0") == 0)
		{
			KEL_LOG(LogApp, logs::Important, "Will reboot system after close!");
			mRebootOnExit = true;
		}
	}

	(&mAppStatus) = APP_INITIALIZING;
	if (const char* fps = std::getenv("CPU_FPS"))
	{
		bool ok = false;
		TargetFrequency = ParseTargetFrequency(fps, ok);
		if (!ok)
			KEL_LOG(LogApp, logs::Warning, "Invalid CPU_FPS '%s'; using %u iterations per second", fps,
			        DefaultTargetFrequency);
	}
	AppStartTicks = SDL_GetTicks();

	// These static hooks point at this object, so the destructor has to take them back.
	MyUtils::SetAsyncRunner(this);
	TActionMan::SetAsyncRunner(this);
	TModuleList::SetActionManager(this);
	pModuleHost = this;
	pParamMan = this;
	TParamMan::SetActionManager(this);
}

TApplication::~TApplication()
{
	// The calls may need the derived application, which is gone by now.
	CloseDeferredQueue(false);
	if (!bDestroyed)
		Destroy();
	// Comes after Destroy, since modules may hold SDL resources until they are gone.
	if (bSDLInit)
		SDL_Quit();
	if (pApp == this)
		pApp = nullptr;

	// The power command runs only with reboot-on-exit on, and never on the signal path.
	if (mRebootOnExit && !SignalShutdownInProgress())
	{
		ETerminateType type = TerminationType.load();
		// With no explicit type a plain quit ends in a restart, provided reboot-on-exit is on.
		if (type == DEFAULT)
			type = RESTART;
		const char* name = type == SHUTDOWN ? "SHELL_CMD_SHUTDOWN" : "SHELL_CMD_RESTART";
		const std::string command = GetParam(name, PARAM_CACHE | PARAM_GLOBAL | PARAM_GROUP | PARAM_MINE)->AsString();
		if (!command.empty())
			Platform().PowerCommand(command);
	}

	MyUtils::SetAsyncRunner(nullptr);
	TActionMan::SetAsyncRunner(nullptr);
	TParamMan::SetActionManager(nullptr);
	TModuleList::SetActionManager(nullptr);
	// Each global is cleared only if it still points here, so another application that has
	// registered itself since is left in place. The typed locals are needed because the exchange
	// compares base class pointers and may write to them.
	TModuleList* self = this;
	pModuleHost.compare_exchange_strong(self, nullptr);
	TParamMan* selfParams = this;
	pParamMan.compare_exchange_strong(selfParams, nullptr);
}

int TApplication::Init(const std::vector<std::string>& args)
{
	KEL_LOG(LogApp, logs::Important, "********** INITIALIZING %s **************", ClientType.c_str());
	for (const std::string& arg : args)
	{
		static const std::string prefix = "profiling=";
		if (arg.compare(0, prefix.size(), prefix) != 0)
			continue;
		const std::string rest = arg.substr(prefix.size());
		char* end = nullptr;
		errno = 0;
		const long long value = std::strtoll(rest.c_str(), &end, 10);
		// "profiling=5000" sets 5000 ms. Text without a leading number or a value out of range
		// leaves the setting alone, while "12x" is read as 12.
		if (!rest.empty() && end != rest.c_str() && errno == 0)
			ProfilingInterval = value;
	}

	// Our own signal handlers stay in charge of SIGINT/SIGTERM.
	SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
	if (SDL_Init(SDL_InitFlags) < 0)
	{
		KEL_LOG(LogApp, logs::Critical, "Can not init SDL: %s", SDL_GetError());
		return -1;
	}
	KEL_LOG(LogApp, logs::Info, "SDL initialized");
	bSDLInit = true;

	// Zeroed and one byte longer than the length passed on, so a host name cut short is still
	// terminated.
	char host[65] = {};
	gethostname(host, 64);
	mMachineName = host;

	TLogManager::Init(LogFile());
	SetOutputToConsole(true);
	KEL_LOG(LogApp, logs::Normal, "Logmanager ok");

	if (LoadEnvironmentVariables() != 0)
	{
		KEL_LOG(LogApp, logs::Critical,
		        "Can not read basic configuration parameters from shell environment! Exiting...");
		return -1;
	}
	KEL_LOG(LogApp, logs::Info, "Environment variables read");

	GetOrSetParam("SHELL_CMD_SHUTDOWN", std::string("/sbin/init 0"), "ShutDown Shell Command",
	              "System shutdown command.", PARAM_READ_CACHE_WRITE_CACHE, false);
	GetOrSetParam("SHELL_CMD_RESTART", std::string("/sbin/init 6"), "Restart Shell Command", "System restart command.",
	              PARAM_READ_CACHE_WRITE_CACHE, false);
	return 0;
}

void TApplication::Destroy()
{
	// Serialises callers on different threads. The order matters: no new deferred calls, then no
	// tasks, then no modules, and logging goes last because the earlier steps still write to it.
	std::lock_guard<std::mutex> guard(mDestroyMutex);
	CloseDeferredQueue(IsInMainThread());
	CleanupAllTasks();
	const int failed = DestroyModules();
	if (failed != 0)
		KEL_LOG(LogApp, logs::Error, "Could not destroy %d modules!", failed);
	else
		KEL_LOG(LogApp, logs::Info, "Successfully destroyed all modules.");
	// The thread leaves its loop only once the state has reached APP_TERMINATE, so the state must
	// be raised before this join.
	if (RandomCycleThread.joinable())
		RandomCycleThread.join();
	TLogManager::Destroy();
	// Set before passing through the state mutex. A waiter that has just tested the flag is then
	// either asleep, and gets the notification, or tests again and sees it set.
	bDestroyed = true;
	{
		// Wakes a signal thread waiting for the shutdown to finish.
		std::lock_guard<std::mutex> lock(mAppStatus.native());
	}
	mAppStatusChanged.notify_all();
}

void TApplication::Startup()
{
	auto param = GetOrSetParam("RANDOM_CYCLE", std::string("0"), "Background RNG task",
	                           "The interval (ms) in which the RNG should be queried. 0 to disable",
	                           PARAM_READ_MINE_OR_GROUP_OR_GLOBAL_WRITE_GROUP, false);
	// Text that is not a number reads as 0 and disables the task. Other values below 100, negative
	// ones included, become 100 ms.
	int cycle = std::atoi(param->AsString().c_str());
	if (cycle == 0 || RandomCycleThread.joinable())
		return;
	if (cycle < 100)
		cycle = 100;
	RandomCycleThread = std::thread(
	    [this, cycle]()
	    {
		    while (status() < APP_TERMINATE)
		    {
			    // The draw is the task's real work and also varies the pause: a cycle of 1000 ms
			    // waits between 800 and 1200 ms.
			    const float f = crypto::GetRandomInRange(0.8f, 1.2f);
			    // Wakes early when the state reaches APP_TERMINATE, so Destroy need not wait a cycle.
			    waitForStatus(APP_TERMINATE, std::chrono::milliseconds(static_cast<int64_t>(cycle * f)));
		    }
	    });
}

int TApplication::OnExitMainLoop()
{
	// Raised first, so that threads watching the state stop before anything here waits for them.
	setStatus(APP_QUIT);
	// Before the wait for background work, which may itself wait for a deferred call. Off the
	// main thread (the crash path) the calls cannot run where they belong.
	CloseDeferredQueue(IsInMainThread());
	if (bCrashed)
	{
		// After a crash the tasks get half the limit, 2500 of the default 5000 ms, which leaves
		// time for Destroy. Tasks that overrun are abandoned.
		if (!ClearAllTasks(Clock::now() + CrashShutdownTimeout / 2))
			KEL_LOG(LogApp, logs::Critical, "Background tasks still running after the crash were left behind");
	}
	else
		ClearAllTasks();
	Destroy();
	return 0;
}

void TApplication::PrintUsage()
{
	std::fputs("Application usage not defined. Contact vendor.\n", stdout);
}

void TApplication::OnSDLEvent(SDL_Event& e)
{
	// The first listener to return true consumes the event, so list order is priority.
	for (TAppModule* listener : EventListenerList)
		if (listener != nullptr && listener->OnSDLEvent(e))
			break;
}

// SDL copies the event but not what data1 and data2 point to; that must live until the event is
// handled.
void TApplication::PostSDLUserEvent(int code, void* data1, void* data2)
{
	SDL_Event e{};
	e.type = SDL_USEREVENT;
	e.user.code = code;
	e.user.data1 = data1;
	e.user.data2 = data2;
	SDL_PushEvent(&e);
}

void TApplication::PostSDLKeyboardEvent(bool isPressed, SDL_Keycode key, SDL_Keymod mod)
{
	SDL_Event e{};
	e.type = isPressed ? SDL_KEYDOWN : SDL_KEYUP;
	e.key.state = isPressed ? SDL_PRESSED : SDL_RELEASED;
	e.key.keysym.sym = key;
	e.key.keysym.mod = static_cast<Uint16>(mod);
	SDL_PushEvent(&e);
}

void TApplication::Quit()
{
	// Only queues an Escape key press; the state is not changed here.
	PostSDLKeyboardEvent(true, SDLK_ESCAPE, KMOD_NONE);
}

void TApplication::OnAppStateChanged(EApplicationState s)
{
	KEL_LOG(LogApp, logs::Important, "App state changed to %d", static_cast<int>(s));
	if (s == APP_SHUTTING_DOWN)
	{
		// Works on a copy, so a module may change the list from RequestClose. The walk goes
		// backwards, against the order of the list.
		const auto modules = ModuleList.getCopy();
		for (auto it = modules.rbegin(); it != modules.rend(); ++it)
			if (it->second.Module != nullptr)
				it->second.Module->RequestClose();
	}
}

void TApplication::OnLanguageChanged(ELanguage)
{
	GenerateAction("LanguageChanged", nullptr, ACTION_ANY);
}

void TApplication::SetLanguage(ELanguage lang)
{
	if (lang <= 0)
		throw std::runtime_error("Cannot set the language to an invalid value");
	if (lang == mLanguage)
		return;
	// Stored before the action is raised, so handlers already read the new language.
	mLanguage = lang;
	OnLanguageChanged(lang);
}

TApplication::EApplicationState TApplication::status() const
{
	std::lock_guard<std::mutex> lock(mAppStatus.native());
	return (&mAppStatus);
}

void TApplication::setStatus(EApplicationState s)
{
	EApplicationState now;
	{
		std::lock_guard<std::mutex> lock(mAppStatus.native());
		// Lower or equal states are ignored, so a graceful request cannot undo a terminate and
		// each state is reported at most once.
		if (s <= (&mAppStatus))
			return;
		(&mAppStatus) = s;
		mAppStatusChanged.notify_all();
		now = (&mAppStatus);
	}
	// Called after the mutex is released, because it runs module code and status() takes the same
	// mutex.
	OnAppStateChanged(now);
}

void TApplication::advanceStatus()
{
	// Relies on the states being numbered consecutively. From APP_TERMINATE on it does nothing.
	for (int s = status() + 1; s <= APP_TERMINATE; ++s)
		if (!shouldSkipStatus(static_cast<EApplicationState>(s)))
		{
			setStatus(static_cast<EApplicationState>(s));
			return;
		}
}

void TApplication::waitForStatus(EApplicationState s)
{
	std::unique_lock<std::mutex> lock(mAppStatus.native());
	mAppStatusChanged.wait(lock, [&] { return (&mAppStatus) >= s; });
}

// Returns false on timeout. A state beyond s also satisfies the wait.
bool TApplication::waitForStatus(EApplicationState s, std::chrono::milliseconds timeout)
{
	std::unique_lock<std::mutex> lock(mAppStatus.native());
	return mAppStatusChanged.wait_for(lock, timeout, [&] { return (&mAppStatus) >= s; });
}

void TApplication::terminate(ETerminateType type, bool bGracefully)
{
	// Stored before the state rises, so whoever is woken by the change reads the right type.
	TerminationType = type;
	setStatus(bGracefully ? APP_SHUTTING_DOWN : APP_TERMINATE);
}

// MainLoop passes false while holding the application lock and true after releasing it.
// Asynchronous actions go with the thread-safe ones, since they mostly hand work over.
void TApplication::ExecuteActionsAndTasks(bool threadSafe)
{
	auto start = Clock::now();
	if (threadSafe)
	{
		ExecuteActions(ACTION_THREAD_SAFE);
		ExecuteActions(ACTION_ASYNC);
	}
	else
		ExecuteActions(ACTION_NORMAL);
	auto mid = Clock::now();
	PushNewFrame(ACTION, MsSince(start, mid));
	ProcessTasks(threadSafe ? TASK_THREAD_SAFE : TASK_NORMAL);
	PushNewFrame(TASK, MsSince(mid, Clock::now()));
}

// Returns true to ask for another call, so swallowed function keys return true as well. A quit
// event returns false and leaves later events for the next pass.
bool TApplication::ProcessNextEvent()
{
	if (SDL_PollEvent(&LastProcessedEvent) == 0)
		return false;
	if (LastProcessedEvent.type == SDL_QUIT)
	{
		// A quit event ends the process; it never asks for a power-off.
		terminate(DEFAULT, true);
		return false;
	}
	if (FunctionKeysDisabled() && (LastProcessedEvent.type == SDL_KEYDOWN || LastProcessedEvent.type == SDL_KEYUP))
	{
		const SDL_Keycode key = LastProcessedEvent.key.keysym.sym;
		if (key >= SDLK_F1 && key <= SDLK_F12)
			return true;
	}
	OnSDLEvent(LastProcessedEvent);
	return true;
}

void TApplication::AddEventListener(TAppModule* pModule, bool InsertFirst)
{
	if (pModule == nullptr)
		return;
	// Deferred so that the list does not change while OnSDLEvent walks it. Removing first keeps a
	// module from being listed twice and makes a second add move it.
	Defer(
	    [this, pModule, InsertFirst]()
	    {
		    EventListenerList.remove(pModule);
		    if (InsertFirst)
			    EventListenerList.push_front(pModule);
		    else
			    EventListenerList.push_back(pModule);
	    },
	    true, false);
}

void TApplication::RemoveEventListener(TAppModule* pModule)
{
	if (pModule == nullptr)
		return;
	Defer([this, pModule]() { EventListenerList.remove(pModule); }, true, false);
}

bool TApplication::StartupCancelled()
{
	if (!shuttingDown())
		return false;
	// Logs once, although Run checks at several points.
	if (!bStartupCancelled)
		KEL_LOG(LogApp, logs::Important, "Start-up cancelled: the application is shutting down");
	bStartupCancelled = true;
	return true;
}

int TApplication::Run()
{
	// A termination (a signal during Init, say) ends the start-up wherever it has got to; the
	// exit steps still run, so that whoever waits for the shutdown sees it finish.
	if (StartupCancelled())
		return -OnExitMainLoop();
	// Real-time scheduling is optional: a refusal is logged and start-up goes on.
	if (Platform().SetScheduler(SCHED_RR, 8) != 0)
		KEL_LOG(LogApp, logs::Warning, "sched_setscheduler failed: %s ", std::strerror(errno));
	const int pre = PreStartup();
	if (pre != 0)
	{
		KEL_LOG(LogApp, logs::Critical, "Error on PreStartup!");
		return pre | -OnExitMainLoop();
	}
	if (StartupCancelled())
		return -OnExitMainLoop();
	if (status() < APP_STARTUP)
		advanceStatus();
	AppStartTicks = SDL_GetTicks();
	Startup();
	if (StartupCancelled())
		return -OnExitMainLoop();
	GenerateAction("PowerUP", nullptr, ACTION_ANY);
	// Runs at least once, even if the state is already high enough, and keeps thread-safe work
	// going until the state reaches APP_STARTUP. Normal handlers of PowerUP wait for the main
	// loop.
	do
	{
		{
			ScopedLock lock(this);
			ExecuteActions(ACTION_THREAD_SAFE);
			ExecuteActions(ACTION_ASYNC);
			ProcessTasks(TASK_THREAD_SAFE);
			SaveParams();
		}
		// Waits for whatever raises the state instead of spinning a core.
		if (status() < APP_STARTUP)
			waitForStatus(APP_STARTUP, std::chrono::milliseconds(1));
	} while (status() < APP_STARTUP);
	advanceStatus();

	// Stays the result if MainLoop throws.
	int result = 6;
	try
	{
		result = MainLoop();
	}
	catch (const std::exception& e)
	{
		KEL_LOG(LogApp, logs::Error, "Uncaught exception in main loop: %s", e.what());
	}
	// An exit code of 0 leaves result as it is; any other is negated and merged in.
	result |= -OnExitMainLoop();
	return result;
}

void TApplication::SleepMicros(int64_t micros)
{
	while (micros > 0)
	{
		// nanosleep wants less than a full second in its nanosecond field, so long waits are
		// split: 2500000 becomes 999999, 999999 and 500002. A signal may cut a piece short, and
		// the rest of it is not made up.
		const int64_t chunk = micros < 999999 ? micros : 999999;
		timespec request{0, static_cast<long>(chunk * 1000)};
		nanosleep(&request, nullptr);
		micros -= chunk;
	}
}

void TApplication::ShutdownPass()
{
	// CanExit is asked only once the modules are done. Until both agree, the next pass tries
	// again.
	if (ModulesShutdownPass() && CanExit())
		advanceStatus();
}

int TApplication::MainLoop()
{
	// 60 per second gives about 16.67 ms, and the lower bound of 1 prevents a division by zero. It
	// is read once, so a later change does not affect a running loop.
	const double loopTargetDurationMs = 1000.0 / std::max(1u, TargetFrequency.load());
	Clock::time_point lastLogic = Clock::now();
	Clock::time_point lastProfiling = lastLogic;
	Clock::time_point lastCompletion = lastLogic;
	int result = 0;
	EApplicationState state = status();
	while (result == 0 && state < APP_TERMINATE)
	{
		const Clock::time_point loopStart = Clock::now();
		{
			const FrameDurationData all = FrameDurationSnapshot(ALL);
			// Frames over their total time: 60 frames in 1000 ms give 60.
			mCurrentFreq = all.Total > 0.f ? static_cast<int>(all.NumFramesElapsed * 1000.0 / all.Total) : 0;
		}
		Clock::time_point lockedEnd;
		Clock::time_point afterLock;
		{
			ScopedLock lock(this);
			afterLock = Clock::now();
			ExecuteDeferredMethods();
			const Clock::time_point afterDeferred = Clock::now();
			PushNewFrame(DEFERRED_MAIN, MsSince(afterLock, afterDeferred));
			// A failure here is logged and the loop carries on, whereas an exception from RunOnce
			// leaves the loop and is caught in Run.
			try
			{
				PreRunOnce();
			}
			catch (const std::exception& e)
			{
				KEL_LOG(LogApp, logs::Critical, "Unhandled STD Exception: %s", e.what());
			}
			catch (...)
			{
				KEL_LOG(LogApp, logs::Critical, "Unknown Exception was thrown");
			}
			const Clock::time_point afterPre = Clock::now();
			PushNewFrame(LOGIC, MsSince(afterDeferred, afterPre));

			// Polling, events and RunOnce keep their own, possibly slower, rhythm. Fractions of a
			// millisecond are dropped, so 9.9 ms does not yet satisfy an interval of 10.
			if (std::chrono::duration_cast<std::chrono::milliseconds>(afterPre - lastLogic).count() >=
			    static_cast<int64_t>(mLogicInterval.load()))
			{
				PollModules();
				Clock::time_point eventStart = Clock::now();
				while (ProcessNextEvent())
				{
					const Clock::time_point eventEnd = Clock::now();
					const float took = MsSince(eventStart, eventEnd);
					if (took > 1.0f)
						KEL_LOG(LogApp, logs::Warning,
						        "Processing of SDL event with type %u took pretty long! (%.02fms)",
						        LastProcessedEvent.type, took);
					eventStart = eventEnd;
				}
				result = RunOnce();
				// Uses the time before the work, so the interval runs from start to start.
				lastLogic = afterPre;
				PushNewFrame(RUN_CYCLE, MsSince(afterPre, Clock::now()));
			}
			ExecuteActionsAndTasks(false);
			CheckAsyncTasks();
		}
		lockedEnd = Clock::now();
		// state dates from the end of the previous pass, so modules get the rest of the pass in
		// which shutdown began before being checked.
		if (state == APP_SHUTTING_DOWN)
			ShutdownPass();
		SaveParams();
		if (ProfilingInterval != 0)
		{
			const Clock::time_point now = Clock::now();
			if (std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProfiling).count() >= ProfilingInterval)
			{
				lastProfiling = now;
				WriteProfilingReport(now);
			}
		}
		// Counts the work since the lock was released plus the wait for the lock at the start of
		// the pass.
		PushNewFrame(OVERHEAD, MsSince(lockedEnd, Clock::now()) + MsSince(lastCompletion, afterLock));
		ExecuteActionsAndTasks(true);

		// Also paced while shutting down: modules that are slow to close must not cost a core.
		if (state == APP_RUNNING || state == APP_SHUTTING_DOWN)
		{
			const int64_t elapsedUs =
			    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - loopStart).count();
			// Fills up the rest of the pass: at 60 per second, 4 ms of work leave 12666
			// microseconds. A pass that overran does not sleep, and the lost time is not made up.
			const int64_t toSleepMicros = static_cast<int64_t>(loopTargetDurationMs * 1000.0 - elapsedUs);
			if (toSleepMicros > 0)
			{
				const Clock::time_point sleepStart = Clock::now();
				SleepMicros(toSleepMicros);
				const float slept = MsSince(sleepStart, Clock::now());
				if (slept > 10.0 * loopTargetDurationMs)
					KEL_LOG(LogApp, logs::Verbose,
					        "Slept longer than %d%% of the CPU frame duration! (%.1f > %.1f, commanded %.1f)", 1000,
					        slept, loopTargetDurationMs, toSleepMicros / 1000.0);
				PushNewFrame(SLEEP, slept);
			}
		}
		const Clock::time_point completion = Clock::now();
		// Measured from completion to completion, so it includes the sleep and yields the
		// frequency actually reached.
		PushNewFrame(ALL, MsSince(lastCompletion, completion));
		lastCompletion = completion;
		state = status();
	}
	return result;
}
} // namespace rtfwk_sdl2
