// TLS straight on sockets: a client and a server TLSSocket on the two ends of a socket pair, each
// driven by hand the way a session's pump drives it.
#include "common/TLSSocket.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

namespace
{
using Status = TLSSocket::EStatus;

struct ContextFree
{
	void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

ContextPtr ServerContext()
{
	ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
	const auto& files = nettest::TestTlsFiles();
	EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), files.Certificate.c_str()), 1);
	EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), files.Key.c_str(), SSL_FILETYPE_PEM), 1);
	return ctx;
}

ContextPtr ClientContext()
{
	return ContextPtr(SSL_CTX_new(TLS_client_method()));
}

void SetNonBlocking(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waits for what status asks of fd; false after the deadline.
bool WaitFor(int fd, Status status, int ms = 5000)
{
	pollfd p{fd, static_cast<short>(status == Status::WantWrite ? POLLOUT : POLLIN), 0};
	return poll(&p, 1, ms) == 1;
}

class TLSSocketTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mFds), 0);
		SetNonBlocking(mFds[0]);
		SetNonBlocking(mFds[1]);
		ASSERT_TRUE(mServer.Open(mServerContext.get(), mFds[0], true)) << mServer.Error();
		ASSERT_TRUE(mClient.Open(mClientContext.get(), mFds[1], false)) << mClient.Error();
	}

	void TearDown() override
	{
		mServer.Free();
		mClient.Free();
		for (int& fd : mFds)
			if (fd >= 0)
				close(fd);
	}

	void Handshake()
	{
		Status server = Status::WantRead, client = Status::WantRead;
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while ((server != Status::Done || client != Status::Done) && std::chrono::steady_clock::now() < until)
		{
			if (client != Status::Done)
				client = mClient.Handshake();
			if (server != Status::Done)
				server = mServer.Handshake();
			ASSERT_NE(client, Status::Failed) << mClient.Error();
			ASSERT_NE(server, Status::Failed) << mServer.Error();
		}
		ASSERT_EQ(client, Status::Done);
		ASSERT_EQ(server, Status::Done);
	}

	// Shrinks both directions' buffering so that writes block soon.
	void SmallBuffers()
	{
		const int size = 4096;
		for (int fd : mFds)
		{
			setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
		}
	}

	ContextPtr mServerContext = ServerContext();
	ContextPtr mClientContext = ClientContext();
	int mFds[2] = {-1, -1};
	TLSSocket mServer, mClient;
};

// Moves data both ways at once through small socket buffers: writes block again and again and are
// retried from a moved copy of their bytes.
TEST_F(TLSSocketTest, DataBothWaysThroughBlockedWrites)
{
	Handshake();
	SmallBuffers();
	std::mt19937 random(7);
	auto makeData = [&random](size_t size)
	{
		std::string data(size, '\0');
		for (char& c : data)
			c = static_cast<char>(random());
		return data;
	};
	const std::string toClient = makeData(1 << 20), toServer = makeData(700 * 1000 + 3);
	struct Way
	{
		TLSSocket& From;
		TLSSocket& To;
		const std::string& Data;
		size_t Sent = 0;
		std::string Received = {};
		// A retry passes the same bytes from another address.
		std::string Copy = {};
	};
	Way ways[2] = {{mServer, mClient, toClient}, {mClient, mServer, toServer}};
	char buffer[16384];
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	size_t blocked = 0;
	while ((ways[0].Received.size() < toClient.size() || ways[1].Received.size() < toServer.size()) &&
	       std::chrono::steady_clock::now() < until)
	{
		for (Way& way : ways)
		{
			if (way.Sent < way.Data.size())
			{
				const size_t offered = std::min<size_t>(way.Data.size() - way.Sent, 40000);
				way.Copy = way.Data.substr(way.Sent, offered);
				const auto result = way.From.Write(way.Copy.data(), way.Copy.size());
				ASSERT_NE(result.Status, Status::Failed) << way.From.Error();
				if (result.Status == Status::Done)
					way.Sent += result.Bytes;
				else
					++blocked;
			}
			for (;;)
			{
				const auto result = way.To.Read(buffer, sizeof buffer);
				ASSERT_NE(result.Status, Status::Failed) << way.To.Error();
				ASSERT_NE(result.Status, Status::Closed);
				if (result.Status != Status::Done)
					break;
				way.Received.append(buffer, result.Bytes);
			}
		}
	}
	EXPECT_TRUE(ways[0].Received == toClient);
	EXPECT_TRUE(ways[1].Received == toServer);
	EXPECT_GT(blocked, 0u);
}

// Read ahead: several records in one receive are all returned before the socket says anything.
TEST_F(TLSSocketTest, RecordsReadAheadAreReadWithoutWaiting)
{
	Handshake();
	for (int i = 0; i < 10; ++i)
	{
		const std::string record = "record " + std::to_string(i) + ";";
		ASSERT_EQ(mClient.Write(record.data(), record.size()).Status, Status::Done);
	}
	ASSERT_TRUE(WaitFor(mFds[0], Status::WantRead));
	std::string got;
	char buffer[8];
	for (;;)
	{
		const auto result = mServer.Read(buffer, sizeof buffer);
		if (result.Status != Status::Done)
		{
			EXPECT_EQ(result.Status, Status::WantRead);
			break;
		}
		got.append(buffer, result.Bytes);
	}
	EXPECT_EQ(got, "record 0;record 1;record 2;record 3;record 4;record 5;record 6;record 7;record 8;record 9;");
	// Idle: the record buffers go back, and come again with the next record.
	mServer.FreeBuffers();
	ASSERT_EQ(mClient.Write("more", 4).Status, Status::Done);
	ASSERT_TRUE(WaitFor(mFds[0], Status::WantRead));
	const auto result = mServer.Read(buffer, sizeof buffer);
	ASSERT_EQ(result.Status, Status::Done);
	EXPECT_EQ(std::string(buffer, result.Bytes), "more");
}

// The peer asks for a key update while this side's way out is full (a write waits for its retry):
// the answering update may have to wait for room to write, and every byte still gets through both
// ways once the peer reads.
TEST_F(TLSSocketTest, AKeyUpdateWhileTheWayBackIsFull)
{
	Handshake();
	SmallBuffers();
	// The client's way out fills: the server does not read.
	const std::string filler(4096, 'f');
	size_t queued = 0;
	for (int i = 0; i < 10000; ++i)
	{
		const auto result = mClient.Write(filler.data(), filler.size());
		if (result.Status != Status::Done)
		{
			ASSERT_EQ(result.Status, Status::WantWrite);
			break;
		}
		queued += result.Bytes;
	}
	ASSERT_GT(queued, 0u);
	ASSERT_EQ(SSL_key_update(mServer.Native(), SSL_KEY_UPDATE_REQUESTED), 1);
	ASSERT_EQ(mServer.Write("after the update", 16).Status, Status::Done);

	char buffer[64];
	std::string received, drained;
	char sink[16384];
	bool bWriteDone = false;
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while ((received.size() < 16 || !bWriteDone || drained.size() < queued + filler.size()) &&
	       std::chrono::steady_clock::now() < until)
	{
		const auto result = mClient.Read(buffer, sizeof buffer);
		ASSERT_NE(result.Status, Status::Failed) << mClient.Error();
		if (result.Status == Status::Done)
			received.append(buffer, result.Bytes);
		if (!bWriteDone)
		{
			// The blocked write's retry, with the same bytes.
			const auto write = mClient.Write(filler.data(), filler.size());
			ASSERT_NE(write.Status, Status::Failed) << mClient.Error();
			bWriteDone = write.Status == Status::Done;
		}
		const auto got = mServer.Read(sink, sizeof sink);
		ASSERT_NE(got.Status, Status::Failed) << mServer.Error();
		if (got.Status == Status::Done)
			drained.append(sink, got.Bytes);
	}
	EXPECT_EQ(received, "after the update");
	EXPECT_EQ(drained, std::string(queued + filler.size(), 'f'));
	// Both sides use their new keys from here on.
	ASSERT_EQ(mClient.Write("new keys", 8).Status, Status::Done);
	ASSERT_TRUE(WaitFor(mFds[0], Status::WantRead));
	const auto last = mServer.Read(sink, sizeof sink);
	ASSERT_EQ(last.Status, Status::Done) << mServer.Error();
	EXPECT_EQ(std::string(sink, last.Bytes), "new keys");
}

// A write to a peer that has gone fails as an error: no SIGPIPE (whose default action would end
// this test program).
TEST_F(TLSSocketTest, AWriteToAGonePeerFailsWithoutASignal)
{
	// The signal's default action, whatever this process inherited.
	struct sigaction deflt = {}, inherited = {};
	deflt.sa_handler = SIG_DFL;
	ASSERT_EQ(sigaction(SIGPIPE, &deflt, &inherited), 0);
	Handshake();
	mClient.Free();
	close(mFds[1]);
	mFds[1] = -1;
	Status status = Status::Done;
	const std::string data(64 * 1024, 'x');
	for (int i = 0; i < 100 && status == Status::Done; ++i)
		status = mServer.Write(data.data(), data.size()).Status;
	EXPECT_EQ(status, Status::Failed);
	EXPECT_FALSE(mServer.Error().empty());
	sigaction(SIGPIPE, &inherited, nullptr);
}

// The peer's end of the stream, with close_notify or without, is an end and not a failure.
TEST_F(TLSSocketTest, ThePeersEndIsClosedWithOrWithoutCloseNotify)
{
	for (const bool bNotify : {true, false})
	{
		SCOPED_TRACE(bNotify ? "close_notify" : "no close_notify");
		TearDown();
		SetUp();
		Handshake();
		ASSERT_EQ(mClient.Write("last", 4).Status, Status::Done);
		if (bNotify)
			SSL_shutdown(mClient.Native());
		shutdown(mFds[1], SHUT_WR);
		char buffer[16];
		ASSERT_TRUE(WaitFor(mFds[0], Status::WantRead));
		auto result = mServer.Read(buffer, sizeof buffer);
		ASSERT_EQ(result.Status, Status::Done);
		EXPECT_EQ(std::string(buffer, result.Bytes), "last");
		result = mServer.Read(buffer, sizeof buffer);
		EXPECT_EQ(result.Status, Status::Closed) << mServer.Error();
	}
}
} // namespace
