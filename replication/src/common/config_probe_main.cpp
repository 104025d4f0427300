// Loads the configuration file named by its one argument through ConfigFrom
// and prints the record, one field a line; the tests run it to watch the
// process end when the file can't be read or decoded.
#include <cstdio>
#include <string>

#include "common/config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: config_probe FILE\n");
    return 2;
  }
  repl::ServiceConfiguration settings;
  repl::ConfigFrom(settings, argv[1]);
  std::printf("CAKeyFile=%s\n", settings.CAKeyFile.c_str());
  std::printf("MyCertificateFile=%s\n", settings.MyCertificateFile.c_str());
  std::printf("MyKeyFile=%s\n", settings.MyKeyFile.c_str());
  for (const std::string& peer : settings.ValidPeers) std::printf("ValidPeer=%s\n", peer.c_str());
  std::printf("ServiceAddress=%s\n", settings.ServiceAddress.c_str());
  std::printf("DBUser=%s\n", settings.DBUser.c_str());
  std::printf("DBPassword=%s\n", settings.DBPassword.c_str());
  std::printf("DBName=%s\n", settings.DBName.c_str());
  std::printf("Interval=%lld\n", static_cast<long long>(settings.Interval));
  return 0;
}
