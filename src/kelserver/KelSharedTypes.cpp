#include "kelserver/KelSharedTypes.h"

kelserver::BaseMessageParseError::BaseMessageParseError(const std::string& what, const Json::Value& context)
    : std::runtime_error(what), mContext(context)
{
}

// Out of line, so the class's vtable lives in this file.
kelserver::BaseMessageParseError::~BaseMessageParseError() = default;
