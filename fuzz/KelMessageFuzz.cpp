// Arbitrary text through ProcessMessage of an endpoint with one answered-for request pending and one
// held back for the greeting. Nothing may escape ProcessMessage, no callback may run twice, and the
// endpoint must still pair both answers afterwards.

#include "kelserver/KelClientBase.h"

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
void Check(bool bCondition)
{
	if (!bCondition)
		std::abort();
}

class RecordingEndpoint : public KelCommunication
{
public:
	explicit RecordingEndpoint(boost::asio::io_service& io) : KelCommunication("fuzz"), mIO(io)
	{
		mConnectionHandle = websocketpp::connection_hdl(mConnection);
		mCommunicationState = ECommunicationState::Connected;
	}

	void WaitForGreeting() { mCommunicationState = ECommunicationState::WaitingForInit; }
	bool IsWaitingForGreeting() const { return mCommunicationState == ECommunicationState::WaitingForInit; }

	boost::asio::io_service& GetIO() override { return mIO; }
	void CloseConnection() override { mConnection.reset(); }
	std::error_code send_msg(websocketpp::connection_hdl, const std::string&) override { return {}; }

private:
	boost::asio::io_service& mIO;
	std::shared_ptr<int> mConnection = std::make_shared<int>(0);
};

std::string Answer(uint64_t contextID)
{
	return R"({"type":"response","sentTS":1,"contextID":)" + std::to_string(contextID) + "}";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// Never run for its timers, which are all cancelled before they could expire; polled to clear the
	// cancelled waits.
	static boost::asio::io_service io;
	static const bool bQuiet = []
	{
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::Output = [](const logs::LogEntry&) {};
		return true;
	}();
	Check(bQuiet);

	int sentCalls = 0;
	int heldCalls = 0;
	{
		RecordingEndpoint endpoint(io);
		endpoint.Request("sent", Json::Value(), [&](bool, KelCommunication::Message*) { ++sentCalls; });
		endpoint.WaitForGreeting();
		endpoint.Request("held", Json::Value(), [&](bool, KelCommunication::Message*) { ++heldCalls; });
		endpoint.OnEvent += [](const std::string&, const Json::Value&) {};
		endpoint.OnInitialized += [](const Json::Value&) {};

		endpoint.ProcessMessage(std::string(reinterpret_cast<const char*>(data), size));
		Check(sentCalls <= 1 && heldCalls <= 1);

		// An "authenticated" event ends the wait without sending what was held back; the next send would.
		if (endpoint.IsWaitingForGreeting())
			endpoint.ProcessMessage(R"({"type":"init","sentTS":1,"contextID":0})");
		else
			endpoint.ClearMessageBuffer();
		endpoint.ProcessMessage(Answer(1));
		endpoint.ProcessMessage(Answer(3));
		Check(sentCalls == 1 && heldCalls == 1);
	}
	io.restart();
	io.poll();
	return 0;
}
