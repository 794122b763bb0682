/*
 * Covers the JSON form of JsonSchema: ToJSON() writes a document with two parallel trees, "schema"
 * and "default", and FromJSON() joins them again. RichSchema() gathers the features that have to
 * survive, and the round trip compares the written texts and then spot-checks the schema that was
 * read. Other tests pin the messages for malformed documents and the fields whose wrong values are
 * tolerated.
 */
#include "JsonTestUtils.h"
#include "common/JsonSchema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::string Text(const Json::Value& value)
{
	return jsonutils::Compact(value);
}

// Combines constraints, intervals, a child schema, options, an edit condition, scopes and a large
// integer default, so that a property lost on the way shows up in the round trip.
JsonSchema RichSchema()
{
	JsonSchema peer({{"port", JsonSchema(Json::uintValue, "Peer port")
	                              .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1))
	                              .AddConstraint(ValueLimit(ELimitType::LessThan, 65536))},
	                 {"weight", JsonSchema(Json::realValue, "Share", 1.0, false).SetInterval(0.25)}});
	JsonSchema peers(Json::objectValue, "Peers by name", Json::Value(), false);
	// The map is optional, yet needs 1 to 8 entries once it is present; the round trip test
	// depends on this minimum.
	peers.SetChildSchema(peer, 1, 8);
	JsonSchema mode(Json::stringValue, "Mode", "auto", false);
	mode.SetPossibleVals({"auto", "on", "off"});
	mode.AddEditCondition("tls.enabled", ValueLimit(ELimitType::Equal, true));
	JsonSchema root({{"port-wss", JsonSchema(Json::uintValue, "The port to run the server on")},
	                 {"threads", JsonSchema(Json::uintValue, "Number of HTTP listener threads to start", 1, false)
	                                 .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1))},
	                 {"tls.certificate", JsonSchema(Json::stringValue, "Certificate chain")},
	                 {"tls.enabled", JsonSchema(Json::booleanValue, "TLS on", true, false)},
	                 {"big", JsonSchema(Json::intValue, "Big", Json::Int64{-9007199254740993}, false)},
	                 {"mode", mode},
	                 {"peers", peers}});
	// The operator changes the schema itself and marks the member as Exported; its result isn't
	// needed here.
	!root.Member("threads");
	// "tls" isn't declared by itself: the dotted names created it, and Member() gives access to
	// it.
	root.Member("tls").Scope = ESchemaScopeType::Uncommented;
	return root;
}
} // namespace

TEST(JsonSchemaDocumentTest, SchemaWithoutTypeIsNull)
{
	EXPECT_TRUE(JsonSchema().ToJSON().isNull());
	const JsonSchema read = JsonSchema::FromJSON(Json::Value());
	EXPECT_EQ(read.GetType(), Json::nullValue);
	EXPECT_TRUE(read.GetMembers().empty());
}

TEST(JsonSchemaDocumentTest, WritesTheDocumentForm)
{
	JsonSchema schema(
	    {{"port", JsonSchema(Json::uintValue, "Port")},
	     {"name",
	      JsonSchema(Json::stringValue, "", "hub", false).AddConstraint(ValueLimit(ELimitType::NotEqual, ""))}});
	// A required member still has an entry in "default", here null for "port". "optional" is
	// written when true and "desc" when not empty. In "constraints" the outer array holds groups
	// that must all be satisfied, and an inner array holds the alternatives of one group. A uint
	// carries its step of 1 as "interval".
	EXPECT_EQ(Text(schema.ToJSON()),
	          R"({"default":{"name":"hub","port":null},"schema":{"children":{)"
	          R"("name":{"constraints":[[{"type":"NotEqual","value":""}]],"optional":true,"type":"string"},)"
	          R"("port":{"desc":"Port","interval":1.0,"type":"uint"}},"type":"object"}})");
	JsonSchema list(Json::arrayValue, "List", Json::Value(), false);
	list.SetChildSchema(JsonSchema(Json::stringValue, "Item"), 0, 3);
	!list;
	// The child schema is a complete document of its own with both trees. The null default given
	// for the array comes out as [], and the minimum of 0 is left out while the maximum of 3 is
	// written.
	EXPECT_EQ(Text(list.ToJSON()),
	          R"({"default":[],"schema":{"child-schema":{"default":null,"schema":{"desc":"Item","type":"string"}},)"
	          R"("desc":"List","max-children":3,"optional":true,"scope":"Exported","type":"array"}})");
}

TEST(JsonSchemaDocumentTest, RoundTripKeepsTheDocument)
{
	const Json::Value written = RichSchema().ToJSON();
	const JsonSchema read = JsonSchema::FromJSON(written);
	// Texts are compared instead of schemas, because schema equality ignores data such as edit
	// conditions.
	EXPECT_EQ(Text(read.ToJSON()), Text(written));
	// -9007199254740993 is -(2^53 + 1), which a double can't represent, so it survives only if it
	// stays an integer throughout.
	EXPECT_EQ(read.GetMember("big").Default().asInt64(), -9007199254740993);
	EXPECT_EQ(read.GetMember("threads").Scope, ESchemaScopeType::Exported);
	EXPECT_EQ(read.GetMember("tls").Scope, ESchemaScopeType::Uncommented);
	EXPECT_EQ(read.GetMember("peers").GetChildrenLimit(), (std::pair<unsigned int, unsigned int>(1, 8)));
	EXPECT_EQ(read.GetMember("peers").GetChildSchema().GetMember("weight").GetLimits().Interval, 0.25);
	EXPECT_EQ(read.GetMember("mode").EditConditions.size(), 1u);
	EXPECT_EQ(read.GetMember("mode").GetLimits().Description(), "=\"auto\" (or) =\"on\" (or) =\"off\"");
	// The read schema validates like the original.
	const Json::Value good = Parse(R"({"port-wss": 1, "tls": {"certificate": "c"}, "peers": {"a": {"port": 2}}})");
	EXPECT_TRUE(read.Test(good));
	// A container read from a document keeps its default tree, which then stands in for a missing
	// container: here an empty map, below the minimum of one peer.
	EXPECT_EQ(SchemaErrorOf([&] { read.TestThrow(Parse(R"({"port-wss": 1, "tls": {"certificate": "c"}})")); }),
	          "VALUE_NOT_VALID: Value of member 'peers' does not have enough members (should have min 1)");
	// With one peer the minimum is met, and the check gets as far as the missing certificate.
	EXPECT_EQ(
	    SchemaErrorOf([&] { read.TestThrow(Parse(R"({"port-wss": 1, "tls": {}, "peers": {"a": {"port": 2}}})")); }),
	    "VALUE_NOT_VALID: Missing required member 'tls.certificate' of type 'string'");
}

TEST(JsonSchemaDocumentTest, ReadingFailures)
{
	struct Case
	{
		const char* label;
		const char* document;
		const char* message;
	};
	// The default tree has to mirror the children: a missing entry is an error even where null
	// would do. Failures in nested children put their own prefix before the inner message, so "a"
	// and then "b" appear from the outside in. The type name "null" is refused, although a null
	// document as a whole reads as a schema without a type.
	const std::vector<Case> cases = {
	    {"no schema", R"({"default": null})", "Schema has no internal structure!"},
	    {"not an object", R"(5)", "Schema has no internal structure!"},
	    {"no default", R"({"schema": {"type": "int"}})", "Schema has no default value!"},
	    {"node not an object", R"({"schema": [], "default": null})", "Schema cannot be a non-object"},
	    {"no type", R"({"schema": {}, "default": null})", "Schema has no type defined"},
	    {"type not text", R"({"schema": {"type": 1}, "default": null})", "Schema has no type defined"},
	    {"unknown type", R"({"schema": {"type": "x"}, "default": null})", "Unknown schema type 'x'"},
	    {"null type", R"({"schema": {"type": "null"}, "default": null})", "Unknown schema type 'null'"},
	    {"description", R"({"schema": {"type": "int", "desc": 1}, "default": null})",
	     "Schema description must be a string!"},
	    {"child schema", R"({"schema": {"type": "array", "child-schema": {"schema": {"type": "y"}, "default": 1}},
	                        "default": []})",
	     "Child-schema is invalid: Unknown schema type 'y'"},
	    {"children kind", R"({"schema": {"type": "object", "children": []}, "default": {}})",
	     "Children is an invalid subschema node - it must be an object"},
	    {"default subtree", R"({"schema": {"type": "object", "children": {}}, "default": 1})",
	     "'default' does not contain a subtree, but the schema indicates one should exist!"},
	    {"missing child default",
	     R"({"schema": {"type": "object", "children": {"a": {"type": "int"}}}, "default": {}})",
	     "'default' is missing child 'a'!"},
	    {"bad child", R"({"schema": {"type": "object", "children": {"a": {"type": "x"}}}, "default": {"a": null}})",
	     "Child schema of member 'a' is invalid: Unknown schema type 'x'"},
	    {"nested child",
	     R"({"schema": {"type": "object", "children": {"a": {"type": "object", "children": {"b": {"type": 2}}}}},
	         "default": {"a": {"b": null}}})",
	     "Child schema of member 'a' is invalid: Child schema of member 'b' is invalid: Schema has no type defined"},
	    {"empty member name",
	     R"({"schema": {"type": "object", "children": {"": {"type": "int"}}}, "default": {"": 1}})",
	     "Child schema of member '' is invalid: Cannot add an empty member!"},
	    {"default kind", R"({"schema": {"type": "uint"}, "default": "x"})",
	     "Default value not convertible to schema type"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.label);
		// The table leaves out the prefix that all these errors share.
		EXPECT_EQ(SchemaErrorOf([&] { JsonSchema::FromJSON(Parse(c.document)); }),
		          std::string("BAD_SCHEMA: ") + c.message);
	}
}

TEST(JsonSchemaDocumentTest, LenientFields)
{
	const JsonSchema read = JsonSchema::FromJSON(Parse(
	    R"({"schema": {"type": "object", "optional": "yes", "scope": "EXPORTED", "min-children": -1,
	                   "max-children": "2", "children": {"a.b": {"type": "int", "optional": true, "scope": 3},
	                   "n": {"type": "real", "interval": "x", "constraints": {"a": 1}}}},
	       "default": {"a.b": 4, "n": null}})"));
	// The text "yes" isn't a boolean and leaves the schema required, the scope name is matched
	// without regard to case, and counts of -1 and "2" become 0.
	EXPECT_TRUE(read.Required());
	EXPECT_EQ(read.Scope, ESchemaScopeType::Exported);
	EXPECT_EQ(read.GetChildrenLimit(), (std::pair<unsigned int, unsigned int>(0, 0)));
	// Member names are path texts.
	EXPECT_EQ(read.GetMember("a.b").Default().asInt64(), 4);
	// A scope that isn't text falls back to Default.
	EXPECT_EQ(read.GetMember("a.b").Scope, ESchemaScopeType::Default);
	// Without "interval" an int has no step, unlike one built in code.
	EXPECT_EQ(read.GetMember("a.b").GetLimits().Interval, 0.0);
	// An interval or constraint list of the wrong kind is dropped without an error.
	EXPECT_EQ(read.GetMember("n").GetLimits().Interval, 0.0);
	EXPECT_TRUE(read.GetMember("n").GetLimits().empty());
	// A container keeps its whole default tree.
	EXPECT_EQ(Text(read.Default()), R"({"a.b":4,"n":null})");
}

TEST(JsonSchemaDocumentTest, MemberNameOfManyParts)
{
	// Each dot opens one more level: 32768 dots declare an int 32769 levels down, every level named "".
	const std::string name(32768, '.');
	Json::Value document = Parse(R"({"schema": {"type": "object", "children": {}}, "default": {}})");
	// The same long name goes into both trees, because a child without a default entry is refused.
	document["schema"]["children"][name] = Parse(R"({"type": "int"})");
	document["default"][name] = 7;
	const JsonSchema read = JsonSchema::FromJSON(document);

	const JsonSchema* node = &read;
	size_t depth = 0;
	// Walks down while a node is an object whose sole member is named "", and stops at the
	// declared int.
	while (node->GetType() == Json::objectValue && node->GetMembers().size() == 1 &&
	       node->GetMembers().begin()->first == JsonPath::Argument(""))
	{
		node = &node->GetMembers().begin()->second;
		++depth;
	}
	EXPECT_EQ(depth, 32769u);
	EXPECT_EQ(node->GetType(), Json::intValue);
	EXPECT_EQ(node->Default().asInt(), 7);
	EXPECT_TRUE(node->Required());
	// Comparing addresses shows that the lookup by path ends at the very node the walk found.
	EXPECT_EQ(&read.GetMember(JsonPath(name)), node);
}
