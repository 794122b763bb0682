/*
 * Checks the token, header, reason phrase and Content-Length rules of httprules against tables of
 * inputs and expected answers. The tests loop over a local table and put the current input into
 * the failure trace, so a bad row names itself while the later rows still run. The reason phrases
 * are also compared with those of websocketpp, which serves as the reference.
 */
#include "common/HTTPRules.h"

#include <gtest/gtest.h>
// The reason phrases the transport sent before it had a table of its own.
#include <websocketpp/http/constants.hpp>

#include <optional>
#include <string>
#include <utility>

TEST(HTTPRules, TokensAreTchars)
{
	// The NUL row passes an explicit length, because a plain literal would end at the NUL and test
	// "a", which is a valid token.
	const std::pair<std::string, bool> cases[] = {
	    {"X-Custom_1", true},
	    {"!#$%&'*+-.^_`|~09azAZ", true},
	    {"", false},
	    {"Two Words", false},
	    {"Name:", false},
	    {"(x)", false},
	    {"a\"b", false},
	    {"a/b", false},
	    {std::string("a\0b", 3), false},
	    {"a\tb", false},
	    {"\x7f", false},
	    {"\xc3\xa9", false},
	};
	for (const auto& [text, bToken] : cases)
	{
		SCOPED_TRACE(text);
		EXPECT_EQ(httprules::IsToken(text), bToken);
	}
}

TEST(HTTPRules, BearerTokensAreB64TokensWithPaddingAtTheEnd)
{
	// An "=" counts as padding after at least one other character and with nothing but "=" behind
	// it: "a-b.c_d~e+f/g==" passes, "==" has no content and "abc=def=" goes on after the padding.
	const std::pair<std::string, bool> cases[] = {
	    {"abc", true},       {"a-b.c_d~e+f/g==", true},
	    {"0", true},         {"", false},
	    {"==", false},       {"a=b", false},
	    {"a b", false},      {"a\tb", false},
	    {"a\r\n", false},    {"\xc3\xa9", false},
	    {"abc=def=", false}, {"abc= ", false},
	};
	for (const auto& [text, bToken] : cases)
	{
		SCOPED_TRACE(text);
		EXPECT_EQ(httprules::IsBearerToken(text), bToken);
	}
}

// One table answers each caller: the transport asks for framing, the agent for hop-by-hop, the hub
// for either.
TEST(HTTPRules, HeadersByKind)
{
	struct Case
	{
		const char* Name;
		bool bFraming;
		bool bHopByHop;
	};
	// Names match as a whole and without regard to case: "CONNECTION" is known, while
	// "Content-Lengths", "X-Connection" and "Proxy" belong to neither kind.
	const Case cases[] = {
	    {"Content-Length", true, false},
	    {"content-length", true, false},
	    {"Transfer-Encoding", true, true},
	    {"CONNECTION", true, true},
	    {"Keep-Alive", false, true},
	    {"Upgrade", false, true},
	    {"te", false, true},
	    {"Trailer", false, true},
	    {"Proxy-Authenticate", false, true},
	    {"proxy-connection", false, true},
	    {"Content-Type", false, false},
	    {"Content-Lengths", false, false},
	    {"X-Connection", false, false},
	    {"Proxy", false, false},
	    {"Server", false, false},
	    {"", false, false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Name);
		EXPECT_EQ(httprules::IsFraming(c.Name), c.bFraming);
		EXPECT_EQ(httprules::IsHopByHop(c.Name), c.bHopByHop);
		// The kinds are separate bits, so Transfer-Encoding yields both of them and an unlisted
		// name such as "Server" yields 0.
		EXPECT_EQ(httprules::HeaderKind(c.Name),
		          (c.bFraming ? httprules::Framing : 0u) | (c.bHopByHop ? httprules::HopByHop : 0u));
	}
}

// Peers see the phrases they always saw: the same text for every three-digit code, "Unknown" for
// a code without one.
TEST(HTTPRules, ReasonPhrasesAreTheOnesAlwaysSent)
{
	for (unsigned code = 100; code < 1000; ++code)
	{
		SCOPED_TRACE(code);
		EXPECT_EQ(std::string(httprules::ReasonPhrase(code)),
		          websocketpp::http::status_code::get_string(static_cast<websocketpp::http::status_code::value>(code)));
	}
	// Literal texts hold the phrases fixed even if the library changes its own, and 0 and 1000 lie
	// outside the loop above.
	const std::pair<unsigned, const char*> cases[] = {
	    {200, "OK"},
	    {203, "Non Authoritative Information"},
	    {408, "Request Timeout"},
	    {413, "Request Entity Too Large"},
	    {418, "I'm a teapot"},
	    {431, "Request Header Fields Too Large"},
	    {511, "Network Authentication Required"},
	    {308, "Unknown"},
	    {599, "Unknown"},
	    {0, "Unknown"},
	    {1000, "Unknown"},
	};
	for (const auto& [code, text] : cases)
	{
		SCOPED_TRACE(code);
		EXPECT_EQ(httprules::ReasonPhrase(code), text);
	}
}

TEST(HTTPRules, ContentLengthIsDigitsOnly)
{
	// Fifteen digits are the most that these rows accept: 999999999999999 is read, and
	// 1000000000000000 is refused although it fits in 64 bits. A refusal is nullopt, so it can't
	// be taken for a length of 0.
	const std::pair<std::string, std::optional<uint64_t>> cases[] = {
	    {"0", 0},
	    {"2097152", 2097152},
	    {"007", 7},
	    {"999999999999999", 999999999999999},
	    {"1000000000000000", std::nullopt},
	    {"", std::nullopt},
	    {" 5", std::nullopt},
	    {"5 ", std::nullopt},
	    {"+5", std::nullopt},
	    {"-5", std::nullopt},
	    {"5, 5", std::nullopt},
	    {"0x10", std::nullopt},
	    {"1e3", std::nullopt},
	};
	for (const auto& [text, value] : cases)
	{
		SCOPED_TRACE("'" + text + "'");
		EXPECT_EQ(httprules::ContentLengthValue(text), value);
	}
}
