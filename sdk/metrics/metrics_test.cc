/*
 * Checks the metrics code at three levels: the /proc parsers on literal text, the number and text
 * writers on exact strings, and the whole path by parsing Gather's output back into families. The
 * interceptor is exercised through a real server and client in the same process. The registry is
 * shared by all these tests and is not reset between them, so tests of counters compare a reading
 * taken before with one taken after instead of expecting absolute values.
 */
#include "sdk/metrics/metrics.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <limits>

#include <prometheus/metric_family.h>

#include "sdk/metrics/grpc_interceptor.h"
#include "sdk/metrics/process_internal.h"
#include "sdk/metrics/text_parse.h"

namespace sdk::metrics {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. On a parse error
// the message prints a second Gather, whose figures may differ slightly from the text that failed.
std::vector<Family> gathered() {
  std::vector<Family> families;
  Error err = ParseText(Gather(), &families);
  EXPECT_TRUE(err.Ok()) << err.Message() << "\n" << Gather();
  return families;
}

// A labelled series does not exist until it is first counted, so a missing sample reads as 0 and
// gives the "before" reading a usable baseline.
double sampleOr0(const std::vector<Family>& families, std::string_view name,
                 const std::map<std::string, std::string>& labels) {
  return FindSample(families, name, labels).value_or(0);
}

// The tail starts at field 3, the state letter, so the numbers 1 to 10 fill fields 4 to 13 and 111
// lands in field 14.
TEST(ProcStat, ReadsTheFieldsAfterTheCommandName) {
  // Fields 14/15 user/system ticks, 22 start ticks, 23 vsize, 24 rss pages.
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 333 6000000000 555 99 100\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // The second name contains a closing parenthesis. A parser that stopped at the first one would
  // take "(b" as field 3, shift everything by two, and read 9 as the user ticks instead of 111.
  const Case cases[] = {
      {"plain name", "42 (gpx_velmobinary)" + tail},
      {"name with spaces and parentheses", "42 (a) (b c)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<internal::ProcStat> stat = internal::ParseProcStat(c.text);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(111u, stat->UserTicks);
    EXPECT_EQ(222u, stat->SystemTicks);
    EXPECT_EQ(333u, stat->StartTicks);
    EXPECT_EQ(uint64_t{6000000000}, stat->VirtualBytes);  // above 32 bits
    EXPECT_EQ(555, stat->ResidentPages);
  }
  // In turn: no text, no closing parenthesis, a line that ends before field 14, and a field 14
  // that is not a number.
  const char* bad[] = {"", "42 gpx", "42 (x) S 1 2 3", "42 (x) S 1 2 3 4 5 6 7 8 9 10 x 222 13"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(internal::ParseProcStat(text).has_value());
  }
}

TEST(ProcStat, StatmSizeAndResidentPages) {
  std::optional<internal::ProcStatm> m = internal::ParseProcStatm("5242880 1234 300 10 0 900 0\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(5242880u, m->SizePages);  // 20 GiB of 4 KiB pages: beyond 32 bits in bytes
  EXPECT_EQ(1234u, m->ResidentPages);
  // These lack both fields, lack the second, have a second that is not a number, and have a
  // negative first, which an unsigned parse refuses.
  for (const char* text : {"", "12", "12 x 3", "-1 2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(internal::ParseProcStatm(text).has_value());
  }
}

// The btime line sits between two others, so the parser has to find it by its prefix. An empty
// optional never equals a plain number, so the first check also proves that a value was returned.
TEST(ProcStat, BootTime) {
  EXPECT_EQ(1700000000, internal::ParseBootTime("cpu 1 2\nbtime 1700000000\nprocesses 9\n"));
  EXPECT_FALSE(internal::ParseBootTime("cpu 1 2\n").has_value());
  EXPECT_FALSE(internal::ParseBootTime("btime x\n").has_value());
}

TEST(Gather, ProcessFamiliesWithTheirHelpTexts) {
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"process_cpu_seconds_total", {"counter", "Total user and system CPU time spent in seconds."}},
      {"process_open_fds", {"gauge", "Number of open file descriptors."}},
      {"process_max_fds", {"gauge", "Maximum number of open file descriptors."}},
      {"process_virtual_memory_bytes", {"gauge", "Virtual memory size in bytes."}},
      {"process_virtual_memory_max_bytes",
       {"gauge", "Maximum amount of virtual memory available in bytes."}},
      {"process_resident_memory_bytes", {"gauge", "Resident memory size in bytes."}},
      {"process_start_time_seconds",
       {"gauge", "Start time of the process since unix epoch in seconds."}},
  };
  std::vector<Family> families = gathered();
  // Each process family must be present with its exact type and help text and hold one sample.
  // This needs a system where all of the figures can be read, since CollectProcess leaves out
  // those it cannot get.
  for (const auto& [name, typeHelp] : want) {
    SCOPED_TRACE(name);
    auto it = std::find_if(families.begin(), families.end(),
                           [&](const Family& f) { return f.Name == name; });
    ASSERT_NE(it, families.end());
    EXPECT_EQ(typeHelp.first, it->Type);
    EXPECT_EQ(typeHelp.second, it->Help);
    ASSERT_EQ(1u, it->Samples.size());
  }
  const double now = static_cast<double>(std::time(nullptr));
  double start = sampleOr0(families, "process_start_time_seconds", {});
  // The start time has a fractional part while time() gives whole seconds, so a process started at
  // 100.9 may be compared with 100; the extra second absorbs that.
  EXPECT_LE(start, now + 1);
  // Assumes that the test process has been running for less than a day.
  EXPECT_GT(start, now - 24 * 3600.0);
  EXPECT_GT(sampleOr0(families, "process_resident_memory_bytes", {}), 1 << 20);
  EXPECT_GE(sampleOr0(families, "process_virtual_memory_bytes", {}),
            sampleOr0(families, "process_resident_memory_bytes", {}));
  // Standard input, output and error are expected to be open; the descriptor used to list the
  // directory is counted as well.
  EXPECT_GE(sampleOr0(families, "process_open_fds", {}), 3);
}

TEST(Gather, ExchangeFamiliesRise) {
  const std::map<std::string, std::string> ok{{"outcome", "ok"}};
  std::vector<Family> before = gathered();
  // The three calls add 2 to the "ok" requests, 1000 + 24 + 0 = 1024 reply bytes and 3 durations.
  ObserveExchange("ok", 1000, 0.02);
  ObserveExchange("ok", 24, 3.0);
  ObserveExchange("error", 0, 0.001);
  std::vector<Family> after = gathered();
  EXPECT_EQ(sampleOr0(before, "asset_exchange_requests_total", ok) + 2,
            sampleOr0(after, "asset_exchange_requests_total", ok));
  EXPECT_EQ(sampleOr0(before, "asset_exchange_reply_bytes_total", {}) + 1024,
            sampleOr0(after, "asset_exchange_reply_bytes_total", {}));
  EXPECT_EQ(sampleOr0(before, "asset_exchange_duration_seconds_count", {}) + 3,
            sampleOr0(after, "asset_exchange_duration_seconds_count", {}));
  // Buckets are cumulative, so le="0.025" takes both 0.02 and 0.001 but not 3.0, and rises by 2.
  EXPECT_EQ(sampleOr0(before, "asset_exchange_duration_seconds_bucket", {{"le", "0.025"}}) + 2,
            sampleOr0(after, "asset_exchange_duration_seconds_bucket", {{"le", "0.025"}}));
}

// Answers every method it is given with UNIMPLEMENTED, as a server does for
// methods it does not know.
class unknownMethods final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class reactor final : public grpc::ServerGenericBidiReactor {
     public:
      // The call is finished at once, without reading the request. gRPC lets a reactor start
      // operations in its constructor, before it is bound to the call.
      reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      // OnDone is the last callback a reactor gets, so this is where the object made with new in
      // CreateReactor can be freed.
      void OnDone() override { delete this; }
    };
    return new reactor;
  }
};

// A real gRPC server with the interceptor, serving the health service and
// nothing else, called through the generic stub on 127.0.0.1.
class InterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting is read when a server is built, so it has to come before BuildAndStart.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. BuildAndStart stores the chosen number in port_,
    // so the channel can only be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&unknown_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(NewServerInterceptorFactory());
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
    ASSERT_NE(nullptr, server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  // Makes one unary call and blocks until its callback has delivered the status. The wait also
  // keeps ctx, request and reply alive, since gRPC holds pointers to them until the call is over.
  grpc::Status call(const std::string& method) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    grpc::Slice empty;  // an empty HealthCheckRequest: service ""
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &reply,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  }

  // The server keeps a pointer to this service. Members are destroyed in reverse order, so
  // declaring it before server_ makes it outlive the server.
  unknownMethods unknown_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Two successful calls must raise every family by exactly 2. The second reading follows without a
// pause, so the test relies on the interceptor having counted a call by the time the client sees
// its status.
TEST_F(InterceptorTest, CountsServedCalls) {
  const std::map<std::string, std::string> check{
      {"grpc_type", "unary"}, {"grpc_service", "grpc.health.v1.Health"}, {"grpc_method", "Check"}};
  std::map<std::string, std::string> checkOk = check;
  // Only the handled family carries the code; the other lookups use the three labels in check.
  checkOk["grpc_code"] = "OK";

  std::vector<Family> before = gathered();
  ASSERT_TRUE(call("/grpc.health.v1.Health/Check").ok());
  ASSERT_TRUE(call("/grpc.health.v1.Health/Check").ok());
  std::vector<Family> after = gathered();

  EXPECT_EQ(sampleOr0(before, "grpc_server_started_total", check) + 2,
            sampleOr0(after, "grpc_server_started_total", check));
  EXPECT_EQ(sampleOr0(before, "grpc_server_handled_total", checkOk) + 2,
            sampleOr0(after, "grpc_server_handled_total", checkOk));
  EXPECT_EQ(sampleOr0(before, "grpc_server_msg_received_total", check) + 2,
            sampleOr0(after, "grpc_server_msg_received_total", check));
  EXPECT_EQ(sampleOr0(before, "grpc_server_msg_sent_total", check) + 2,
            sampleOr0(after, "grpc_server_msg_sent_total", check));
  EXPECT_EQ(sampleOr0(before, "grpc_server_handling_seconds_count", check) + 2,
            sampleOr0(after, "grpc_server_handling_seconds_count", check));
  std::map<std::string, std::string> inf = check;
  inf["le"] = "+Inf";
  // The +Inf bucket takes every observation, so it must equal the count.
  EXPECT_EQ(sampleOr0(after, "grpc_server_handling_seconds_count", check),
            sampleOr0(after, "grpc_server_handling_seconds_bucket", inf));

  // The histogram has exactly the buckets of Go's grpc-prometheus.
  std::vector<std::string> les;
  for (const Family& f : after) {
    if (f.Name != "grpc_server_handling_seconds") continue;
    for (const Sample& s : f.Samples) {
      // Keeps to the series of one method, as each series repeats the full list of buckets. The
      // comparison below is of vectors, so it checks the order of the bounds as well as their
      // values.
      if (s.Name == f.Name + "_bucket" && s.Labels.at("grpc_method") == "Check") {
        les.push_back(s.Labels.at("le"));
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1",
                                      "2.5", "5", "10", "+Inf"}),
            les);
}

// Shows that a call that ends in an error still counts as handled, under its own code. It does not
// use call(), which can only send an empty request.
TEST_F(InterceptorTest, FailedCallIsHandledWithItsCode) {
  // The health service answers NOT_FOUND for a service it does not know.
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  const char unknownService[] = "\x0a\x03" "xyz";  // HealthCheckRequest{service: "xyz"}
  // The array ends with a terminating NUL that is not part of the message; subtracting 1 leaves 5
  // bytes, a two-byte header and three letters.
  grpc::Slice slice(unknownService, sizeof unknownService - 1);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer reply;
  std::promise<grpc::Status> done;
  const std::map<std::string, std::string> notFound{
      {"grpc_method", "Check"}, {"grpc_code", "NotFound"}};
  double before = sampleOr0(gathered(), "grpc_server_handled_total", notFound);
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &reply,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  // Waiting for the status here ensures that the call is over before the next line gathers again.
  EXPECT_EQ(grpc::StatusCode::NOT_FOUND, done.get_future().get().error_code());
  EXPECT_EQ(before + 1, sampleOr0(gathered(), "grpc_server_handled_total", notFound));
}

// Go spells "Canceled" with one l, unlike the C++ constant, and 42 is no defined code, so it takes
// the numeric form.
TEST(StatusCodeName, GoNames) {
  EXPECT_EQ("OK", StatusCodeName(grpc::StatusCode::OK));
  EXPECT_EQ("Canceled", StatusCodeName(grpc::StatusCode::CANCELLED));
  EXPECT_EQ("Unimplemented", StatusCodeName(grpc::StatusCode::UNIMPLEMENTED));
  EXPECT_EQ("Unauthenticated", StatusCodeName(grpc::StatusCode::UNAUTHENTICATED));
  EXPECT_EQ("Code(42)", StatusCodeName(static_cast<grpc::StatusCode>(42)));
}

}  // namespace
}  // namespace sdk::metrics

namespace sdk::metrics {
namespace {

TEST(AppendValue, GoNumberForms) {
  struct Case {
    double value;
    const char* want;
  };
  // The pairs sit on both sides of each switch to exponent form: 123456 has decimal exponent 5 and
  // stays plain while 1e6 does not, and 0.0001 stays plain while 1e-5 does not. Exponents have at
  // least two digits, hence "1e-05" but "1e+100".
  const Case cases[] = {
      {0, "0"},          {10, "10"},          {-5, "-5"},
      {0.5, "0.5"},      {123456, "123456"},  {1e6, "1e+06"},
      {1234567, "1.234567e+06"},              {1797321926.71, "1.79732192671e+09"},
      {1e-5, "1e-05"},   {0.0001, "0.0001"},  {0.1, "0.1"},
      {2.5e-7, "2.5e-07"}, {1e100, "1e+100"}, {-1, "-1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(&out, c.value);
    EXPECT_EQ(c.want, out) << c.value;
  }
}

// Covers both kinds of escaping at once: the help text has a newline and a backslash, the label
// value a double quote.
TEST(WriteText, HistogramBucketsThenSumAndCount) {
  prometheus::MetricFamily family;
  family.name = "h_seconds";
  family.help = "Two\nlines \\ here.";
  family.type = prometheus::MetricType::Histogram;
  prometheus::ClientMetric metric;
  metric.label = {{"a", "x\"y"}};
  metric.histogram.sample_count = 3;
  metric.histogram.sample_sum = 1.5;
  // Each pair is the cumulative count, then the upper bound: 1 observation up to 0.5 and 3 in
  // total.
  metric.histogram.bucket = {{1, 0.5}, {3, std::numeric_limits<double>::infinity()}};
  family.metric.push_back(metric);
  EXPECT_EQ(
      "# HELP h_seconds Two\\nlines \\\\ here.\n"
      "# TYPE h_seconds histogram\n"
      "h_seconds_bucket{a=\"x\\\"y\",le=\"0.5\"} 1\n"
      "h_seconds_bucket{a=\"x\\\"y\",le=\"+Inf\"} 3\n"
      "h_seconds_sum{a=\"x\\\"y\"} 1.5\n"
      "h_seconds_count{a=\"x\\\"y\"} 3\n",
      WriteText({family}));
}

}  // namespace
}  // namespace sdk::metrics
