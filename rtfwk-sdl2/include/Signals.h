#pragma once
// Signal handling. The installed handler only records the signal (and, for a crash, the thread
// and the return addresses of its stack) and wakes a dedicated signal thread, named "signals";
// that thread logs, runs the application's shutdown and ends the process with the signal number
// as its status. Every wait on that path is bounded: a watchdog started with it ends the process
// itself if the shutdown has not done so in time.

#include <pthread.h>

#include <cstddef>
#include <string>

namespace rtfwk_sdl2
{
class TApplication;

constexpr const char* SignalThreadName = "signals";

// Installs QuitSignalHandler for SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV and
// SIGTERM and starts the signal thread. Safe to repeat. Failures are logged.
void RegisterSignalHandlers();
// The installed handler: async-signal-safe. A crash signal does not return to the faulting code.
void QuitSignalHandler(int SigValue);
// The application whose SignalHandler the signal thread calls (null: none). Returns once the
// signal thread no longer uses the one set before, so that it may be destroyed.
void SetSignalTarget(TApplication* app);
// The first signal recorded, or 0.
int ReceivedSignal();
// True once a recorded signal is being turned into a shutdown: the process ends with its number.
bool SignalShutdownInProgress();
// True for the thread that raised the crash signal being handled: it never runs again.
bool IsCrashedThread(pthread_t thread);
// The crash addresses captured by the handler (count 0 when none).
size_t CapturedCrashFrames(void** out, size_t max);
// True for the signals that end the application gracefully (1, 2, 3, 15).
bool IsTerminationSignal(int SigValue);
// Ends the process with code after flushing standard output and error.
[[noreturn]] void ExitProcess(int code);

namespace signals_detail
{
// Installs QuitSignalHandler for sig; false, logged, when the system refuses.
bool InstallHandler(int sig);
// The symbolised form of one return address: "function at file:line" from addr2line, run
// without a shell on the module-relative address; empty when it cannot be resolved.
std::string Symbolise(void* address, const std::string& fallbackModule);
// The module path of a backtrace_symbols line: the text before the first "(" or "[".
std::string ModuleOfSymbolLine(const std::string& line);
} // namespace signals_detail
} // namespace rtfwk_sdl2
