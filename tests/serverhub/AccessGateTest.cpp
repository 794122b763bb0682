/*
 * Feeds the gate attempts with chosen times and chosen check results, so that no test has to wait.
 * Try passes them to Attempt, whose verdict depends on the failures already counted for the same
 * source; the order of attempts within a test therefore matters. Refusals are checked through the
 * collected log messages. The last two tests call the Authorization header parsers directly,
 * without a gate.
 */
#include "serverhub/AccessGate.h"

#include "QuietLogTest.h"
#include "serverhub/TokenDigest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using serverhub::AccessGate;
using std::chrono::seconds;
using ECheck = AccessGate::ECheck;
using EVerdict = AccessGate::EVerdict;

const AccessGate::Clock::time_point t0{seconds(1000)};

class AccessGateTest : public QuietLogTest
{
protected:
	// Declared before mGate, which is constructed from it: members are initialised in the order of
	// declaration.
	logs::LoggingComponent mOwner;
	AccessGate mGate{mOwner};

	// The check callback returns the given result, so any verdict that does not match it comes
	// from the gate's own count.
	AccessGate::Verdict Try(const char* remote, ECheck result, AccessGate::Clock::time_point now,
	                        const std::string& who = "node alpha")
	{
		return mGate.Attempt(
		    remote, who, [result] { return result; }, now);
	}

	static std::vector<std::string> Refusals()
	{
		std::vector<std::string> lines;
		for (const std::string& message : LogMessages())
			if (message.rfind("Refused the credentials", 0) == 0)
				lines.push_back(message);
		return lines;
	}
};

const char* Named(EVerdict verdict)
{
	return verdict == EVerdict::Allowed ? "Allowed" : verdict == EVerdict::Refused ? "Refused" : "Blocked";
}
} // namespace

TEST_F(AccessGateTest, CountsFailuresPerSourceAndBlocksPastTheLimit)
{
	mGate.SetLimits(seconds(60), 2);
	struct Step
	{
		const char* Label;
		const char* Remote;
		ECheck Check;
		int At; // seconds after t0
		EVerdict Outcome;
		long RetryAfter;
	};
	// One gate sees all rows in order. The failure at 10 s opens a window that ends at 70 s, and
	// the one at 20 s reaches the limit of 2. At 30 s the block has 70 - 30 = 40 s left; at 70 s
	// it is over. The port changes from row to row but does not separate the counts.
	const Step steps[] = {
	    {"a browser's first ask is refused, not counted", "10.0.0.1:1", ECheck::NotOffered, 0, EVerdict::Refused, 0},
	    {"", "10.0.0.1:1", ECheck::NotOffered, 0, EVerdict::Refused, 0},
	    {"", "10.0.0.1:1", ECheck::NotOffered, 0, EVerdict::Refused, 0},
	    {"a pass", "10.0.0.1:2", ECheck::Passed, 1, EVerdict::Allowed, 0},
	    {"first failure", "10.0.0.1:3", ECheck::Failed, 10, EVerdict::Refused, 0},
	    {"second failure, another port", "10.0.0.1:4", ECheck::Failed, 20, EVerdict::Refused, 0},
	    {"blocked, even with the right credentials", "10.0.0.1:5", ECheck::Passed, 30, EVerdict::Blocked, 40},
	    {"another address is not", "10.0.0.2:5", ECheck::Passed, 30, EVerdict::Allowed, 0},
	    {"nor an IPv6 peer", "[2001:db8::1]:5", ECheck::Passed, 30, EVerdict::Allowed, 0},
	    {"the window ends", "10.0.0.1:6", ECheck::Passed, 70, EVerdict::Allowed, 0},
	};
	for (const Step& step : steps)
	{
		SCOPED_TRACE(step.Label);
		const AccessGate::Verdict verdict = Try(step.Remote, step.Check, t0 + seconds(step.At));
		EXPECT_STREQ(Named(verdict.Outcome), Named(step.Outcome));
		// The wait is compared only for blocked attempts; the zeros in the other rows are fillers.
		if (step.Outcome == EVerdict::Blocked)
		{
			EXPECT_EQ(verdict.RetryAfterSeconds, step.RetryAfter);
		}
	}
}

TEST_F(AccessGateTest, ABlockedSourceIsNotChecked)
{
	mGate.SetLimits(seconds(60), 1);
	Try("10.0.0.1:1", ECheck::Failed, t0);
	bool bChecked = false;
	const auto verdict = mGate.Attempt(
	    "10.0.0.1:1", "node alpha",
	    [&]
	    {
		    bChecked = true;
		    return ECheck::Passed;
	    },
	    t0 + seconds(1));
	EXPECT_STREQ(Named(verdict.Outcome), "Blocked");
	// A block is decided before the callback, so even valid credentials are not looked at.
	EXPECT_FALSE(bChecked);
}

TEST_F(AccessGateTest, LogsRefusalsAtMostOnceASecond)
{
	// A limit of 1000 keeps every source here from being blocked, so all the failures reach the
	// logging of refusals.
	mGate.SetLimits(seconds(60), 1000);
	Try("10.0.0.1:1", ECheck::Failed, t0, "node a\nb");
	for (int i = 0; i < 5; ++i)
		Try("10.0.0.2:1", ECheck::Failed, t0 + std::chrono::milliseconds(100 * i), "/metrics");
	Try("10.0.0.3:1", ECheck::NotOffered, t0 + seconds(2), "/status");
	Try("[2001:db8::7]:1", ECheck::Failed, t0 + seconds(2), "/status");
	// The first failure is logged, with its line feed written as \x0a so that it cannot split the
	// line. The five at 0 to 400 ms fall within the same second and are only counted. The attempt
	// without credentials at 2 s gives no line, and the failure after it reports the 5, although
	// they came from another source.
	EXPECT_EQ(Refusals(), (std::vector<std::string>{
	                          "Refused the credentials for node a\\x0ab from 10.0.0.1",
	                          "Refused the credentials for /status from 2001:db8::/64 (and 5 refusals not logged "
	                          "before it)",
	                      }));
}

TEST_F(AccessGateTest, NewLimitsApplyToTheCountsKept)
{
	mGate.SetLimits(seconds(60), 3);
	Try("10.0.0.1:1", ECheck::Failed, t0);
	Try("10.0.0.1:1", ECheck::Failed, t0);
	EXPECT_STREQ(Named(Try("10.0.0.1:1", ECheck::Passed, t0).Outcome), "Allowed");
	// No failure is added: the two already counted are below the old limit of 3 but reach the new
	// one of 2.
	mGate.SetLimits(seconds(60), 2);
	EXPECT_STREQ(Named(Try("10.0.0.1:1", ECheck::Passed, t0).Outcome), "Blocked");
}

TEST(BearerToken, IsReadFromTheAuthorizationHeader)
{
	struct Case
	{
		const char* Header;
		const char* Token;
	};
	// The scheme is matched in any case and must be followed by exactly one space. "=" may only
	// end a token, not start or split it. Whatever breaks these rules gives an empty token, never
	// a shortened one.
	const Case cases[] = {
	    {"Bearer abc", "abc"},
	    {"bEARER a-b.c_d~e+f/g==", "a-b.c_d~e+f/g=="},
	    {"Bearer ", ""},
	    {"Bearer", ""},
	    {"", ""},
	    {"Bearer  abc", ""},
	    {"Bearer\tabc", ""},
	    {"Bearer abc ", ""},
	    {"Bearer a b", ""},
	    {"Bearer ==", ""},
	    {"Bearer a=b", ""},
	    {"Basic YTpi", ""},
	    {"Bearerabc", ""},
	    {"Bearer abc\r\nX: y", ""},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Header);
		EXPECT_EQ(serverhub::BearerToken(c.Header), c.Token);
	}
}

TEST(BasicCredentials, AreReadFromTheAuthorizationHeader)
{
	struct Case
	{
		const char* Header;
		bool bRead;
		const char* User;
		const char* Password;
	};
	// Several spaces may follow the scheme here, unlike with Bearer. Only the first colon
	// separates user from password, so "secret:still" stays whole, and either part may be empty.
	// Dropping the "==" from the first row's text makes it unreadable.
	const Case cases[] = {
	    {"Basic b3BzOnNlY3JldA==", true, "ops", "secret"},
	    {"basic  b3BzOnNlY3JldA==", true, "ops", "secret"},
	    {"Basic b3BzOg==", true, "ops", ""},
	    {"Basic OnNlY3JldDpzdGlsbA==", true, "", "secret:still"},
	    {"Basic b3BzOnNlY3JldA", false, "", ""},
	    {"Basic b3Bz", false, "", ""},
	    {"Basic ", false, "", ""},
	    {"Bearer b3BzOnNlY3JldA==", false, "", ""},
	    {"", false, "", ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Header);
		// Fresh for each row, so nothing from an earlier row can pass for a result.
		std::string user, password;
		EXPECT_EQ(serverhub::BasicCredentials(c.Header, user, password), c.bRead);
		EXPECT_EQ(user, c.User);
		EXPECT_EQ(password, c.Password);
	}
}
