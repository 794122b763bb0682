/*
 * Checks how hub settings are read from JSON: which values apply when keys are absent, and which
 * documents are refused and with what exact message. Each test passes a fragment of JSON members
 * to the fixture's Read, which wraps it in a document, loads that against the schema and converts
 * it to HubSettings. The refusal tests are tables of fragments and expected errors, where an empty
 * error means the fragment must load. No hub process is started.
 */
#include "serverhub/HubSettings.h"

#include "JsonTestUtils.h"
#include "QuietLogTest.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
namespace fs = std::filesystem;
using serverhub::HubSettings;

class HubSettingsTest : public QuietLogTest
{
protected:
	// The settings of a document with the hub's keys; its file would be in the test's folder.
	std::shared_ptr<const HubSettings> Read(const std::string& members)
	{
		// The schema goes in before the document is loaded. The file path only gives the document
		// a location, which relative names such as the CA file are resolved against; nothing is
		// written there.
		TConfiguration config(HubSettings::Schema());
		const fs::path file = fs::temp_directory_path() / "hub-settings-test" / "hub.conf";
		// Members are pasted after an existing key, so a non-empty fragment has to begin with a
		// comma.
		config.LoadSubconfiguration(Parse("{\"cert-authority\": \"missing-ca.pem\"" + members + "}"), file);
		return HubSettings::Read(config, file, mLog);
	}

	logs::LoggingComponent mLog;
};
} // namespace

TEST_F(HubSettingsTest, AConfigurationWithoutTheHubsKeysReadsAsTheDefaults)
{
	const auto read = Read("");
	const auto defaults = HubSettings::Defaults();
	// The timeout and the CORS origin are pinned to literals, so changing either default fails
	// here; the limits compared with Defaults() may change freely.
	EXPECT_EQ(read->HTTPTimeoutMs, 5000u);
	EXPECT_EQ(read->MaxSendBuffer, defaults->MaxSendBuffer);
	EXPECT_EQ(read->MaxFailures, defaults->MaxFailures);
	EXPECT_EQ(read->CORSOrigin, "*");
	EXPECT_EQ(read->CORSMaxAgeMinutes, defaults->CORSMaxAgeMinutes);
	EXPECT_FALSE(read->bMetricsEnabled);
	EXPECT_FALSE(read->Credentials.Enabled());
	EXPECT_FALSE(read->MetricsToken);
	// The CA file is looked for beside the configuration.
	EXPECT_TRUE(read->CertAuthority.empty());
	// A missing CA file does not stop the load: it leaves CertAuthority empty and logs exactly one
	// warning with the full path.
	EXPECT_EQ(CountLines("", logs::Warning,
	                     "Could not find certificate authority file at '" +
	                         (fs::temp_directory_path() / "hub-settings-test" / "missing-ca.pem").string() + "'"),
	          1u);
}

TEST_F(HubSettingsTest, DigestsThatCannotBeUsedAreRefusedWithTheirKey)
{
	const std::string digest = serverhub::HashToken("secret");
	struct Case
	{
		const char* Label;
		std::string Members;
		std::string Error; // empty: loads
	};
	// The same malformed password is refused with a user and accepted without one, because the
	// user is what makes it count.
	const Case cases[] = {
	    {"metrics token", ", \"metrics\": {\"token\": \"" + digest + "\"}", ""},
	    {"metrics token that is no digest", ", \"metrics\": {\"token\": \"secret\"}",
	     "Member 'metrics.token' must be sha256$<salt hex>$<digest hex>, as serverhub-default-config --new-token "
	     "prints it"},
	    {"status user and password", ", \"status\": {\"user\": \"ops\", \"password\": \"" + digest + "\"}", ""},
	    {"status user without a password", ", \"status\": {\"user\": \"ops\"}",
	     "Member 'status.password' must be sha256$<salt hex>$<digest hex> when 'status.user' is set, as "
	     "serverhub-default-config --new-token prints it"},
	    {"status password that is no digest", ", \"status\": {\"user\": \"ops\", \"password\": \"secret\"}",
	     "Member 'status.password' must be sha256$<salt hex>$<digest hex> when 'status.user' is set, as "
	     "serverhub-default-config --new-token prints it"},
	    {"a password without a user is not read", ", \"status\": {\"password\": \"secret\"}", ""},
	    {"node token that is no digest", ", \"nodes\": {\"entries\": {\"a\": {\"token\": \"5\"}}}",
	     "node \"a\": \"token\" must be sha256$<salt hex>$<digest hex>"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// The prefix is added only to expected failures, so a fragment that loads is compared with
		// an empty string.
		EXPECT_EQ(SchemaErrorOf([&] { Read(c.Members); }), c.Error.empty() ? "" : "VALUE_NOT_VALID: " + c.Error);
	}
	const auto settings = Read(", \"metrics\": {\"token\": \"" + digest +
	                           "\"}, \"status\": {\"user\": \"ops\", "
	                           "\"password\": \"" +
	                           digest + "\"}");
	// Both are dereferenced below, so the test has to stop here if either is unset.
	ASSERT_TRUE(settings->MetricsToken && settings->StatusPassword);
	EXPECT_TRUE(settings->MetricsToken->Matches("secret"));
	EXPECT_FALSE(settings->MetricsToken->Matches("secreT"));
	EXPECT_TRUE(settings->StatusPassword->Matches("secret"));
}

// A body at "max-body-size" must fit, packed, in a message of "max-message-size".
TEST_F(HubSettingsTest, TheMessageLimitMustHoldAPackedBodyOfTheBodyLimit)
{
	// 8/7 of 1 MiB, rounded up, and 64 KiB.
	const uint64_t needed = 1048576 + 149797 + 65536;
	struct Case
	{
		std::string Members;
		std::string Error; // empty: loads
	};
	// For a 1048576 byte body, 8/7 is 1198372.57, rounded up to 1198373, which is 149797 more;
	// with 65536 the limit is 1263909. That value loads and 1263908 is refused. The empty case
	// shows that the defaults satisfy the rule together. The last case sets only the message
	// limit, so the default body limit of 16777216 applies: 19173962 + 65536 = 19239498.
	const Case cases[] = {
	    {"", ""},
	    {", \"max-body-size\": 1048576, \"max-message-size\": " + std::to_string(needed), ""},
	    {", \"max-body-size\": 1048576, \"max-message-size\": " + std::to_string(needed - 1),
	     "Member 'max-message-size' (" + std::to_string(needed - 1) +
	         ") is too small for 'max-body-size' (1048576): a body packed for a node link needs " +
	         std::to_string(needed) +
	         " bytes (8/7 of it and 64 KiB for the rest of the message); raise 'max-message-size' or lower "
	         "'max-body-size'"},
	    // The limits before binary bodies could cross a link.
	    {", \"max-message-size\": 16777216",
	     "Member 'max-message-size' (16777216) is too small for 'max-body-size' (16777216): a body packed for a node "
	     "link needs 19239498 bytes (8/7 of it and 64 KiB for the rest of the message); raise 'max-message-size' or "
	     "lower 'max-body-size'"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Members);
		EXPECT_EQ(SchemaErrorOf([&] { Read(c.Members); }), c.Error.empty() ? "" : "VALUE_NOT_VALID: " + c.Error);
	}
}
