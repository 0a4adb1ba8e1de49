#pragma once

namespace fieldbus {

// What a process serving many network clients sets up once, before it
// serves: ExternIORpc::init() calls both.
namespace process_setup {

// Makes the process ignore SIGPIPE, so that a client that drops its
// connection while being answered cannot end it. Logs an ERROR entry when it
// cannot.
void ignoreSigpipe();

// Raises the soft limit of open descriptors to the hard one: each HTTP
// connection takes one. Silent when it cannot.
void raiseDescriptorLimit();

}  // namespace process_setup

}  // namespace fieldbus
