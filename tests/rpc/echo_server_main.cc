// A process serving the echo service on 127.0.0.1 at the port given as its only argument, until
// it is killed. Tests kill it in the middle of a call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "echo_service.h"
#include "rpc/server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    zumet::vorn::rpc::Server server;
    zumet::vorn::rpc::test::EchoServiceImpl echo;
    server.AddService(&echo, zumet::vorn::rpc::SERVER_DOESNT_OWN_SERVICE);
    const std::string address = std::string("127.0.0.1:") + argv[1];
    if (server.Start(address.c_str()) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        pause();
    }
}
