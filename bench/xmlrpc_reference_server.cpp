// The library's own default XML-RPC server, for comparison with the daemon:
// xmlrpc_c::serverAbyss with every option at its default and one trivial
// method, "getOutputIntData"(int) -> int 0.
//
//   xmlrpc_reference_server PORT
#include <cstdio>
#include <cstdlib>
#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>

namespace fieldbus {

namespace {

class GetOutputIntData : public xmlrpc_c::method {
 public:
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    params.getInt(0);
    *result = xmlrpc_c::value_int(0);
  }
};

}  // namespace

int programMain(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xmlrpc_reference_server PORT\n");
    return 2;
  }
  xmlrpc_c::registry registry;
  registry.addMethod("getOutputIntData", xmlrpc_c::methodPtr(new GetOutputIntData));
  xmlrpc_c::serverAbyss server(
      xmlrpc_c::serverAbyss::constrOpt().registryP(&registry).portNumber(std::atoi(argv[1])));
  std::printf("listening on %s\n", argv[1]);
  std::fflush(stdout);
  server.run();
  return 0;
}

}  // namespace fieldbus

int main(int argc, char** argv) { return fieldbus::programMain(argc, argv); }
