/*
 * Describes the shape a JSON value must have and checks values against it. A schema is a tree:
 * Members holds the schemas of listed children, ChildSchema the one for children not listed, and
 * Limits the constraints on a leaf. AddMember(), SetChildSchema() and the constraint setters build
 * the tree, and += and -= combine two of them. TestThrow() walks value and schema together,
 * sending containers to TestContainer() and leaves to TestLeaf(); Test() turns the resulting
 * SchemaError into false. A Type of nullValue stands for no type and accepts any value.
 */
#include "common/JsonSchema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

const JsonSchema JsonSchema::Empty{};

namespace
{
// A double holds this number exactly, whereas UINT64_MAX would round up to it. Doubles are
// therefore compared with this bound before a cast to uint64_t, since a cast out of range is
// undefined.
constexpr double TwoPow64 = 18446744073709551616.0;
// The magnitude of INT64_MIN, one more than that of INT64_MAX.
constexpr uint64_t TwoPow63 = uint64_t{1} << 63;

std::string Kind(Json::ValueType kind)
{
	return jsonutils::KindName(kind);
}

// A value of a convertible kind stored as the schema's own kind.
Json::Value ConvertTo(const Json::Value& value, Json::ValueType type)
{
	if (value.type() == type)
		return value;
	// Callers test IsConvertible() first, so the results of ToInt64() and ToUInt64() are not
	// looked at. A schema without a type ends in the default case and keeps the value's own kind.
	switch (type)
	{
		case Json::intValue:
		{
			int64_t v = 0;
			jsonutils::ToInt64(value, v);
			return Json::Value(Json::Int64{v});
		}
		case Json::uintValue:
		{
			uint64_t v = 0;
			jsonutils::ToUInt64(value, v);
			return Json::Value(Json::UInt64{v});
		}
		case Json::realValue:
			return Json::Value(value.asDouble());
		case Json::stringValue:
			return Json::Value(value.asString());
		case Json::booleanValue:
			return Json::Value(value.asBool());
		default:
			return value;
	}
}

// Rounds a magnitude to the nearest multiple of interval (> 0), halves up. Whole intervals are
// exact; others go through doubles. False when the result would exceed max.
bool RoundMagnitude(uint64_t magnitude, double interval, uint64_t max, uint64_t& out)
{
	if (interval == std::floor(interval))
	{
		if (interval >= TwoPow64)
		{
			// The nearest multiple is 0 or the interval itself, which no 64-bit value reaches.
			const double half = interval / 2;
			// The first test also guards the cast. For an interval of 2^64, half is 2^63: a
			// magnitude of 2^63 - 1 goes down to 0, while 2^63 would go up to 2^64 and is refused.
			if (half >= TwoPow64 || magnitude < static_cast<uint64_t>(half))
			{
				out = 0;
				return true;
			}
			return false;
		}
		// A whole interval above 0 is at least 1, so the divisions below cannot be by zero.
		const auto step = static_cast<uint64_t>(interval);
		uint64_t quotient = magnitude / step;
		const uint64_t remainder = magnitude % step;
		// Same as 2 * remainder >= step, but without the overflow. With step 5, 12 leaves 2, which
		// is below 3, and goes to 10; 13 leaves 3, which is at least 2, and goes to 15.
		if (remainder >= step - remainder)
			++quotient;
		// Tested by division because the product could wrap. For UINT64_MAX and step 10 the
		// quotient goes up from 1844674407370955161 to ...162, which is above max / step, so the
		// result is false.
		if (quotient > max / step)
			return false;
		out = quotient * step;
		return true;
	}
	const double quotient = static_cast<double>(magnitude) / interval;
	// Below the resolution of doubles every value is already a multiple.
	if (!std::isfinite(quotient))
	{
		if (magnitude > max)
			return false;
		out = magnitude;
		return true;
	}
	const double rounded = std::round(quotient) * interval;
	// Must come before the cast. The negated form would refuse NaN as well as numbers that are too
	// large.
	if (!(rounded < TwoPow64))
		return false;
	const auto result = static_cast<uint64_t>(rounded);
	if (result > max)
		return false;
	out = result;
	return true;
}

// Writes an interval the way a reader would: whole numbers without a fraction.
std::string IntervalText(double interval)
{
	// The bound keeps the cast defined; larger whole intervals are written as JSON reals. An
	// interval of 5.0 reads "5".
	if (interval == std::floor(interval) && interval < TwoPow64)
		return std::to_string(static_cast<uint64_t>(interval));
	return jsonutils::Compact(Json::Value(interval));
}
} // namespace

JsonSchema::JsonSchema(Json::ValueType type, const std::string& description, const Json::Value& defaultVal,
                       bool bRequired)
    : Type(type), Description(description), bOptional(!bRequired), bExplicitContainerDefault(!bRequired)
{
	if (!defaultVal.isNull())
	{
		// The type is taken over before SetDefault() runs, so the default is stored in its own
		// kind.
		if (Type == Json::nullValue)
			Type = defaultVal.type();
		SetDefault(defaultVal);
	}
	// Comes after the type may have been taken from the default. An interval of 1 leaves a whole
	// number as it is, but makes TestLeaf() convert the value to the schema's kind before testing
	// the limits.
	if (Type == Json::intValue || Type == Json::uintValue)
		Limits.Interval = 1.0;
}

JsonSchema::JsonSchema(Json::ValueType type, const char* description, const Json::Value& defaultVal, bool bRequired)
    : JsonSchema(type, std::string(description != nullptr ? description : ""), defaultVal, bRequired)
{
}

JsonSchema::JsonSchema(Json::ValueType type, const std::string& description)
    : JsonSchema(type, description, Json::Value(), true)
{
}

JsonSchema::JsonSchema(Json::ValueType type, const char* description)
    : JsonSchema(type, description, Json::Value(), true)
{
}

JsonSchema::JsonSchema(const std::map<std::string, JsonSchema>& members, const std::string& description, bool bRequired)
    : JsonSchema(Json::objectValue, description, Json::Value(), bRequired)
{
	// The key is parsed as a path, so "a.b" adds b to an object a, which is created if needed.
	for (const auto& [name, schema] : members)
		AddMember(JsonPath(name), schema);
}

// Written out because ChildSchema is owned through a unique_ptr and has to be cloned, subtree
// included. A new field must be added to this list, or copies will lose it.
JsonSchema::JsonSchema(const JsonSchema& copy)
    : Scope(copy.Scope), Type(copy.Type), Members(copy.Members),
      ChildSchema(copy.ChildSchema != nullptr ? std::make_unique<JsonSchema>(*copy.ChildSchema) : nullptr),
      LimitNumChildren(copy.LimitNumChildren), EditConditions(copy.EditConditions), Limits(copy.Limits),
      Description(copy.Description), bOptional(copy.bOptional),
      bExplicitContainerDefault(copy.bExplicitContainerDefault), DefaultValue(copy.DefaultValue)
{
}

namespace
{
// Moves the children of schema to the end of pending, leaving schema without any.
void DetachChildren(JsonSchema& schema, std::deque<JsonSchema>& pending)
{
	for (auto& member : schema.Members)
		pending.push_back(std::move(member.second));
	schema.Members.clear();
	if (schema.ChildSchema != nullptr)
	{
		pending.push_back(std::move(*schema.ChildSchema));
		schema.ChildSchema.reset();
	}
}
} // namespace

// Takes the tree apart in a loop. Plain member destruction would recurse once per level, and a
// very deep schema could exhaust the stack.
JsonSchema::~JsonSchema()
{
	if (Members.empty() && ChildSchema == nullptr)
		return;
	// A deque never moves its elements, so a pending subtree is not copied while it waits.
	std::deque<JsonSchema> pending;
	DetachChildren(*this, pending);
	while (!pending.empty())
	{
		// Once its children are detached, last has none left, so its own destructor returns at the
		// first check and the recursion stays one level deep.
		JsonSchema last = std::move(pending.back());
		pending.pop_back();
		DetachChildren(last, pending);
	}
}

JsonSchema::JsonSchema(const JsonSchema& copy, bool bRequired) : JsonSchema(copy)
{
	bOptional = !bRequired;
}

JsonSchema& JsonSchema::operator=(const JsonSchema& rhs)
{
	// Copy first: rhs may live inside this schema, and a failed copy leaves this one intact.
	JsonSchema copy(rhs);
	*this = std::move(copy);
	return *this;
}

JsonSchema& JsonSchema::AddMember(const JsonPath& memberName, const JsonSchema& schema)
{
	if (memberName.IsEmpty())
		throw SchemaError(BAD_SCHEMA, "Cannot add an empty member!");
	// Walks down in place: recursing on the path's tail copied it once per level, which made a
	// name of many parts cost quadratic time and memory.
	const std::vector<JsonPath::Argument>& parts = memberName.Parts();
	JsonSchema* node = this;
	for (size_t i = 0;; ++i)
	{
		const JsonPath::Argument& arg = parts[i];
		if (arg.IsName() && node->Type != Json::objectValue)
			throw SchemaError(BAD_SCHEMA, "Cannot add a member to a non-object schema!");
		if (arg.IsIndex() && node->Type != Json::arrayValue)
			throw SchemaError(BAD_SCHEMA, "Can't add an array member to a non-array schema!");

		auto found = node->Members.find(arg);
		// At the last part a new name is inserted and two object schemas are merged. Any other
		// meeting of schemas is refused, so an existing member is not silently replaced.
		if (i + 1 == parts.size())
		{
			if (found == node->Members.end())
			{
				node->Members.emplace(arg, schema);
				return *this;
			}
			if (found->second.Type == Json::objectValue && schema.Type == Json::objectValue)
			{
				found->second += schema;
				return *this;
			}
			throw SchemaError(BAD_SCHEMA, "Member '" + memberName.Splice(i).ToString() +
			                                  "' already exist and cannot be overwritten!");
		}

		// The part that follows decides the kind of a parent: for "a[0].b", a must be an array and
		// its element 0 an object.
		const Json::ValueType needed = parts[i + 1].IsName() ? Json::objectValue : Json::arrayValue;
		// Created parents are as optional as the schema being added; otherwise adding an optional
		// a.b would make a itself required. Below a new parent everything is new and of the right
		// kind, so a path of the wrong kind is refused before any parent is created.
		if (found == node->Members.end())
			found = node->Members.emplace(arg, JsonSchema(needed, "", Json::Value(), !schema.bOptional)).first;
		else if (found->second.Type != needed)
			throw SchemaError(BAD_SCHEMA,
			                  "Member path '" + memberName.Splice(i).ToString() +
			                      "' requires a member to be made of an non-object value, which can not happen!");
		node = &found->second;
	}
}

void JsonSchema::RemoveMember(const JsonPath& name)
{
	if (name.IsEmpty())
		throw SchemaError(VALUE_NOT_VALID, "Cannot remove an empty member path!");
	JsonSchema* parent = this;
	for (size_t i = 0; i + 1 < name.NumParts(); ++i)
	{
		const auto found = parent->Members.find(name.Parts()[i]);
		if (found == parent->Members.end())
			throw SchemaError(VALUE_NOT_VALID, "No such member!");
		parent = &found->second;
	}
	// The parent stays even when its last member goes, and GetMemberNames(true) then lists it as a
	// leaf.
	if (parent->Members.erase(name.Last()) == 0)
		throw SchemaError(VALUE_NOT_VALID, "No such member!");
}

void JsonSchema::SetDefault(const Json::Value& defaultVal)
{
	if (defaultVal.isNull())
	{
		// A null default means that there is none, so this clears an earlier one.
		DefaultValue = Json::Value();
		return;
	}
	// A schema without a type accepts any value, so any default.
	if (Type != Json::nullValue && !jsonutils::IsConvertible(defaultVal, Type))
		throw SchemaError(BAD_SCHEMA, "Default value not convertible to schema type");
	// Stored in the schema's kind: a default of 3 for a realValue schema is kept as 3.0.
	DefaultValue = ConvertTo(defaultVal, Type);
}

JsonSchema& JsonSchema::SetInterval(double interval)
{
	// TestLeaf() rounds when the interval is above 0, so 0 or a negative number turns rounding
	// off.
	Limits.Interval = interval;
	return *this;
}

// Not a negation: it marks this schema as exported, in place, and a second use changes nothing
// more.
JsonSchema& JsonSchema::operator!()
{
	Scope = ESchemaScopeType::Exported;
	return *this;
}

JsonSchema& JsonSchema::SetChildSchema(const JsonSchema& schema, unsigned int minNumChildren,
                                       unsigned int maxNumChildren)
{
	if (!IsContainer())
		throw SchemaError(BAD_SCHEMA,
		                  "Cannot have a child option for a literal value - only supported for arrays and objects!");
	// The copy is complete before the old child schema is released, so schema may be the present
	// child schema or lie inside it.
	ChildSchema = std::make_unique<JsonSchema>(schema);
	// TestContainer() reads a 0 at either end as no limit.
	LimitNumChildren = {minNumChildren, maxNumChildren};
	return *this;
}

JsonSchema& JsonSchema::AddConstraint(const ValueLimit& limit)
{
	Limits.Add(limit);
	return *this;
}

JsonSchema& JsonSchema::AddConstraints(const ValueLimitList& limits)
{
	Limits.AddList(limits);
	return *this;
}

void JsonSchema::RemoveLastConstraint()
{
	if (!Limits.empty())
		Limits.pop_back();
}

JsonSchema& JsonSchema::SetPossibleVals(const std::list<Json::Value>& possibleValues)
{
	if (Type == Json::nullValue || Type == Json::booleanValue || IsContainer())
		throw SchemaError(BAD_SCHEMA, "Cannot add possible values to objects, arrays or boolean types");
	// Gathered first and added together, so an unsuitable value in the middle of the list throws
	// before Limits has changed.
	ValueLimitList options;
	for (const Json::Value& value : possibleValues)
	{
		if (!jsonutils::IsConvertible(value, Type))
			throw SchemaError(BAD_SCHEMA, "Type of possible value '" + Kind(value.type()) +
			                                  "' is incompatible with schema type '" + Kind(Type) + "'");
		// Stored in the schema's kind, the same kind a number has in TestLeaf() after rounding.
		options.emplace_back(ELimitType::Equal, ConvertTo(value, Type));
	}
	return AddConstraints(options);
}

JsonSchema& JsonSchema::AddEditCondition(const JsonPath& path, const ValueLimit& val)
{
	// Conditions for the same path add up; an earlier one is not replaced.
	EditConditions[path].push_back(val);
	return *this;
}

JsonSchema& JsonSchema::Modify(const std::function<void(JsonSchema&)>& modify_code)
{
	if (modify_code)
		modify_code(*this);
	return *this;
}

JsonSchema& JsonSchema::operator+=(const JsonSchema& other)
{
	// The untyped cases come first: an untyped other adds nothing, and an untyped schema takes
	// over other whole. What remains has to be two objects.
	if (other.Type == Json::nullValue)
		return *this;
	// AddMember() changes Members, which the loop below would be reading at the same time, so
	// adding a schema to itself goes through a copy.
	if (&other == this)
		return *this += JsonSchema(other);
	if (Type == Json::nullValue)
		return *this = other;
	if (Type != Json::objectValue || other.Type != Json::objectValue)
		throw SchemaError(BAD_SCHEMA, "Cannot sum two non-object schemas!");
	// Just the members are taken over, not the description, limits or child schema of other. A
	// conflict throws and leaves the members added before it in place.
	for (const auto& [arg, member] : other.Members)
		AddMember(JsonPath(arg), member);
	return *this;
}

// Removes the leaf paths of other, whatever their schemas hold. A path missing here throws, and
// removals made before it stay. The paths are gathered before the first removal, so other may be
// this schema.
JsonSchema& JsonSchema::operator-=(const JsonSchema& other)
{
	if (Type != Json::objectValue || other.Type != Json::objectValue)
		throw SchemaError(BAD_SCHEMA, "Cannot subtract two non-object schemas!");
	// Leaf paths only: none lies below another, so no removal takes away a later one's parent.
	for (const JsonPath& name : other.GetMemberNames(true))
		RemoveMember(name);
	return *this;
}

bool JsonSchema::operator==(const JsonSchema& rhs) const
{
	// Child schemas are compared by content and not by address; one being absent while the other
	// is present makes the schemas differ.
	const bool bSameChild = ChildSchema != nullptr && rhs.ChildSchema != nullptr
	                            ? *ChildSchema == *rhs.ChildSchema
	                            : ChildSchema == nullptr && rhs.ChildSchema == nullptr;
	return bSameChild && Type == rhs.Type && Scope == rhs.Scope && Members == rhs.Members &&
	       LimitNumChildren == rhs.LimitNumChildren && Limits == rhs.Limits && Description == rhs.Description &&
	       bOptional == rhs.bOptional && DefaultValue == rhs.DefaultValue;
}

JsonSchema operator+(const JsonSchema& a, const JsonSchema& b)
{
	JsonSchema sum(a);
	sum += b;
	return sum;
}

JsonSchema operator-(const JsonSchema& a, const JsonSchema& b)
{
	JsonSchema difference(a);
	difference -= b;
	return difference;
}

// Follows Members down from this schema; children covered by ChildSchema alone are not found. An
// empty path gives the schema itself.
const JsonSchema& JsonSchema::GetMember(const JsonPath& name) const
{
	const JsonSchema* node = this;
	for (size_t i = 0; i < name.NumParts(); ++i)
	{
		const auto found = node->Members.find(name.Parts()[i]);
		// The message names the path from the first missing part on: if b is missing in a.b.c, it
		// says "b.c".
		if (found == node->Members.end())
			throw SchemaError(VALUE_NOT_VALID, "Member '" + name.Splice(i).ToString() + "' doesn't exist!");
		node = &found->second;
	}
	return *node;
}

JsonSchema& JsonSchema::Member(const JsonPath& name)
{
	// The cast is allowed because this object is not const, so neither are the members inside it.
	return const_cast<JsonSchema&>(static_cast<const JsonSchema*>(this)->GetMember(name));
}

// Makes the same walk as GetMember() but answers false where that throws. An empty path counts as
// a member.
bool JsonSchema::IsMember(const JsonPath& path) const
{
	const JsonSchema* node = this;
	for (const JsonPath::Argument& arg : path.Parts())
	{
		const auto found = node->Members.find(arg);
		if (found == node->Members.end())
			return false;
		node = &found->second;
	}
	return true;
}

std::set<JsonPath> JsonSchema::GetMemberNames(bool bGoThroughSubTrees) const
{
	std::set<JsonPath> names;
	if (bGoThroughSubTrees)
	{
		CollectLeafNames(JsonPath(), names);
		return names;
	}
	for (const auto& member : Members)
		names.emplace(member.first);
	return names;
}

void JsonSchema::CollectLeafNames(const JsonPath& base, std::set<JsonPath>& out) const
{
	for (const auto& [arg, member] : Members)
	{
		JsonPath path = base.Child(arg);
		// A schema without members is a leaf, even if it is an object. An object a with b and c,
		// beside a plain d, gives a.b, a.c and d, but not a.
		if (member.Members.empty())
			out.insert(std::move(path));
		else
			member.CollectLeafNames(path, out);
	}
}

const JsonSchema& JsonSchema::GetChildSchema() const
{
	if (ChildSchema == nullptr)
		throw SchemaError(BAD_SCHEMA, "No child schema exists");
	return *ChildSchema;
}

JsonSchema& JsonSchema::GetChildSchema()
{
	return const_cast<JsonSchema&>(static_cast<const JsonSchema*>(this)->GetChildSchema());
}

void JsonSchema::ForEachChildMatching(const JsonPathPattern& pattern,
                                      const std::function<void(const JsonPath&, JsonSchema&)>& worker)
{
	ForEachChildMatching(static_cast<const JsonPath&>(pattern), JsonPath(), worker);
}

// Each level uses up one part of the pattern and adds the member's argument to base, so worker
// receives the path counted from the schema where the search began. ChildSchema is not searched.
void JsonSchema::ForEachChildMatching(const JsonPath& pattern, const JsonPath& base,
                                      const std::function<void(const JsonPath&, JsonSchema&)>& worker)
{
	if (pattern.IsEmpty())
	{
		// The callers are still looping over the Members of the levels above, so worker may change
		// the schema it gets but must not remove it from its parent.
		worker(base, *this);
		return;
	}
	if (!IsContainer())
		return;
	const JsonPath rest = pattern.Splice(1);
	for (auto& [arg, member] : Members)
	{
		if (JsonPathPattern::ArgMatch(pattern.First(), arg))
			member.ForEachChildMatching(rest, base.Child(arg), worker);
	}
}

void JsonSchema::TestThrow(const Json::Value& value) const
{
	TestInternal(value, JsonPath());
}

bool JsonSchema::Test(const Json::Value& value) const
{
	// Exceptions other than SchemaError pass through to the caller.
	try
	{
		TestThrow(value);
		return true;
	}
	catch (const SchemaError&)
	{
		return false;
	}
}

void JsonSchema::TestInternal(const Json::Value& value, const JsonPath& path) const
{
	if (Type == Json::nullValue)
		return;
	// Null also stands for a missing member here, because TestContainer() passes one for it. An
	// optional null without a default passes.
	if (value.isNull())
	{
		if (!bOptional)
		{
			if (path.IsEmpty())
				throw SchemaError(VALUE_NOT_VALID, "Root value is null, but the schema demands '" + Kind(Type) + "'");
			throw SchemaError(VALUE_NOT_VALID, "Value of member '" + path.ToString() +
			                                       "' is null, but the schema demands '" + Kind(Type) + "'");
		}
		// The default is tested in place of the null. It is not null itself, so this step does not
		// repeat.
		if (!DefaultValue.isNull())
			TestInternal(DefaultValue, path);
		return;
	}
	if (value.type() != Type && !jsonutils::IsConvertible(value, Type))
	{
		if (path.IsEmpty())
			throw SchemaError(VALUE_NOT_VALID, "Root value type '" + Kind(value.type()) +
			                                       "' is not convertible to type '" + Kind(Type) + "'");
		throw SchemaError(VALUE_NOT_VALID, "Value type '" + Kind(value.type()) + "' of member '" + path.ToString() +
		                                       "' is not convertible to type '" + Kind(Type) + "'");
	}
	if (IsContainer())
		TestContainer(value, path);
	else
		TestLeaf(value, path);
}

void JsonSchema::TestContainer(const Json::Value& value, const JsonPath& path) const
{
	// One shared null that stands for the members a value lacks.
	static const Json::Value missing;
	for (const auto& [arg, member] : Members)
	{
		const Json::Value* child = arg.Resolve(value);
		// Must come before TestInternal(), which returns at once for a schema without a type and
		// would let such a required member be missing.
		if (child == nullptr && !member.bOptional)
			throw SchemaError(VALUE_NOT_VALID, "Missing required member '" + path.Child(arg).ToString() +
			                                       "' of type '" + Kind(member.Type) + "'");
		// An optional member that is missing is tested as null, so its default is checked here
		// too.
		member.TestInternal(child != nullptr ? *child : missing, path.Child(arg));
	}

	if (ChildSchema != nullptr)
	{
		// Children in argument order: indices ascending, names in byte order.
		if (value.isArray())
		{
			for (Json::ArrayIndex i = 0; i < value.size(); ++i)
			{
				const JsonPath::Argument arg(i);
				// A child listed in Members has been tested against its own schema, which takes
				// the place of the child schema.
				if (Members.count(arg) == 0)
					ChildSchema->TestInternal(value[i], path.Child(arg));
			}
		}
		else
		{
			std::vector<std::string> names = value.getMemberNames();
			// The order decides which failing child is reported, as the first one throws.
			std::sort(names.begin(), names.end());
			for (const std::string& name : names)
			{
				const JsonPath::Argument arg(name);
				if (Members.count(arg) == 0)
					ChildSchema->TestInternal(*arg.Resolve(value), path.Child(arg));
			}
		}
	}

	// Listed and unlisted children both count. This comes after the tests of the children, so a
	// bad child is reported before a wrong count.
	const unsigned int numChildren = value.size();
	if (LimitNumChildren.first != 0 && numChildren < LimitNumChildren.first)
		throw SchemaError(VALUE_NOT_VALID, "Value of member '" + path.ToString() +
		                                       "' does not have enough members (should have min " +
		                                       std::to_string(LimitNumChildren.first) + ")");
	if (LimitNumChildren.second != 0 && numChildren > LimitNumChildren.second)
		throw SchemaError(VALUE_NOT_VALID, "Value of member '" + path.ToString() +
		                                       "' has too many members (should have max " +
		                                       std::to_string(LimitNumChildren.second) + ")");
}

void JsonSchema::TestLeaf(const Json::Value& value, const JsonPath& path) const
{
	// The limits are tested on the rounded number, and the caller's value is not changed. With an
	// interval of 5 and an upper limit of 11, 12 passes as 10 while 13 fails as 15.
	Json::Value rounded;
	const Json::Value* tested = &value;
	const bool bNumber = Type == Json::intValue || Type == Json::uintValue || Type == Json::realValue;
	if (bNumber && Limits.Interval > 0)
	{
		if (!RoundToInterval(value, Type, Limits.Interval, rounded))
		{
			const std::string tail = " cannot be rounded to a multiple of " + IntervalText(Limits.Interval) +
			                         " within the range of type '" + Kind(Type) + "'";
			if (path.IsEmpty())
				throw SchemaError(VALUE_NOT_VALID, "Root value " + jsonutils::Compact(value) + tail);
			throw SchemaError(VALUE_NOT_VALID,
			                  "Value " + jsonutils::Compact(value) + " of member '" + path.ToString() + "'" + tail);
		}
		tested = &rounded;
	}
	std::string error;
	if (!Limits.Test(*tested, &error))
		throw SchemaError(VALUE_NOT_VALID, "Member '" + path.ToString() + "' doesn't satisfy limits: " + error);
}

// Converts value to type and, when interval is above 0, rounds it to the nearest multiple. On
// false, out is left as it was. Kinds other than the three numeric ones are copied unchanged.
bool JsonSchema::RoundToInterval(const Json::Value& value, Json::ValueType type, double interval, Json::Value& out)
{
	const bool bRound = interval > 0;
	switch (type)
	{
		case Json::realValue:
		{
			if (!value.isConvertibleTo(Json::realValue))
				return false;
			double x = value.asDouble();
			if (bRound)
			{
				const double quotient = x / interval;
				// Below the resolution of doubles every value is already a multiple.
				if (std::isfinite(quotient))
				{
					// Halves go away from zero: with interval 0.5, 1.25 gives the quotient 2.5 and
					// the result 1.5, and -1.25 gives -1.5.
					const double result = std::round(quotient) * interval;
					// Rounding up near the largest double can overflow to infinity, which is
					// refused.
					if (!std::isfinite(result) && std::isfinite(x))
						return false;
					x = result;
				}
			}
			out = Json::Value(x);
			return true;
		}
		case Json::intValue:
		{
			int64_t v = 0;
			if (!jsonutils::ToInt64(value, v))
				return false;
			if (bRound)
			{
				// Sign and magnitude are handled apart, so negative halves go away from zero as
				// they do for reals: with interval 2, -3 becomes -4.
				const bool bNegative = v < 0;
				// Unsigned negation: the magnitude of INT64_MIN does not fit in int64_t.
				const uint64_t magnitude =
				    bNegative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
				uint64_t result = 0;
				// The negative side reaches one further than the positive side, so the largest
				// magnitude allowed depends on the sign.
				if (!RoundMagnitude(magnitude, interval, bNegative ? TwoPow63 : TwoPow63 - 1, result))
					return false;
				// A magnitude of 2^63 does not fit in int64_t and cannot be cast and then negated,
				// so INT64_MIN is written directly.
				v = !bNegative           ? static_cast<int64_t>(result)
				    : result == TwoPow63 ? INT64_MIN
				                         : -static_cast<int64_t>(result);
			}
			out = Json::Value(Json::Int64{v});
			return true;
		}
		case Json::uintValue:
		{
			uint64_t v = 0;
			if (!jsonutils::ToUInt64(value, v))
				return false;
			// The magnitude is passed by value, so v can serve as input and output at once.
			if (bRound && !RoundMagnitude(v, interval, UINT64_MAX, v))
				return false;
			out = Json::Value(Json::UInt64{v});
			return true;
		}
		default:
			out = value;
			return true;
	}
}
