#pragma once
// The edge between websocketpp and the hub's handlers: websocketpp catches nothing around a
// handler, and one escaping exception would end the event loop of that listener thread.

#include "common/Logger.h"

#include <exception>
#include <utility>

namespace hubdetail
{
// Runs a handler's work and keeps whatever it throws from the event loop; onFailure runs after the
// line is logged. Hub is anything with LoggingComponent's Log.
template <class Hub, class Work, class OnFailure>
void AtHandlerEdge(const Hub& hub, const char* handler, Work&& work, OnFailure&& onFailure)
{
	try
	{
		work();
		return;
	}
	catch (const std::exception& e)
	{
		hub.Log(logs::Error, "Exception in the %s handler: %s", handler, logs::EscapeForLog(e.what()).c_str());
	}
	catch (...)
	{
		hub.Log(logs::Error, "Unknown exception in the %s handler", handler);
	}
	try
	{
		onFailure();
	}
	catch (...)
	{
	}
}

template <class Hub, class Work>
void AtHandlerEdge(const Hub& hub, const char* handler, Work&& work)
{
	AtHandlerEdge(hub, handler, std::forward<Work>(work), [] {});
}
} // namespace hubdetail
