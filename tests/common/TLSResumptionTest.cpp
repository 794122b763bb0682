#include "common/TLSResumption.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

constexpr std::chrono::steady_clock::duration Interval = 12h;

// A clock that only moves when told to.
struct FakeClock
{
	const std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
	std::atomic<int64_t> Offset{0};

	TLSResumption::Clock Function()
	{
		return [this] { return Start + std::chrono::steady_clock::duration(Offset.load()); };
	}
	void Set(std::chrono::steady_clock::duration offset) { Offset = offset.count(); }
};

CtxPtr ServerContext(TLSResumption& resumption, bool bVerifyPeer = false)
{
	const auto& files = nettest::TestTlsFiles();
	CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
	EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), files.Certificate.c_str()), 1);
	EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), files.Key.c_str(), SSL_FILETYPE_PEM), 1);
	// Asks for a certificate that the client does not send.
	if (bVerifyPeer)
		SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
	EXPECT_EQ(resumption.Install(ctx.get()), "");
	return ctx;
}

CtxPtr ClientContext(int version)
{
	CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
	SSL_CTX_set_min_proto_version(ctx.get(), version);
	SSL_CTX_set_max_proto_version(ctx.get(), version);
	return ctx;
}

struct Outcome
{
	bool bOk = false;
	bool bReused = false;
	// The client's session once the answer was read (a TLS 1.3 ticket comes after the handshake).
	SessionPtr Session{nullptr, SSL_SESSION_free};
	std::string Error;
};

// A handshake through a BIO pair, then one answer from the server that the client reads.
Outcome Handshake(SSL_CTX* client, SSL_CTX* server, SSL_SESSION* resume = nullptr)
{
	Outcome out;
	std::unique_ptr<SSL, decltype(&SSL_free)> c(SSL_new(client), SSL_free), s(SSL_new(server), SSL_free);
	BIO *cBio = nullptr, *sBio = nullptr;
	if (!c || !s || BIO_new_bio_pair(&cBio, 0, &sBio, 0) != 1)
	{
		out.Error = "setup";
		return out;
	}
	SSL_set_bio(c.get(), cBio, cBio);
	SSL_set_bio(s.get(), sBio, sBio);
	SSL_set_connect_state(c.get());
	SSL_set_accept_state(s.get());
	if (resume)
		SSL_set_session(c.get(), resume);

	auto step = [&out](SSL* ssl, bool& bDone, const char* who)
	{
		if (bDone)
			return;
		const int rc = SSL_do_handshake(ssl);
		const int err = SSL_get_error(ssl, rc);
		if (rc == 1)
			bDone = true;
		else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && out.Error.empty())
			out.Error = std::string(who) + " handshake: " + ERR_error_string(ERR_get_error(), nullptr);
	};
	bool bClientDone = false, bServerDone = false;
	for (int i = 0; i < 20 && !(bClientDone && bServerDone) && out.Error.empty(); ++i)
	{
		step(c.get(), bClientDone, "client");
		step(s.get(), bServerDone, "server");
	}
	if (!out.Error.empty() || !bClientDone || !bServerDone)
	{
		out.Error += " (unfinished)";
		ERR_clear_error();
		return out;
	}
	char answer[2] = {};
	if (SSL_write(s.get(), "ok", 2) != 2 || SSL_read(c.get(), answer, 2) != 2)
	{
		out.Error = "no answer";
		ERR_clear_error();
		return out;
	}
	out.bOk = true;
	out.bReused = SSL_session_reused(s.get()) == 1;
	out.Session.reset(SSL_get1_session(c.get()));
	// A connection freed without a close_notify marks its session as not resumable.
	SSL_shutdown(c.get());
	SSL_shutdown(s.get());
	return out;
}

// The name of the key that encrypted the session's ticket (its first 16 bytes).
std::string TicketKeyName(const SSL_SESSION* session)
{
	const unsigned char* ticket = nullptr;
	size_t length = 0;
	SSL_SESSION_get0_ticket(session, &ticket, &length);
	return length < 16 ? "" : std::string(reinterpret_cast<const char*>(ticket), 16);
}

struct Version
{
	const char* Label;
	int Number;
};
const Version Versions[] = {{"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};
} // namespace

TEST(TLSResumptionTest, ResumesUnderEveryContextOfTheSameServer)
{
	enum Server
	{
		Same,
		Second,
		Other
	};
	struct Case
	{
		const char* Label;
		Server Where;
		bool bVerifyPeer;
		bool bReused;
	};
	const Case cases[] = {
	    {"same context", Same, false, true},
	    {"second context of the server", Second, false, true},
	    {"second context asking for a client certificate", Second, true, true},
	    {"another server", Other, false, false},
	};
	for (const auto& version : Versions)
		for (const auto& tc : cases)
		{
			SCOPED_TRACE(std::string(version.Label) + ", " + tc.Label);
			TLSResumption server, other;
			auto first = ServerContext(server, tc.bVerifyPeer);
			auto client = ClientContext(version.Number);
			auto full = Handshake(client.get(), first.get());
			ASSERT_TRUE(full.bOk) << full.Error;
			ASSERT_FALSE(full.bReused);

			auto second = ServerContext(tc.Where == Other ? other : server, tc.bVerifyPeer);
			auto next = Handshake(client.get(), tc.Where == Same ? first.get() : second.get(), full.Session.get());
			ASSERT_TRUE(next.bOk) << next.Error;
			EXPECT_EQ(next.bReused, tc.bReused);
		}
}

TEST(TLSResumptionTest, TicketKeysRotateWithTheClock)
{
	for (const auto& version : Versions)
	{
		SCOPED_TRACE(version.Label);
		FakeClock clock;
		TLSResumption server(Interval, clock.Function());
		auto a = ServerContext(server), b = ServerContext(server);
		auto client = ClientContext(version.Number);
		auto full = Handshake(client.get(), a.get());
		ASSERT_TRUE(full.bOk) << full.Error;

		// Past one interval: the previous key still decrypts and the client gets a ticket of the new one.
		clock.Set(Interval * 3 / 2);
		auto renewed = Handshake(client.get(), b.get(), full.Session.get());
		ASSERT_TRUE(renewed.bOk) << renewed.Error;
		EXPECT_TRUE(renewed.bReused);
		EXPECT_NE(TicketKeyName(renewed.Session.get()), "");
		EXPECT_NE(TicketKeyName(renewed.Session.get()), TicketKeyName(full.Session.get()));

		// Two intervals: the first key is forgotten (a full handshake), though the new one is younger than
		// an interval; the renewed ticket resumes.
		clock.Set(2 * Interval);
		auto expired = Handshake(client.get(), a.get(), full.Session.get());
		ASSERT_TRUE(expired.bOk) << expired.Error;
		EXPECT_FALSE(expired.bReused);
		auto later = Handshake(client.get(), b.get(), renewed.Session.get());
		ASSERT_TRUE(later.bOk) << later.Error;
		EXPECT_TRUE(later.bReused);
	}
}

TEST(TLSResumptionTest, NoContext)
{
	TLSResumption server;
	EXPECT_EQ(server.Install(nullptr), "No TLS context");
}

// Handshakes on several threads, each with its own context, while the keys rotate underneath.
TEST(TLSResumptionTest, ConcurrentHandshakesWhileKeysRotate)
{
	constexpr int Threads = 4, Rounds = 30, MaxSteps = 2000;
	FakeClock clock;
	TLSResumption server(Interval, clock.Function());
	std::atomic<int> failures{0}, resumed{0}, finished{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < Threads; ++t)
		threads.emplace_back(
		    [&, t]
		    {
			    auto ctx = ServerContext(server);
			    auto client = ClientContext(Versions[t % 2].Number);
			    SessionPtr session(nullptr, SSL_SESSION_free);
			    for (int i = 0; i < Rounds; ++i)
			    {
				    auto out = Handshake(client.get(), ctx.get(), session.get());
				    failures += out.bOk ? 0 : 1;
				    resumed += out.bReused ? 1 : 0;
				    if (out.Session)
					    session = std::move(out.Session);
			    }
			    ++finished;
		    });
	// Half an interval a step: keys are replaced and forgotten while the handshakes run.
	for (int i = 1; i <= MaxSteps && finished < Threads; ++i)
	{
		std::this_thread::sleep_for(1ms);
		clock.Set(i * Interval / 2);
	}
	for (auto& thread : threads)
		thread.join();
	EXPECT_EQ(failures, 0);
	EXPECT_GT(resumed, 0);
}
