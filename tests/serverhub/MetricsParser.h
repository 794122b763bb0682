#pragma once
// A strict reader of the text exposition format 0.0.4, as a scraper reads it: every sample's family
// is announced by HELP and TYPE lines before its samples; names, label names and escapes are as the
// format allows; values are numbers; no series appears twice; histogram buckets are cumulative and
// end with le="+Inf", which equals _count. Header-only for the unit and end-to-end tests.

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace metricstest
{
struct Parsed
{
	// Series (name and labels as written, e.g. `x_total{outcome="500"}`) to value.
	std::map<std::string, double> Samples;
	std::map<std::string, std::string> Types;
	// Empty when the text follows the format; else the first fault, with its line.
	std::string Error;

	double Value(const std::string& series) const
	{
		const auto found = Samples.find(series);
		return found == Samples.end() ? -1 : found->second;
	}
};

inline Parsed Parse(const std::string& text)
{
	static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
	static const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? ([^ ]+))");
	static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\\\|\\"|\\n)*)\"(,|$))");
	Parsed parsed;
	std::set<std::string> helped;
	std::map<std::string, double> lastBucket;
	std::istringstream lines(text);
	std::string line;
	int number = 0;
	const auto fail = [&](const std::string& what)
	{
		if (parsed.Error.empty())
			parsed.Error = "line " + std::to_string(number) + ": " + what + ": " + line;
	};
	if (text.empty() || text.back() != '\n')
		parsed.Error = "the text does not end with a line feed";
	while (std::getline(lines, line))
	{
		++number;
		std::smatch m;
		if (line.empty())
			continue;
		if (line[0] == '#')
		{
			if (!std::regex_match(line, m, comment))
				fail("malformed comment");
			else if (m[1] == "HELP")
				helped.insert(m[2]);
			else if (!std::set<std::string>{"counter", "gauge", "histogram", "summary", "untyped"}.count(m[3]))
				fail("unknown type");
			else if (!parsed.Types.emplace(m[2], m[3]).second)
				fail("type given twice");
			continue;
		}
		if (!std::regex_match(line, m, sample))
		{
			fail("malformed sample");
			continue;
		}
		const std::string name = m[1];
		std::string family = name;
		for (const char* suffix : {"_bucket", "_sum", "_count"})
		{
			const std::string s = suffix;
			if (!parsed.Types.count(family) && family.size() > s.size() &&
			    family.compare(family.size() - s.size(), s.size(), s) == 0)
				family = family.substr(0, family.size() - s.size());
		}
		if (!parsed.Types.count(family) || !helped.count(family))
			fail("sample before its HELP and TYPE");
		std::string labels = m[3];
		std::string rest = labels;
		std::smatch l;
		std::string le;
		while (!rest.empty())
		{
			if (!std::regex_search(rest, l, label) || l.position(0) != 0)
			{
				fail("malformed labels");
				break;
			}
			if (l[1] == "le")
				le = l[2];
			rest = l.suffix();
		}
		char* end = nullptr;
		const std::string valueText = m[4];
		double value = std::strtod(valueText.c_str(), &end);
		if (valueText == "+Inf")
			value = 1e308;
		else if (end == valueText.c_str() || *end != '\0')
			fail("value is not a number");
		const std::string series = name + (m[2].matched ? "{" + labels + "}" : "");
		if (!parsed.Samples.emplace(series, value).second)
			fail("series given twice");
		if (name.size() > 7 && name.compare(name.size() - 7, 7, "_bucket") == 0)
		{
			if (le.empty())
				fail("bucket without le");
			if (value < lastBucket[family])
				fail("buckets not cumulative");
			lastBucket[family] = value;
			if (le == "+Inf")
				parsed.Samples["+Inf:" + family] = value;
		}
		if (name.size() > 6 && name.compare(name.size() - 6, 6, "_count") == 0 && parsed.Types[family] == "histogram" &&
		    parsed.Value("+Inf:" + family) != value)
			fail("_count differs from the +Inf bucket");
	}
	return parsed;
}
} // namespace metricstest
