// The fake cloud as a program of its own, for tests that drive the player from outside (browser
// tests, end-to-end runs) and for trying the player against it by hand. Prints "orvek-fakecloud
// listening on <base URL>" and then "orvek-fakecloud hub websocket on <base as ws>/ws" (the same
// port) once it serves, and stops on SIGINT or SIGTERM. With -files DIR, GET /files/<name>
// answers the file <name> of DIR: the storage the playlists' media addresses point at.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fakecloud/fakecloud.h"
#include "fakecloud/hub_socket.h"

namespace {

void Usage() {
  std::fprintf(stderr, "usage: orvek-fakecloud [-port N] [-prefix /v1] [-port-file PATH] [-files DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  orvek::fakecloud::FakeCloud::Options options;
  options.hub_socket = true;
  std::string port_file;
  std::string files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) arg.erase(0, 1);
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    if (arg == "-port") {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "-prefix") {
      options.prefix = argv[++i];
    } else if (arg == "-port-file") {
      port_file = argv[++i];
    } else if (arg == "-files") {
      files = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask

  orvek::fakecloud::FakeCloud cloud(options);
  if (!files.empty()) cloud.ServeFolder("/files/", files);
  if (!cloud.Start()) {
    std::fprintf(stderr, "orvek-fakecloud: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  if (!port_file.empty()) {
    // Written whole under another name first, so a reader never sees half of it.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << cloud.port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  std::printf("orvek-fakecloud listening on %s\n", cloud.BaseURL().c_str());
  std::printf("orvek-fakecloud hub websocket on %s\n", cloud.hub_socket()->URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  cloud.Stop();
  return 0;
}
