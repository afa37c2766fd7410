// Decodes one reply body file N times, with our reader or with simdjson's
// On-Demand API, and nothing else: a driver for counting instructions per
// decode (bench/callgrind.sh runs it for two values of N and takes the
// difference, so start-up and file reading cancel out).
//
//   json_decode_count ours|simdjson channels|events FILE N
//
// Prints a check line (records, sum of T or Time, sum of V) that is the same
// for both decoders when they read the same values.
//
// What is counted is the decoding: the decoded records of every round are
// kept and the process ends without freeing them, as simdjson's columns are
// kept and reused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sdk/json/reader.h"
#include "sdk/json/records_test_util.h"
#ifdef JSON_DECODE_COUNT_SIMDJSON
#include "sdk/json/simdjson_reference_bench_util.h"
#endif

namespace {

using sdk::json::testrecords::EventData;
using sdk::json::testrecords::ResultChannel;

struct checkSums {
  uint64_t records = 0;
  uint64_t sumT = 0;  // wraps; only compared
  double sumV = 0;
};

void printSums(const checkSums& s) {
  std::printf("records %llu sumT %llu sumV %.6f\n", static_cast<unsigned long long>(s.records),
              static_cast<unsigned long long>(s.sumT), s.sumV);
}

void addSums(const std::vector<EventData>& events, checkSums* sums) {
  for (const EventData& e : events) {
    ++sums->records;
    sums->sumT += static_cast<uint64_t>(e.Time);
  }
}

void addSums(const std::vector<ResultChannel>& channels, checkSums* sums) {
  for (const ResultChannel& ch : channels) {
    for (const auto& p : ch.Datapoints) {
      ++sums->records;
      sums->sumT += static_cast<uint64_t>(p.T);
      sums->sumV += p.V;
    }
  }
}

// Decodes body n times, each into a fresh list as every query gets, and
// keeps every round's records (freed by no one: see above).
template <typename Record>
bool decodeRounds(const std::string& body, int n, checkSums* sums) {
  auto* rounds = new std::vector<std::vector<Record>>(static_cast<std::size_t>(n > 0 ? n : 0));
  for (std::vector<Record>& out : *rounds) {
    const sdk::Error err = sdk::json::Unmarshal(body, &out, new sdk::json::TextArena);
    if (!err.Ok()) {
      std::fprintf(stderr, "decode: %s\n", err.Message().c_str());
      return false;
    }
  }
  if (!rounds->empty()) addSums(rounds->back(), sums);
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: json_decode_count ours|simdjson channels|events FILE N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const std::string who = argv[1];
  const bool events = std::strcmp(argv[2], "events") == 0;
  if (!events && std::strcmp(argv[2], "channels") != 0) return usage();
  const int n = std::atoi(argv[4]);
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  const std::string body = text.str();
  checkSums sums;

  if (who == "ours") {
    const bool ok = events ? decodeRounds<EventData>(body, n, &sums)
                           : decodeRounds<ResultChannel>(body, n, &sums);
    if (!ok) return 1;
    printSums(sums);
    std::fflush(stdout);
    _exit(0);
  }
#ifdef JSON_DECODE_COUNT_SIMDJSON
  if (who == "simdjson") {
    const simdjson::padded_string padded(body);
    simdjson::ondemand::parser parser;
    sdk::json::benchref::Columns c;
    for (int i = 0; i < n; ++i) {
      const auto err = events ? sdk::json::benchref::readEvents(parser, padded, c)
                              : sdk::json::benchref::readChannels(parser, padded, c);
      if (err) {
        std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(err));
        return 1;
      }
    }
    if (events) {
      for (const int64_t t : c.time) sums.sumT += static_cast<uint64_t>(t);
      sums.records = c.time.size();
    } else {
      for (const int64_t t : c.T) sums.sumT += static_cast<uint64_t>(t);
      for (const float v : c.V) sums.sumV += v;
      sums.records = c.T.size();
    }
    printSums(sums);
    std::fflush(stdout);
    _exit(0);
  }
#endif
  return usage();
}
