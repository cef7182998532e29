// Process-wide tables of codecs, protocols and transporters. Filled once at start by the
// explicit Register calls (no static constructors), read without change afterwards.
#pragma once

#include <string>

#include "libs/orvex/message.h"
#include "libs/orvex/transport.h"

namespace orvex {

utils::Error RegisterCodec(const std::string& name, const Codec* c);
utils::Error RegisterProtocol(const std::string& name, Protocol* p);
utils::Error RegisterTransporter(const std::string& name, TransporterCreater client,
                                 ServerTransporterCreater server);

// Lookups; nullptr (or an empty function) when the name is not registered.
const Codec* GetCodec(const std::string& name);
Protocol* GetProtocol(const std::string& name);
TransporterCreater GetTransporter(const std::string& name);
ServerTransporterCreater GetServerTransporter(const std::string& name);
MessagePool* GetMessagePool(const std::string& codecName);
// A pool that makes a new message each time, over the codec of that name (nullptr if none).
std::unique_ptr<MessagePool> NewFakedMessagePool(const std::string& codecName);

// The first name registered in each table ("" while empty).
std::string FirstCodecName();
std::string FirstProtocolName();
std::string FirstTransporterName();

}  // namespace orvex
