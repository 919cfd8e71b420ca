// The database work of one app update check without the service: the gray-list statement for the client and,
// when the client is not listed, the newest public release above its revision; the same statements the update
// check runs.
//
//   updapp_raw HOST PORT USER PASS DB THREADS SECONDS CLIENTS PRODUCT CUR_REV GRAY_REV PUBLIC_REV
// Clients are named CLI-000000 .. CLI-<CLIENTS-1>; a listed client must be offered GRAY_REV, any other
// PUBLIC_REV.
#include <string>

#include "raw_db.h"

namespace {

constexpr const char* kGrayRelease =
    "SELECT p.rev,p.forced,r.src,r.memo FROM pub_app_user u INNER JOIN pub_app p ON p.id=u.pub_id INNER JOIN "
    "rel_app r ON r.prod=p.prod AND r.rev=p.rev WHERE u.phone=? AND p.prod=? LIMIT 1";
constexpr const char* kPublicRelease =
    "SELECT r.rev,p.forced,r.src,r.memo FROM rel_app r INNER JOIN pub_app p ON p.prod=r.prod AND p.rev=r.rev "
    "WHERE r.prod=? AND r.rev>? AND NOT EXISTS (SELECT 1 FROM pub_app_user u WHERE u.pub_id=p.id) "
    "ORDER BY r.rev DESC LIMIT 1";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 13) {
    std::fprintf(stderr,
                 "usage: updapp_raw HOST PORT USER PASS DB THREADS SECONDS CLIENTS PRODUCT CUR_REV GRAY_REV "
                 "PUBLIC_REV\n");
    return 2;
  }
  const rawdb::Target target(argv + 1);
  const int threads = std::max(1, std::atoi(argv[6]));
  const int seconds = std::max(1, std::atoi(argv[7]));
  const long clients = std::max(1, std::atoi(argv[8]));
  const std::string product = argv[9];
  const long long current = std::atoll(argv[10]), grayRev = std::atoll(argv[11]), publicRev = std::atoll(argv[12]);

  rawdb::Measure(target, threads, seconds, [&](MYSQL* m, int) -> rawdb::Operation {
    struct State {
      rawdb::Text client, prod, src, memo;
      long long cur = 0, rev = 0, forced = 0;
      MYSQL_STMT* gray = nullptr;
      MYSQL_STMT* pub = nullptr;
    };
    auto s = std::make_shared<State>();
    s->prod.set(product);
    s->cur = current;
    MYSQL_BIND grayIn[] = {s->client.bind(), s->prod.bind()};
    MYSQL_BIND pubIn[] = {s->prod.bind(), rawdb::Integer(s->cur)};
    MYSQL_BIND out[] = {rawdb::Integer(s->rev), rawdb::Integer(s->forced), s->src.bind(), s->memo.bind()};
    s->gray = rawdb::Prepare(m, kGrayRelease, grayIn, out);
    s->pub = rawdb::Prepare(m, kPublicRelease, pubIn, out);
    return [s, clients, grayRev, publicRev](long i) {
      char name[32];
      std::snprintf(name, sizeof name, "CLI-%06ld", i % clients);
      s->client.set(name);
      if (rawdb::Run(s->gray) == 1) {
        if (s->rev != grayRev) rawdb::Fail(name, "gray release " + std::to_string(s->rev));
        return;
      }
      if (rawdb::Run(s->pub) != 1 || s->rev != publicRev) rawdb::Fail(name, "no public release");
    };
  });
  return 0;
}
