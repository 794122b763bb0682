// Prints a complete, commented configuration of the hub, so that a configuration file can start from
// one the system itself wrote.
//
//   serverhub-default-config [--set <key>=<value>]... [<file>]
//       the configuration on standard output, or written to <file>. Without --set, required settings
//       that have no default are null. With --set, each key (a dotted path such as tls.certificate)
//       takes the value (the text itself for a text setting, JSON otherwise), and the result must
//       be a complete configuration: it is validated like a loaded file.
//   serverhub-default-config --check <file>
//       loads <file> as the hub would, with the hub's own checks of its values; exit status 1 and
//       the reason when it does not load. Keys the schema does not know, keys given twice and a
//       certificate authority file that does not exist are logged as warnings.
//   serverhub-default-config --new-token <node name>
//       a new random token for the node, printed once for its operator, and the entry that the
//       hub's "nodes" section holds for it: a salted digest, never the token itself.

#include "common/JsonSchema.h"
#include "common/TConfiguration.h"
#include "serverhub/NodeCredentials.h"
#include "serverhub/TServerHub.h"

#include <json/json.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
int Usage(const char* program)
{
	std::cerr << "usage: " << program << " [--set <key>=<value>]... [<file>]\n"
	          << "       " << program << " --check <file>\n"
	          << "       " << program << " --new-token <node name>\n";
	return 2;
}

struct Options
{
	bool bCheck = false;
	std::string TokenFor; // --new-token: the node's name
	std::string File;
	std::vector<std::pair<std::string, std::string>> Settings;
};

// False on a malformed command line.
bool ParseArguments(int argc, char** argv, Options& options)
{
	for (int i = 1; i < argc; ++i)
	{
		const std::string arg = argv[i];
		if (arg == "--new-token" && argc == 3 && argv[2][0] != '\0')
			options.TokenFor = argv[++i];
		else if (arg == "--check" && i + 1 < argc && options.File.empty())
		{
			options.bCheck = true;
			options.File = argv[++i];
		}
		else if (arg == "--set" && i + 1 < argc)
		{
			const std::string setting = argv[++i];
			const size_t equals = setting.find('=');
			if (equals == 0 || equals == std::string::npos)
				return false;
			options.Settings.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
		}
		else if (!arg.empty() && arg[0] != '-' && options.File.empty())
			options.File = arg;
		else
			return false;
	}
	return !(options.bCheck && !options.Settings.empty());
}

// The value of a --set: the text itself for a text setting, else the text read as JSON.
Json::Value SettingValue(const JsonSchema& schema, const std::string& key, const std::string& text)
{
	if (!schema.IsMember(JsonPath(key)))
		throw ConfigError("--set " + key + ": the configuration has no such key");
	if (schema.GetMember(JsonPath(key)).GetType() == Json::stringValue)
		return Json::Value(text);
	Json::CharReaderBuilder builder;
	builder["failIfExtra"] = true;
	const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	Json::Value value;
	std::string errors;
	if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
		throw ConfigError("--set " + key + ": '" + text + "' is not a JSON value");
	return value;
}

int NewToken(const std::string& name)
{
	const std::string token = serverhub::NewToken();
	Json::Value entry(Json::objectValue);
	entry["token"] = serverhub::HashToken(token);
	Json::StreamWriterBuilder writer;
	writer["indentation"] = "";
	std::cout << "Token for node " << Json::writeString(writer, Json::Value(name))
	          << " (give it to the node's operator; it is not shown again):\n"
	          << token << "\n\n"
	          << "Its entry in the hub's configuration, under \"nodes\" / \"entries\":\n"
	          << Json::writeString(writer, Json::Value(name)) << ": " << Json::writeString(writer, entry) << "\n";
	return 0;
}

// Loaded as the hub loads it, with the hub's own checks (node credentials, token digests, the CA
// file that verifies client certificates): a file that passes here passes at the hub's start.
int Check(const std::string& file)
{
	// What needs the operator's attention, not the notes of a start.
	LogServerHub.DefaultFilter = logs::LogVerbosityFilter::MoreSevere_Inclusive(logs::Warning);
	TServerHub hub;
	hub.LoadConfiguration(file);
	std::cout << file << ": loads\n";
	return 0;
}

int Generate(const JsonSchema& schema, const Options& options)
{
	TConfiguration config(schema);
	if (options.Settings.empty())
	{
		config.ResetToDefault();
		if (!config.GetSchema().Test(config.RootConfigNode()))
			std::cerr << "note: required settings without a default are null; fill them in\n";
	}
	else
	{
		for (const auto& [key, text] : options.Settings)
			config.SetConfig(JsonPath(key), SettingValue(schema, key, text));
		// Validated and completed with the defaults and comments, like a loaded file.
		config.LoadSubconfiguration(Json::Value(config.RootConfigNode()), "");
	}
	if (options.File.empty())
		std::cout << config.SaveToString() << '\n';
	else
		config.Save(options.File);
	return 0;
}
} // namespace

int main(int argc, char** argv)
{
	Options options;
	if (!ParseArguments(argc, argv, options))
		return Usage(argv[0]);
	// A refused file is named before the reason, which gives only a line and column.
	const std::string where = options.bCheck ? options.File + ": " : "";
	try
	{
		if (!options.TokenFor.empty())
			return NewToken(options.TokenFor);
		if (options.bCheck)
			return Check(options.File);
		return Generate(TServerHub().GetSchema(), options);
	}
	catch (const ConfigError& e)
	{
		std::cerr << where << e.what() << '\n';
	}
	catch (const SchemaError& e)
	{
		std::cerr << where << e.what() << '\n';
	}
	catch (const std::exception& e)
	{
		std::cerr << e.what() << '\n';
	}
	return 1;
}
