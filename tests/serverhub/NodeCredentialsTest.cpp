/*
 * Checks how node credentials are made, configured and decided. HashToken and NewToken supply
 * hashes and tokens; a JSON "nodes" value holding such hashes or certificate subjects goes to the
 * NodeCredentials constructor, and the object's verdicts are compared with tables of expected
 * ones. A malformed value has to make the constructor throw std::invalid_argument with an exact
 * message. The tests build their own objects and share no state, so their order does not matter.
 */
#include "serverhub/NodeCredentials.h"

#include "JsonTestUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <stdexcept>
#include <string>

namespace
{
using serverhub::NodeCredentials;
using EVerdict = NodeCredentials::EVerdict;

// Turns a verdict into a word so that a failed EXPECT_STREQ is readable. Whatever is not Allowed
// reads as "Refused", so a third enumerator would be hidden here.
const char* Named(EVerdict verdict)
{
	return verdict == EVerdict::Allowed ? "Allowed" : "Refused";
}
} // namespace

TEST(NodeCredentials, HashesTokensWithAFreshSalt)
{
	const std::string first = serverhub::HashToken("secret"), second = serverhub::HashToken("secret");
	const std::regex format("sha256\\$[0-9a-f]{32}\\$[0-9a-f]{64}");
	EXPECT_TRUE(std::regex_match(first, format)) << first;
	EXPECT_TRUE(std::regex_match(second, format)) << second;
	// The salt starts at index 7, behind "sha256" and the dollar sign, and runs for 32 hex digits.
	// Comparing that part alone shows that the salts differ, not just the digests.
	EXPECT_NE(first.substr(7, 32), second.substr(7, 32));

	Json::Value nodes;
	// Both entries come from the same secret under different salts, so CheckToken can accept both
	// only by hashing with the salt stored in the entry.
	nodes["entries"]["a"]["token"] = first;
	nodes["entries"]["b"]["token"] = second;
	const NodeCredentials credentials(nodes);
	EXPECT_EQ(credentials.CheckToken("a", "secret"), EVerdict::Allowed);
	EXPECT_EQ(credentials.CheckToken("b", "secret"), EVerdict::Allowed);
	EXPECT_EQ(credentials.CheckToken("a", "secreT"), EVerdict::Refused);
}

TEST(NodeCredentials, NewTokensAre256BitsOfBase64Url)
{
	const std::string first = serverhub::NewToken(), second = serverhub::NewToken();
	// 256 bits fill 42 characters of 6 bits (252) and leave 4 bits for the 43rd, whose two low
	// bits are zero. Its index is therefore a multiple of four: A is 0, E is 4, and so on up to 8,
	// which is 60.
	const std::regex format("[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]");
	EXPECT_TRUE(std::regex_match(first, format)) << first;
	EXPECT_TRUE(std::regex_match(second, format)) << second;
	EXPECT_NE(first, second);
}

TEST(NodeCredentials, DecidesTokensAndSubjects)
{
	const std::string hash = serverhub::HashToken("right");
	struct Case
	{
		const char* Label;
		bool bRequire;
		const char* Name;
		const char* Token;
		const char* Subject;
		EVerdict TokenVerdict;
		EVerdict SubjectVerdict;
	};
	// An entry is judged by what it holds: a token-only entry refuses a subject and a subject-only
	// entry refuses a token, even if nothing is required. Where an entry has both, the two checks
	// are independent, so a right token passes beside a missing subject. "require-credentials"
	// decides for names without an entry, and "TOK" is such a name because case counts.
	const Case cases[] = {
	    {"right token", false, "tok", "right", "", EVerdict::Allowed, EVerdict::Refused},
	    {"wrong token", false, "tok", "wrong", "", EVerdict::Refused, EVerdict::Refused},
	    {"missing token", true, "tok", "", "", EVerdict::Refused, EVerdict::Refused},
	    {"another node's subject", false, "tok", "", "CN=both", EVerdict::Refused, EVerdict::Refused},
	    {"subject only, right subject", false, "subj", "right", "CN=subj", EVerdict::Refused, EVerdict::Allowed},
	    {"subject only, other subject", false, "subj", "", "CN=subj,O=x", EVerdict::Refused, EVerdict::Refused},
	    {"both, right token", true, "both", "right", "", EVerdict::Allowed, EVerdict::Refused},
	    {"both, right subject", true, "both", "x", "CN=both", EVerdict::Refused, EVerdict::Allowed},
	    {"unknown name, not required", false, "other", "", "", EVerdict::Allowed, EVerdict::Allowed},
	    {"unknown name with a token, not required", false, "other", "right", "CN=x", EVerdict::Allowed,
	     EVerdict::Allowed},
	    {"unknown name, required", true, "other", "right", "CN=tok", EVerdict::Refused, EVerdict::Refused},
	    {"names are compared exactly", false, "TOK", "right", "", EVerdict::Allowed, EVerdict::Allowed},
	    {"names are compared exactly, required", true, "TOK", "right", "", EVerdict::Refused, EVerdict::Refused},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		Json::Value nodes;
		nodes["require-credentials"] = c.bRequire;
		nodes["entries"]["tok"]["token"] = hash;
		nodes["entries"]["subj"]["subject"] = "CN=subj";
		nodes["entries"]["both"]["token"] = hash;
		nodes["entries"]["both"]["subject"] = "CN=both";
		const NodeCredentials credentials(nodes);
		EXPECT_STREQ(Named(credentials.CheckToken(c.Name, c.Token)), Named(c.TokenVerdict));
		EXPECT_STREQ(Named(credentials.CheckSubject(c.Name, c.Subject)), Named(c.SubjectVerdict));
		// A peer naming no registered node is a name without an entry.
		EXPECT_STREQ(Named(credentials.CheckUnregistered(c.Token)),
		             Named(c.bRequire ? EVerdict::Refused : EVerdict::Allowed));
	}
}

TEST(NodeCredentials, TellsWhetherAnythingIsChecked)
{
	struct Case
	{
		const char* Nodes;
		bool bEnabled;
		bool bRequiresSubjects;
	};
	const std::string hash = serverhub::HashToken("t");
	// One entry is enough to enable checking without "require-credentials". That flag alone
	// enables it too but asks for no subjects; for that an entry must name one.
	const Case cases[] = {
	    {"null", false, false},
	    {"{}", false, false},
	    {R"({"require-credentials": false, "entries": {}})", false, false},
	    {R"({"require-credentials": true})", true, false},
	    {R"({"entries": {"a": {"subject": "CN=a"}}})", true, true},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Nodes);
		const NodeCredentials credentials(Parse(c.Nodes));
		EXPECT_EQ(credentials.Enabled(), c.bEnabled);
		EXPECT_EQ(credentials.RequiresSubjects(), c.bRequiresSubjects);
	}
	// Built by hand because the hash is known only at run time, while a row's Nodes is a plain
	// literal.
	Json::Value nodes;
	nodes["entries"]["a"]["token"] = hash;
	const NodeCredentials tokenOnly(nodes);
	EXPECT_TRUE(tokenOnly.Enabled());
	EXPECT_FALSE(tokenOnly.RequiresSubjects());
}

TEST(NodeCredentials, RefusesMalformedConfiguration)
{
	// Salt and digest are well formed, so a row that uses them is wrong in the one place it means
	// to test.
	const std::string salt = "00112233445566778899aabbccddeeff";
	const std::string digest(64, 'a');
	struct Case
	{
		std::string Nodes;
		const char* Error;
	};
	// A wrong algorithm name or a wrong number of parts gets the message about the form. With
	// three parts in place, the salt fails when empty, of odd length ("abc") or with a non-hex
	// digit ("0g"); the digest fails at 62 digits, and also at 64 when the last is "z". The last
	// row expects control characters of a node's name to be escaped in the message.
	const Case cases[] = {
	    {"[]", "\"nodes\" must be an object"},
	    {R"({"require": true})", "\"nodes\": unknown key \"require\""},
	    {R"({"require-credentials": "yes"})", "\"nodes\": \"require-credentials\" must be true or false"},
	    {R"({"entries": []})", "\"nodes\": \"entries\" must be an object"},
	    {R"({"entries": {"n": "sha256$00$00"}})", "node \"n\": the entry must be an object"},
	    {R"({"entries": {"n": {}}})", "node \"n\": needs a \"token\" or a \"subject\""},
	    {R"({"entries": {"n": {"tokn": "x"}}})", "node \"n\": unknown key \"tokn\""},
	    {R"({"entries": {"n": {"token": 5}}})", "node \"n\": \"token\" must be a string"},
	    {R"({"entries": {"n": {"subject": ""}}})", "node \"n\": \"subject\" must be a non-empty string"},
	    {R"({"entries": {"n": {"subject": ["CN=n"]}}})", "node \"n\": \"subject\" must be a non-empty string"},
	    {R"({"entries": {"n": {"token": "plain-token"}}})",
	     "node \"n\": \"token\" must be sha256$<salt hex>$<digest hex>"},
	    {R"({"entries": {"n": {"token": "sha1$)" + salt + "$" + digest + R"("}}})",
	     "node \"n\": \"token\" must be sha256$<salt hex>$<digest hex>"},
	    {R"({"entries": {"n": {"token": "sha256$)" + salt + "$" + digest + R"($"}}})",
	     "node \"n\": \"token\" must be sha256$<salt hex>$<digest hex>"},
	    {R"({"entries": {"n": {"token": "sha256$)" + digest + R"("}}})",
	     "node \"n\": \"token\" must be sha256$<salt hex>$<digest hex>"},
	    {R"({"entries": {"n": {"token": "sha256$$)" + digest + R"("}}})",
	     "node \"n\": the token's salt is not hexadecimal"},
	    {R"({"entries": {"n": {"token": "sha256$abc$)" + digest + R"("}}})",
	     "node \"n\": the token's salt is not hexadecimal"},
	    {R"({"entries": {"n": {"token": "sha256$0g$)" + digest + R"("}}})",
	     "node \"n\": the token's salt is not hexadecimal"},
	    {R"({"entries": {"n": {"token": "sha256$)" + salt + "$" + digest.substr(2) + R"("}}})",
	     "node \"n\": the token's digest is not 64 hexadecimal digits"},
	    {R"({"entries": {"n": {"token": "sha256$)" + salt + "$" + digest.substr(1) + R"(z"}}})",
	     "node \"n\": the token's digest is not 64 hexadecimal digits"},
	    {R"({"entries": {"a\nb\u0001": {"token": 1}}})", "node \"a\\nb\\u0001\": \"token\" must be a string"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Nodes);
		try
		{
			NodeCredentials credentials(Parse(c.Nodes));
			// Reached only when the constructor accepted the value. An exception of another type
			// passes the handler below and fails the test through the framework.
			ADD_FAILURE() << "no error";
		}
		catch (const std::invalid_argument& error)
		{
			EXPECT_STREQ(error.what(), c.Error);
		}
	}
}

TEST(NodeCredentials, AcceptsDigestsInEitherCase)
{
	std::string hash = serverhub::HashToken("t");
	for (char& c : hash)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	// The loop also raised the algorithm name, so it is put back: the hash then differs from
	// HashToken's output in the case of its hex digits alone.
	hash.replace(0, 6, "sha256");
	Json::Value nodes;
	nodes["entries"]["n"]["token"] = hash;
	const NodeCredentials credentials(nodes);
	EXPECT_EQ(credentials.CheckToken("n", "t"), EVerdict::Allowed);
}
