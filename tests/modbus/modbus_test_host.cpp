// The Modbus server and the XML-RPC service over one register image, each on
// a free loopback port, for tests with outside clients. Prints
// "xmlrpc PORT" and "modbus PORT", then reads commands on standard input:
//   output bit|int|double INDEX VALUE   sets a robot output register
//   inputs                             prints "inputs" and every non-zero input
//                                      register (doubles as their bit pattern)
//   quit
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "modbus/ModbusServer.h"
#include "service/ExternIORpc.h"
#include "stats/ModbusStats.h"

namespace fieldbus {

int programMain() {
  ExternIORunTime image;
  ExternIORavix link(1);  // never connected
  ExternIORpc rpc(&image, &link, 0);
  if (!rpc.init()) return 1;
  std::thread rpc_thread([&] { rpc.run(); });

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  ModbusStats stats;
  modbus::Server server(io, image, stats, "127.0.0.1", 0, [] { return modbus::LinkStatus{true, 11, 12, 1}; });
  server.start();
  std::thread io_thread([&] { io.run(); });

  std::printf("xmlrpc %u\nmodbus %u\n", rpc.boundPort(), server.boundPort());
  std::fflush(stdout);

  ExternIODataEx robot;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, kind;
    in >> command;
    if (command == "quit") break;
    if (command == "output") {
      int index = 0;
      in >> kind >> index;
      if (kind == "bit") {
        int v = 0;
        in >> v;
        robot.bit_registers.at(index) = static_cast<uint8_t>(v);
      } else if (kind == "int") {
        in >> robot.int_registers.at(index);
      } else {
        in >> robot.double_registers.at(index);
      }
      image.setFieldbusInputData(&robot);
      std::printf("ok\n");
    } else if (command == "inputs") {
      ExternIODataEx record;
      image.copyInputImage(&record);
      std::printf("inputs");
      for (int i = 0; i < kBitRegisterCount; ++i) {
        if (record.bit_registers[i]) std::printf(" bit%d=1", i);
      }
      for (int i = 0; i < kIntRegisterCount; ++i) {
        if (record.int_registers[i]) std::printf(" int%d=%d", i, record.int_registers[i]);
      }
      for (int i = 0; i < kDoubleRegisterCount; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, &record.double_registers[i], sizeof bits);
        if (bits) std::printf(" double%d=0x%016" PRIx64, i, bits);
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  server.stop();
  work.reset();
  io_thread.join();
  rpc.stop();
  rpc_thread.join();
  return 0;
}

}  // namespace fieldbus

int main() { return fieldbus::programMain(); }
