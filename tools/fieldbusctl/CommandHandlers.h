#pragma once

// The handlers that the command table names, one per command. Each checks
// its words, makes its calls and returns the exit status (see Command::run).

#include "tools/fieldbusctl/CommandTable.h"

namespace fieldbus {

namespace fieldbusctl {

// Reading (ReadCommands.cpp).
int cmdStatus(const Invocation& call);
int cmdWatch(const Invocation& call);
int cmdRecord(const Invocation& call);
int cmdGet(const Invocation& call);
int cmdOwners(const Invocation& call);
int cmdModbusMap(const Invocation& call);

// Changing the input registers (WriteCommands.cpp).
int cmdRanges(const Invocation& call);
int cmdOccupy(const Invocation& call);
int cmdRelease(const Invocation& call);
int cmdSet(const Invocation& call);

}  // namespace fieldbusctl

}  // namespace fieldbus
