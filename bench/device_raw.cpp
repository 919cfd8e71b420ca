// The database work of one device "ask" without the service: the same four statements the activation handler
// runs (distributor check, device row, app secrets, takeover update).
//
//   device_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES SID SECRET
// Devices are named BENCH-000000 .. BENCH-<DEVICES-1> and must exist, owned by SID.
#include <string>

#include "raw_db.h"

namespace {

// Times an activation by running four prepared statements in turn on each thread's own connection.
// rawdb::Measure calls the setup lambda once per thread; the operation it returns then repeats
// over one State, whose buffers carry values from one statement to the next. A missing row or an
// unexpected secret ends the process, so a printed rate covers only asks that passed these checks.
constexpr const char* kCountDistributor = "SELECT COUNT(*) FROM distributor WHERE id=?";
constexpr const char* kReadDevice = "SELECT distrib,servicer,status FROM device WHERE serial=?";
constexpr const char* kAppSecrets =
    "SELECT t1.secret FROM def_app t1 INNER JOIN distrib_app t2 ON t2.appid=t1.prod WHERE t2.distrib=?";
constexpr const char* kAsk = "UPDATE device SET servicer=?,network=?,status=? WHERE serial=?";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr, "usage: device_raw HOST PORT USER PASS DB THREADS SECONDS DEVICES SID SECRET\n");
    return 2;
  }
  const rawdb::Target target(argv + 1);
  const int threads = std::max(1, std::atoi(argv[6]));
  const int seconds = std::max(1, std::atoi(argv[7]));
  // At least 1, because the serial is taken modulo this count; text that is not a number also
  // becomes 1.
  const long devices = std::max(1, std::atoi(argv[8]));
  const std::string sid = argv[9], secret = argv[10];

  rawdb::Measure(target, threads, seconds, [&](MYSQL* m, int) -> rawdb::Operation {
    struct State {
      rawdb::Text sid, serial, netid, servicer, secret;
      long long n = 0, distrib = 0, status = 0, activating = 1;
      MYSQL_STMT *count = nullptr, *read = nullptr, *secrets = nullptr, *ask = nullptr;
    };
    // The binds below hold addresses inside State, so it lives on the heap and the returned
    // operation shares ownership of it.
    auto s = std::make_shared<State>();
    s->sid.set(sid);
    s->netid.set("B:bench");
    MYSQL_BIND countIn[] = {s->sid.bind()}, countOut[] = {rawdb::Integer(s->n)};
    MYSQL_BIND readIn[] = {s->serial.bind()};
    MYSQL_BIND readOut[] = {rawdb::Integer(s->distrib), s->servicer.bind(), rawdb::Integer(s->status)};
    // The distrib that the device read fills is this statement's parameter, so the read must run
    // first.
    MYSQL_BIND secretsIn[] = {rawdb::Integer(s->distrib)}, secretsOut[] = {s->secret.bind()};
    MYSQL_BIND askIn[] = {s->sid.bind(), s->netid.bind(), rawdb::Integer(s->activating), s->serial.bind()};
    s->count = rawdb::Prepare(m, kCountDistributor, countIn, countOut);
    s->read = rawdb::Prepare(m, kReadDevice, readIn, readOut);
    s->secrets = rawdb::Prepare(m, kAppSecrets, secretsIn, secretsOut);
    s->ask = rawdb::Prepare(m, kAsk, askIn, nullptr);
    return [s, devices, secret](long i) {
      char serial[32];
      // With 8 threads and 1000 devices, thread 3 takes i = 3, 11, 19 and so on; i = 1003 wraps to
      // BENCH-000003.
      std::snprintf(serial, sizeof serial, "BENCH-%06ld", i % devices);
      s->serial.set(serial);
      rawdb::Run(s->count);
      if (s->n == 0) rawdb::Fail("distributor", "missing");
      if (rawdb::Run(s->read) != 1) rawdb::Fail(serial, "no such device");
      // If several rows come back, the buffer holds the last one fetched, and that one is
      // compared.
      if (rawdb::Run(s->secrets) == 0 || s->secret.str() != secret) rawdb::Fail(serial, "app secret not accepted");
      rawdb::Run(s->ask);
    };
  });
  return 0;
}
